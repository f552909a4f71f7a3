/*
 * Runs each task on its own thread and tracks it in a list node, which stays in place while other
 * nodes are erased. A task marks its node finished under mu and wakes wait; a later spawn or the
 * destructor joins the thread. Stopping is only a request through the shared token, so a task has
 * to look at it to end early.
 */
#include "library/task_group.h"

#include <system_error>
#include <vector>

namespace {
// The group task the current thread runs, if any.
thread_local const void* currentGroup = nullptr;
// Set when a task destroyed its own group: the task must not touch it again.
thread_local const void* destroyedHere = nullptr;
}  // namespace

TaskGroup::~TaskGroup() {
  stopAll();
  std::unique_lock lock(mu);
  std::list<Task> left;
  // The joins below run without mu, because ending tasks need it to set finished; swap keeps their
  // nodes valid.
  left.swap(tasks);
  lock.unlock();
  for (auto& t : left) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
      destroyedHere = this;
    } else
      t.thread.join();
  }
}

bool TaskGroup::spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mu);
  reapLocked();
  if (source.stop_requested()) return false;
  auto it = tasks.emplace(tasks.end());
  try {
    it->thread = std::thread([this, it, task = std::move(task), stop = source.get_token()] {
      currentGroup = this;
      task(stop);
      if (destroyedHere == this) return;
      std::lock_guard done(mu);
      it->finished = true;
      changed.notify_all();
    });
  } catch (const std::system_error&) {
    tasks.erase(it);
    return false;
  }
  return true;
}

void TaskGroup::stopAll() { source.request_stop(); }

bool TaskGroup::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  // A waiting task counts itself as live: with two others running, live must fall from 3 to 1.
  bool inside = currentGroup == this;
  return changed.wait_for(lock, limit, [&] {
    size_t live = 0;
    for (const auto& t : tasks) live += !t.finished;
    return live == (inside ? 1u : 0u);
  });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mu);
  size_t live = 0;
  for (const auto& t : tasks) live += !t.finished;
  return live;
}

void TaskGroup::reapLocked() {
  for (auto it = tasks.begin(); it != tasks.end();) {
    // finished becomes visible only after its thread has released mu for the last time, so joining
    // while holding mu cannot deadlock.
    if (it->finished && it->thread.joinable() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
}
