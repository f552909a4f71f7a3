#include "library/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(TaskGroup, StopAllReachesEveryTaskAndWaitSeesThemEnd) {
  TaskGroup g;
  std::atomic<int> ended{0};
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(g.spawn([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ended++;
    }));
  EXPECT_EQ(g.running(), 5u);
  EXPECT_FALSE(g.wait(30ms)) << "nothing asked them to stop yet";
  g.stopAll();
  EXPECT_TRUE(g.wait(5s));
  EXPECT_EQ(ended, 5);
  EXPECT_EQ(g.running(), 0u);
  EXPECT_FALSE(g.spawn([](std::stop_token) {})) << "a stopping group starts nothing";
}

TEST(TaskGroup, WaitIsBoundedForATaskThatIgnoresItsStop) {
  std::atomic<bool> release{false};
  {
    TaskGroup g;
    ASSERT_TRUE(g.spawn([&](std::stop_token) {
      while (!release) std::this_thread::sleep_for(1ms);
    }));
    g.stopAll();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(g.wait(100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    release = true;  // the destructor then joins it
  }
}

TEST(TaskGroup, ATaskWaitsForTheOthersButNotItself) {
  TaskGroup g;
  std::atomic<int> result{-1};
  ASSERT_TRUE(g.spawn([&](std::stop_token) { result = g.wait(1s) ? 1 : 0; }));
  for (int i = 0; i < 200 && result < 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result, 1);
}

TEST(TaskGroup, ATaskMayEndItsOwnersLife) {
  struct Owner {
    TaskGroup tasks;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> done{false};
  std::weak_ptr<Owner> watch = owner;
  ASSERT_TRUE(owner->tasks.spawn([keep = owner, &done](std::stop_token) mutable {
    keep.reset();  // the group is destroyed on its own thread here
    done = true;
  }));
  owner.reset();
  for (int i = 0; i < 400 && !done; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done);
  for (int i = 0; i < 400 && !watch.expired(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
