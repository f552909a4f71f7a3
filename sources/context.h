// What reaches every outbound call: a stop token (the client went away, the
// program is ending) and an optional deadline over the whole call.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  bool done() const {
    return stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
  Context withTimeout(std::chrono::milliseconds limit) const {
    Context c = *this;
    auto d = std::chrono::steady_clock::now() + limit;
    if (!c.deadline || d < *c.deadline) c.deadline = d;
    return c;
  }
};
