// Download jobs: one per episode key, at most two transferring at once, each
// streaming into "<key>.media.partial" and renamed into place when complete.
// The job table and every job in it are guarded by jobMu of App.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "library/json_fields.h"

struct Job {
  std::string status;  // "queued", "downloading", "done", "cancelled" or "error"
  int64_t received = 0;
  int64_t total = 0;  // -1 when the server announced no length; 0 until it answers
  std::string error;  // only for "error"
  std::function<void()> cancel;
};

void fields(Is<Job> auto& j, auto&& m) {
  m("status", j.status);
  m("received", j.received);
  m("total", j.total);
  m("error", j.error, omitEmpty);
}

inline constexpr int64_t kDownloadLimit = 2147483648;

// True for audio/*, video/*, application/octet-stream and binary/octet-stream,
// parameters removed and letter case ignored; false for an absent header.
bool mediaType(std::string_view contentType);
