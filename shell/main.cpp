#include <curl/curl.h>

#include <cstdio>

#include "shell/app.h"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto result = run(argc, argv);
  if (!result) {
    showError(result.error().message);
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
