// The fake podcast world of tests/fakes, run as a child process for the fetch
// tests: its HTTPS port, a port that accepts TCP and never speaks, its CA, and
// the control API (routes, directory results, the record of what arrived).
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

class FetchWorld {
 public:
  FetchWorld();  // starts node tests/fakes/world.mjs; fails the test when it cannot
  ~FetchWorld();
  FetchWorld(const FetchWorld&) = delete;
  FetchWorld& operator=(const FetchWorld&) = delete;

  int port = 0;
  int stall = 0;
  int controlPort = 0;
  std::string ca;

  void routes(const nlohmann::json& list);
  void directory(const nlohmann::json& config);
  nlohmann::json requests(const std::string& host = "");
  nlohmann::json connections();
  void reset();

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const std::string& body = "");
  pid_t pid = -1;
  int in = -1;
};

// A loopback port where nothing listens.
int closedPort();
