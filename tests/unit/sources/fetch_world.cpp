/*
 * Starts a Node script as a child process and talks to it over two channels. At startup the child
 * writes one line of JSON to its standard output, and the constructor takes the ports and the CA
 * from it. After that, requests travel as HTTP over loopback to the control port through
 * control(), which the small public methods wrap. The write end of the child's standard input
 * stays open for the life of the object, and closing it is the signal to end.
 */
#include "fetch_world.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace {

// libcurl takes any count other than the one it passed as a write error, so the full size is
// returned.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

FetchWorld::FetchWorld() {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  // Without this the child would hold a write end of its own standard input and never see it
  // close.
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  std::string script = std::string(DIZUDOR_SOURCE_DIR) + "/tests/fakes/world.mjs";
  char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies of the child's ends, so the read below meets end of file if the
  // child dies early.
  close(toChild[0]);
  close(fromChild[1]);
  in = toChild[1];
  if (rc != 0) throw std::runtime_error("cannot start node");

  std::string line;
  pollfd p{fromChild[0], POLLIN, 0};
  // The line may come in pieces; each wait for more is limited to 30 seconds.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
    char buf[512];
    ssize_t n = read(fromChild[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fromChild[0]);
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("fake world did not start: " + line);
  port = j["port"];
  stall = j["stall"];
  controlPort = j["control"];
  ca = j["ca"];
}

FetchWorld::~FetchWorld() {
  if (in >= 0) close(in);  // the world ends when its standard input closes
  if (pid > 0) waitpid(pid, nullptr, 0);
}

nlohmann::json FetchWorld::control(const std::string& method, const std::string& path, const std::string& body) {
  CURL* easy = curl_easy_init();
  std::string out, url = "http://127.0.0.1:" + std::to_string(controlPort) + path;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  // An empty proxy overrides proxy variables in the environment, which could send loopback
  // requests elsewhere.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (method == "POST") curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) throw std::runtime_error("control " + path + ": " + curl_easy_strerror(rc));
  return nlohmann::json::parse(out);
}

void FetchWorld::routes(const nlohmann::json& list) { control("POST", "/routes", list.dump()); }
void FetchWorld::directory(const nlohmann::json& config) { control("POST", "/directory", config.dump()); }
nlohmann::json FetchWorld::requests(const std::string& host) {
  return control("GET", "/requests" + (host.empty() ? "" : "?host=" + host));
}
nlohmann::json FetchWorld::connections() { return control("GET", "/connections"); }
void FetchWorld::reset() { control("POST", "/reset"); }

// Port 0 in the zeroed address lets the kernel pick a free port; getsockname reads it back before
// the close.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}
