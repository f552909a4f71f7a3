// The sync engine of the paired account. Its mutex is the outermost lock: the
// routes that change listening state hold it across their store change and the
// listening change they record, so the two stay in step.
#pragma once

#include <mutex>
#include <string>

class ProgressManager {
 public:
  std::mutex mu;
  std::string active;  // key of the episode playing now; guarded by mu
};
