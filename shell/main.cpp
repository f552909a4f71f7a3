/*
 * Sets up libcurl while the process still has one thread, then lets run do everything and turns
 * its error into messages and status 1.
 */
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include "shell/app.h"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto result = run(argc, argv);
  int status = 0;
  if (!result) {
    showError(result.error().message);
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    status = 1;
  }
  return status;
}
