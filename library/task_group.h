// A group of background tasks that one owner starts and ends. Each task runs on
// a thread of its own with the group's stop token; stopAll asks every task to
// end, wait gives them a bounded time to do so, and the destructor stops and
// joins whatever is left. A task may end its own group's owner: the group never
// joins the thread it is destroyed on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts task on a new thread; false (and task never runs) when the system
  // cannot make one, or once stopAll has been called.
  bool spawn(std::function<void(std::stop_token)> task);
  void stopAll();
  bool stopping() const { return source.stop_requested(); }
  std::stop_token token() const { return source.get_token(); }
  // Waits at most limit until no task runs but the caller's own; true when so.
  bool wait(std::chrono::milliseconds limit);
  std::size_t running() const;

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked();  // joins finished tasks
  mutable std::mutex mu;
  std::condition_variable changed;
  std::stop_source source;
  std::list<Task> tasks;
};
