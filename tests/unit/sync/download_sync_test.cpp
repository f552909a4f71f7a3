// Which shared downloads start after an exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <set>

#include "server/gate.h"
#include "shell/app.h"
#include "sources/fetcher.h"
#include "sync/download_sync.h"

namespace fs = std::filesystem;

namespace {

// Runs the scheduler on a real App over a library in a temporary folder. Tests seed entries, place
// jobs by hand, call scheduleSharedDownloads once and compare the job table before and after.
class SharedDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes running side by side out of each other's folder.
    dir = fs::temp_directory_path() / ("shared-downloads-" + randomToken().substr(0, 12));
    fs::create_directories(dir);
    auto store = loadStore(dir);
    ASSERT_TRUE(store) << store.error().message;
    app = newApp(std::move(*store), newFetcher(), "127.0.0.1:1");
  }
  void TearDown() override {
    // The order matters: tasks are cancelled, given up to five seconds to end, and the app is
    // released before its folder goes. A task still running could otherwise write into a folder
    // being deleted.
    app->cancelAll();
    app->waitTasks(std::chrono::seconds(5));
    app.reset();
    fs::remove_all(dir);
  }

  // Marked by another device; the address fails at once if a download does start.
  struct Marked {
    // Makes up the feed and audio addresses of the entry, so keyOf(n) finds it again.
    int n;
    int64_t date;
    bool shared = true, dismissed = false, completed = false, downloaded = false;
  };
  std::string keyOf(int n) { return key("https://127.0.0.1:9/" + std::to_string(n) + ".mp3"); }
  // The options are the raw JSON text of the per-podcast settings; an empty string leaves them
  // unset.
  void seed(const std::vector<Marked>& marked, bool autoDownload = true, std::string options = "") {
    ASSERT_TRUE(app->store->mutate([&](State& s) -> Result<> {
      for (const auto& m : marked) {
        Entry e;
        e.podcast = {"Programa", "https://feeds.test/" + std::to_string(m.n) + ".xml", "", ""};
        e.episode.title = "Episódio";
        e.episode.url = "https://127.0.0.1:9/" + std::to_string(m.n) + ".mp3";
        e.episode.date = m.date;
        e.sharedDownload = m.shared;
        e.downloadDismissed = m.dismissed;
        e.completed = m.completed;
        e.downloaded = m.downloaded;
        s.entries[keyOf(m.n)] = e;
      }
      s.settings.autoDownload = autoDownload;
      if (!options.empty()) s.localExtras["podcast-options"] = options;
      return {};
    }));
  }
  // Puts a job straight into the table under its lock, so it counts as existing without any
  // download behind it.
  void job(const std::string& k, const char* status) {
    std::lock_guard lock(app->jobMu);
    app->jobs[k] = Job{status, 0, 0, "", nullptr};
  }
  std::vector<std::string> started(const std::set<std::string>& before) {
    std::vector<std::string> out;
    for (const auto& [k, _] : app->jobSnapshot())
      if (!before.contains(k)) out.push_back(k);
    return out;
  }

  fs::path dir;
  std::shared_ptr<App> app;
};

TEST_F(SharedDownloads, OnlyTheOldestWantedEntryFillsTheThirdPlace) {
  // Two of three places are taken below, so one is free. Entries 5 and 6 are the only ones that
  // qualify, and 6 wins with date 9 against 12. Entries 7 and 8 have older dates, so they would
  // win if the missing request or the finished download were overlooked.
  seed({{1, 5, true, true},          // cancelled here
        {2, 6, true, false, true},   // finished here
        {3, 7},                      // its download failed earlier in this run
        {4, 8},                      // automatic download off for its podcast
        {5, 12},
        {6, 9},
        {7, 1, false},               // not asked for
        {8, 2, true, false, false, true}},
       true, R"({"https://feeds.test/4.xml":{"auto":false},"https://feeds.test/6.xml":{"auto":true}})");
  job(std::string(64, 'a'), "downloading");
  job(std::string(64, 'b'), "queued");
  // A failed job takes no place, but it does keep its entry from being tried again.
  job(keyOf(3), "error");
  app->scheduleSharedDownloads();
  EXPECT_EQ(started({std::string(64, 'a'), std::string(64, 'b'), keyOf(3)}), std::vector<std::string>{keyOf(6)});

  // Three at work: nothing more starts. The started job cannot reach its
  // address here and soon ends; it is held at work by hand once it has.
  for (int i = 0; i < 500 && app->jobSnapshot()[keyOf(6)].status != "error"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Written once the job has ended; before that, the running task could put its own status over
  // this one.
  job(keyOf(6), "downloading");
  app->scheduleSharedDownloads();
  // The two placed jobs, the failed one and entry 6; entry 5 is still waiting.
  EXPECT_EQ(app->jobSnapshot().size(), 4u);
}

TEST_F(SharedDownloads, UpToThreeStartOldestFirst) {
  // By date the order is 2, 4, 3, 1, so entry 1 is left over.
  seed({{1, 40}, {2, 10}, {3, 30}, {4, 20}});
  app->scheduleSharedDownloads();
  auto got = started({});
  // The snapshot says nothing about the order of starting, so both lists are sorted and only the
  // choice of three is checked.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {keyOf(2), keyOf(3), keyOf(4)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(SharedDownloads, NothingStartsWhileAutomaticDownloadIsOff) {
  // The podcast's own "auto" does not override the general switch.
  seed({{1, 40}, {2, 10}}, false, R"({"https://feeds.test/1.xml":{"auto":true}})");
  app->scheduleSharedDownloads();
  EXPECT_TRUE(app->jobSnapshot().empty());
}

// Devices find each other's rows by this key, so its exact value is fixed here.
TEST(DownloadKey, IsTheHmacOfTheAudioAddressUnderTheLibraryKey) {
  // Reference value from an independent HMAC-SHA256 tool.
  EXPECT_EQ(downloadKey(std::string(32, 'k'), "https://a.example/ep1.mp3"),
            "f9c3942172ae749f53e878e3cd95443539102dbc90f69e47dcf85da1164acaf1");
}

}  // namespace
