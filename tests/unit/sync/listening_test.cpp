/*
 * Runs a ProgressManager over a real Store in a temporary directory, with the call to the pairing
 * service replaced by a lambda that logs the request and answers from a queue. A typical test puts
 * an entry in the library with seed, turns it into a pending journal row with record, queues a
 * reply and calls exchange. It then compares the library, the journal in memory and the journal
 * file. The hook during runs while a call is out, which is how tests change state between request
 * and reply. An account must be paired before anything is recorded or sent, and SetUp does that.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "library/json_codec.h"
#include "pairing/pair_manager.h"
#include "secrets/base64.h"
#include "sources/fetcher.h"
#include "sync/progress_manager.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The number turns up again in the bearer token, the journal's file name and the label each row is
// sealed under, so the literal "bearer-4821" in the request test has to change with it.
constexpr int64_t kIdentity = 4821;
// Raw bytes, as listenKey, seal and unseal take them, while the credentials carry the base64 form.
// The parentheses matter: with braces this would be a string of two characters instead of 32.
const std::string kLibraryKey(32, '\x5a');

// Reads in binary so that the text compares byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Podcast podcastFor(int n) {
  return {"Programa " + std::to_string(n), "https://feeds.test/" + std::to_string(n) + ".xml", "", ""};
}

// Everything that varies comes from n, so the same n gives the same URL and with it the same
// library key and row key, whichever helper builds the episode.
Episode episodeFor(int n) {
  Episode e;
  e.id = "guid-" + std::to_string(n);
  e.title = "Episódio " + std::to_string(n);
  e.url = "https://audio.test/" + std::to_string(n) + ".mp3";
  e.date = 1700000000000 + n;
  e.duration = 3600;
  return e;
}

// The duration of 3650 differs on purpose from the 3600 that seed stores: after a merge, 3650
// shows that the event's duration was taken and 3600 that the entry was left alone.
ListenEvent eventFor(int n, double position, bool completed = false, bool reset = false, bool dismissed = false) {
  ListenEvent ev;
  ev.podcast = {podcastFor(n).title, podcastFor(n).feed, "", ""};
  ev.episode = episodeFor(n);
  ev.position = position;
  ev.duration = 3650;
  ev.completed = completed;
  ev.reset = reset;
  ev.dismissed = dismissed;
  return ev;
}

// The key of a row in the journal and in the exchange. It depends on the library key as well as
// the URL and is not the key(url) under which the library holds the entry.
std::string rowKeyFor(int n) { return listenKey(kLibraryKey, episodeFor(n).url); }

// A row as another device of the account stores it.
ProgressRow rowFor(const ListenEvent& ev, int64_t revision, int64_t identity = kIdentity) {
  // The row key goes into the label as well as into the row, so a ciphertext opens only under the
  // identity and key it was sealed for. Passing another identity therefore gives a well-formed row
  // that fails authentication.
  std::string k = listenKey(kLibraryKey, ev.episode.url);
  return {k, revision, seal(kLibraryKey, encodeJson(ev).value(), listenLabel(identity, k)).value()};
}

// One logged request. The body is ordered_json so that tests can check the order of its members,
// which plain json would sort.
struct Call {
  std::string op, token;
  ordered_json body;
};

class ListeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/listening-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto s = loadStore(dir);
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
    fetcher = newFetcher();
    pair = std::make_unique<PairManager>(*store, *fetcher);
    pairUp();
    engine = std::make_unique<ProgressManager>(
        *store, *pair, [this](const Context&, std::string_view op, std::string_view token, const std::string& body) {
          // The request is logged before the hook runs, so a hook can read its own request from
          // calls.back() and build the reply from it.
          calls.push_back({std::string(op), std::string(token), ordered_json::parse(body)});
          // The hook runs before the queue is looked at: a reply it pushes answers this same call,
          // provided the queue was empty.
          if (during) during();
          // With nothing queued the call succeeds with a default response, which accepts no change
          // and carries no rows.
          if (replies.empty()) return Result<PairResponse>(PairResponse{});
          auto r = std::move(replies.front());
          replies.pop_front();
          return r;
        });
  }
  // The error_code overloads keep a failed cleanup from throwing. Owner rights are put back first,
  // since a directory without them could not be emptied.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }

  // Calling it again with another identity switches accounts. The library key stays the same, so
  // row keys are equal in both accounts and just the token, the label and the journal file differ.
  void pairUp(int64_t identity = kIdentity) {
    std::lock_guard lock(pair->mu);
    pair->creds =
        Credentials{"bearer-" + std::to_string(identity), base64Encode(kLibraryKey), identity, "marta", "desk-1"};
  }
  void unpair() {
    std::lock_guard lock(pair->mu);
    pair->creds = Credentials{};
  }

  // The entry for episode n, as the library would hold it after listening.
  void seed(int n, double position, bool completed = false, bool dismissed = false, bool downloaded = false,
            bool favorite = false) {
    // Replaces whatever entry the episode had. Artwork, author, link and description are filled in
    // so that a test can see them left out of the recorded event.
    ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
      Entry e;
      e.podcast = podcastFor(n);
      e.podcast.artwork = "https://img.test/a.png";
      e.podcast.author = "Autora";
      e.episode = episodeFor(n);
      e.episode.link = "https://site.test/" + std::to_string(n);
      e.episode.description = "Notas do episódio";
      e.episode.chapters = {{0, "Início"}, {60, "Meio"}};
      e.position = position;
      e.duration = 3600;
      e.completed = completed;
      e.dismissed = dismissed;
      e.downloadDismissed = dismissed;
      e.downloaded = downloaded;
      e.favorite = favorite;
      s.entries[key(e.episode.url)] = e;
      return {};
    }));
    // The flag alone is not enough for the audio tests, which look at the file itself. The
    // temporary stream closes at the end of the statement, so the file is complete when seed
    // returns.
    if (downloaded) std::ofstream(store->audio(key(episodeFor(n).url))) << "audio";
  }

  // recordLocked expects engine->mu to be held by its caller. Code that already holds the lock,
  // such as a hook, calls recordLocked directly instead of this helper.
  Result<> record(int n, bool reset = false) {
    std::lock_guard lock(engine->mu);
    return engine->recordLocked(key(episodeFor(n).url), reset);
  }
  Result<ordered_json> exchange(std::string_view active = "") { return engine->exchange(Context{}, active); }
  // A missing entry comes back as a default Entry, so tests that need to prove absence ask
  // store->entry themselves.
  Entry entry(int n) { return store->entry(key(episodeFor(n).url)).value_or(Entry{}); }
  // Dereferences the journal's pending map, so an account's journal must have been loaded before,
  // through record, exchange or activate.
  const std::map<std::string, OutboxEvent>& pending() { return *engine->journal.pending; }
  fs::path journalPath() { return dir / ("listening-" + std::to_string(kIdentity) + ".json"); }

  // Members are destroyed in reverse order, so the engine goes before the pair manager, fetcher
  // and store it was built from. Keep this order when adding members.
  fs::path dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Fetcher> fetcher;
  std::unique_ptr<PairManager> pair;
  std::unique_ptr<ProgressManager> engine;
  std::vector<Call> calls;
  std::deque<Result<PairResponse>> replies;
  // Stays set for later calls too. A test that needs it for one call clears it or assigns a new
  // one before the next exchange.
  std::function<void()> during;
};

// ---- the journal

TEST_F(ListeningTest, JournalFilesThatAreNotJournalsStartEmptyAndStayOnDisk) {
  // loads tells whether the text counts as a journal. A null seen rejects the whole file, while a
  // null catalogKnown is a legal value and cursor 5 and sequence 2 are taken over.
  struct Case {
    const char* name;
    const char* text;
    bool loads;
  };
  const Case cases[] = {
      {"not JSON", "{\"cursor\":", false},
      {"seen null", R"({"cursor":5,"sequence":2,"seen":null,"pending":{}})", false},
      {"pending missing", R"({"cursor":5,"sequence":2,"seen":{}})", false},
      {"negative cursor", R"({"cursor":-1,"sequence":2,"seen":{},"pending":{}})", false},
      {"wrong type", R"({"cursor":"5","sequence":2,"seen":{},"pending":{}})", false},
      {"catalogKnown null", R"({"catalogCursor":3,"catalogKnown":null,"cursor":5,"sequence":2,"seen":{},"pending":{}})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(journalPath(), std::ios::trunc) << c.text;
    // Clears the loaded identity so that activate reads this case's file and does not go on with
    // the journal of the case before.
    engine->identity = 0;
    engine->activate(kIdentity);
    ASSERT_TRUE(engine->journal.seen && engine->journal.pending);
    EXPECT_EQ(engine->journal.cursor, c.loads ? 5 : 0);
    EXPECT_EQ(engine->journal.sequence, c.loads ? 2 : 0);
    EXPECT_FALSE(engine->journal.catalogKnown.has_value());
    // Loading must not write: a rejected file keeps its bytes, although the journal in memory
    // starts from zero.
    EXPECT_EQ(fileText(journalPath()), c.text);
  }
}

TEST_F(ListeningTest, PersistWritesTheCompactJournalOfTheLoadedAccountOnly) {
  seed(1, 42);
  ASSERT_TRUE(record(1));
  std::string k = rowKeyFor(1);
  std::string text = fileText(journalPath());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // rfind with position 0 can match at the very start only, so the result 0 means "starts with".
  // The prefix pins the member order and the absence of spaces as well as the values.
  EXPECT_EQ(text.rfind(R"({"catalogCursor":0,"catalogKnown":null,"cursor":0,"downloadCursor":0,"downloadKnown":null,)"
                       R"("sequence":1,"seen":{},"pending":{")" +
                           k + R"(":{"event":{"podcast":)",
                       0),
            0u)
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(journalPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The journal must not leave a temporary file beside it once the write has succeeded.
  for (const auto& f : fs::directory_iterator(dir)) EXPECT_NE(f.path().extension(), ".tmp");

  // Another account gets a journal of its own; the first one stays as it was.
  pairUp(77);
  seed(2, 10);
  ASSERT_TRUE(record(2));
  EXPECT_EQ(fileText(journalPath()), text);
  EXPECT_TRUE(fs::exists(dir / "listening-77.json"));
  // pending() now shows the journal of account 77, which holds episode 2 and nothing of the first
  // account.
  EXPECT_EQ(pending().size(), 1u);
  pairUp();
  ASSERT_TRUE(record(1));  // nothing new: loads this account's journal back
  EXPECT_EQ(pending().count(k), 1u);
}

// ---- recording

TEST_F(ListeningTest, RecordBuildsTheEventFromTheEntryWithoutItsPageData) {
  seed(1, 42.5);
  ASSERT_TRUE(record(1));
  ASSERT_EQ(pending().size(), 1u);
  const OutboxEvent& o = pending().at(rowKeyFor(1));
  // Nothing has been seen for this row yet, so its base is 0, and the first change of a fresh
  // journal gets nonce 1.
  EXPECT_EQ(o.base, 0);
  EXPECT_EQ(o.nonce, 1);
  EXPECT_EQ(o.event.podcast.title, "Programa 1");
  EXPECT_EQ(o.event.podcast.artwork, "");
  EXPECT_EQ(o.event.podcast.author, "");
  EXPECT_EQ(o.event.episode.link, "");
  EXPECT_EQ(o.event.episode.description, "");
  // Chapters travel with the event, unlike the link and the description.
  EXPECT_EQ(o.event.episode.chapters.size(), 2u);
  EXPECT_EQ(o.event.position, 42.5);
  EXPECT_FALSE(o.event.reset);

  // An unknown entry and a missing pairing both count as success with nothing recorded, so a
  // caller cannot tell from the result whether a row was made.
  EXPECT_TRUE(record(99));  // no such entry
  unpair();
  seed(3, 5);
  EXPECT_TRUE(record(3));
  EXPECT_EQ(pending().size(), 1u);
}

TEST_F(ListeningTest, RecordTellsANewChangeFromTheSameOne) {
  seed(1, 100);
  ASSERT_TRUE(record(1));
  auto first = fs::last_write_time(journalPath());
  std::string before = fileText(journalPath());

  // 0.3 s later, same flags: nothing new, nothing written.
  ASSERT_TRUE(store->progress(key(episodeFor(1).url), false, 100.3, 3600));
  ASSERT_TRUE(record(1));
  EXPECT_EQ(fileText(journalPath()), before);
  // The time stamp catches a rewrite with identical content, which comparing the text would miss.
  EXPECT_EQ(fs::last_write_time(journalPath()), first);
  EXPECT_EQ(engine->journal.sequence, 1);

  // A real move replaces content and nonce and keeps the base of the first change.
  engine->journal.pending->at(rowKeyFor(1)).base = 17;
  (*engine->journal.seen)[rowKeyFor(1)] = 23;
  ASSERT_TRUE(store->progress(key(episodeFor(1).url), false, 130, 3600));
  ASSERT_TRUE(record(1));
  EXPECT_EQ(pending().at(rowKeyFor(1)).event.position, 130);
  // seen already says 23, but that would be the base of a fresh row. This row keeps 17, the
  // revision its first unsent change was built on.
  EXPECT_EQ(pending().at(rowKeyFor(1)).base, 17);
  EXPECT_EQ(pending().at(rowKeyFor(1)).nonce, 2);

  // The same position again, but as a reset, is recorded; the reset then survives an ordinary change.
  ASSERT_TRUE(record(1, true));
  EXPECT_TRUE(pending().at(rowKeyFor(1)).event.reset);
  ASSERT_TRUE(store->progress(key(episodeFor(1).url), false, 200, 3600));
  ASSERT_TRUE(record(1));
  EXPECT_TRUE(pending().at(rowKeyFor(1)).event.reset);
  // Traced through: position 100 took nonce 1, 130 took 2, the reset 3 and position 200 takes 4.
  // The 0.3 s move took none.
  EXPECT_EQ(pending().at(rowKeyFor(1)).nonce, 4);

  // Nonces run on across episodes; a new row takes its base from seen.
  (*engine->journal.seen)[rowKeyFor(2)] = 9;
  seed(2, 1);
  ASSERT_TRUE(record(2));
  EXPECT_EQ(pending().at(rowKeyFor(2)).nonce, 5);
  EXPECT_EQ(pending().at(rowKeyFor(2)).base, 9);
}

TEST_F(ListeningTest, AnEventOverTheBoundIsRefusedAndTheOutboxStaysAsItWas) {
  seed(1, 10);
  ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
    auto& chapters = s.entries[key(episodeFor(1).url)].episode.chapters;
    chapters.clear();
    // 300 titles of 60 characters make 18000 characters before any other field, which is what
    // pushes the event over its size bound. The number of chapters is still accepted here.
    for (int i = 0; i < 300; i++) chapters.push_back({double(i), std::string(60, 'c')});
    return {};
  }));
  auto r = record(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "metadados de episódio demasiado grandes");
  EXPECT_TRUE(pending().empty());
  // The refusal comes before anything is persisted, so no journal file appears.
  EXPECT_FALSE(fs::exists(journalPath()));

  // One chapter too many: not an event at all, so nothing is recorded and nothing fails.
  ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
    auto& chapters = s.entries[key(episodeFor(1).url)].episode.chapters;
    chapters.resize(301, {1, "c"});
    // Short titles make the event small again, so that the count of 301 alone decides the outcome.
    for (auto& c : chapters) c.title = "c";
    return {};
  }));
  EXPECT_TRUE(record(1));
  EXPECT_TRUE(pending().empty());
}

// ---- applying a received event

TEST_F(ListeningTest, ApplyBranches) {
  // The flags before ev describe the library beforehand: last makes the episode the store's last
  // one, and active passes its key to apply as the one playing. An entry that exists starts at
  // position 50, or at 0 if completed, with duration 3600.
  struct Case {
    const char* name;
    bool exists, completed, dismissed, downloaded, favorite, last, active;
    ListenEvent ev;
    // afterwards
    bool wantCompleted, wantDismissed;
    double wantPosition, wantDuration;
    bool wantLast, wantAudio;
  };
  // The rules in the table: the playing episode keeps its position 50 but takes the new duration.
  // Finishing sets position 0 and removes the audio unless the episode is playing or a favourite.
  // A finished entry ignores position 300 unless the event is a reset, and a dismissed one ignores
  // an ordinary event altogether, so its duration stays 3600. A dismissal clears last and the
  // audio even while the episode plays.
  const Case cases[] = {
      {"position for another episode", true, false, false, false, false, true, false, eventFor(1, 300), false, false,
       300, 3650, true, false},
      {"position for the one playing here", true, false, false, false, false, true, true, eventFor(1, 300), false,
       false, 50, 3650, true, false},
      {"finished elsewhere while playing here", true, false, false, true, false, true, true, eventFor(1, 300, true),
       true, false, 0, 3650, true, true},
      {"finished elsewhere, not playing", true, false, false, true, false, true, false, eventFor(1, 300, true), true,
       false, 0, 3650, false, false},
      {"finished favourite keeps its audio", true, false, false, true, true, false, false, eventFor(1, 300, true), true,
       false, 0, 3650, false, true},
      {"ordinary change on a finished entry", true, true, false, false, false, false, false, eventFor(1, 300), true,
       false, 0, 3650, false, false},
      {"reset on a finished entry", true, true, false, false, false, false, false, eventFor(1, 300, false, true), false,
       false, 300, 3650, false, false},
      {"ordinary change on a dismissed entry", true, false, true, false, false, false, false, eventFor(1, 300), false,
       true, 50, 3600, false, false},
      {"reset on a dismissed entry", true, false, true, false, false, false, false, eventFor(1, 300, false, true),
       false, false, 300, 3650, false, false},
      {"dismissal", true, false, false, true, false, true, true, eventFor(1, 300, false, false, true), false, true, 0,
       3600, false, false},
      {"new episode", false, false, false, false, false, false, false, eventFor(1, 300), false, false, 300, 3650, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string k = key(episodeFor(1).url);
    ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
      s.entries.clear();
      s.last = c.last ? k : "";
      return {};
    }));
    // seed writes audio but never removes it, so a file kept by one case, such as the favourite's,
    // would otherwise count in the next.
    fs::remove(store->audio(k));
    if (c.exists) seed(1, c.completed ? 0 : 50, c.completed, c.dismissed, c.downloaded, c.favorite);
    ASSERT_TRUE(engine->apply(c.active ? k : "", c.ev));
    Entry e = entry(1);
    EXPECT_EQ(e.completed, c.wantCompleted);
    EXPECT_EQ(e.dismissed, c.wantDismissed);
    EXPECT_EQ(e.position, c.wantPosition);
    EXPECT_EQ(e.duration, c.wantDuration);
    EXPECT_EQ(store->snapshot().last == k, c.wantLast);
    EXPECT_EQ(fs::exists(store->audio(k)), c.wantAudio);
    // The flag in the entry and the file on disk have to agree after every merge.
    EXPECT_EQ(e.downloaded, c.wantAudio);
    if (c.ev.dismissed) EXPECT_TRUE(e.downloadDismissed);
  }
}

TEST_F(ListeningTest, ANewEntryTakesTheSubscriptionsPodcastRecord) {
  Podcast sub = podcastFor(1);
  sub.artwork = "https://img.test/sub.png";
  sub.author = "Quem faz";
  ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
    s.subscriptions[sub.feed] = sub;
    return {};
  }));
  // The event carries no artwork or author. Both are looked up in the subscription with the same
  // feed, and episode 2 below, which has none, keeps the event's empty values.
  ASSERT_TRUE(engine->apply("", eventFor(1, 12)));
  EXPECT_EQ(entry(1).podcast.artwork, sub.artwork);
  EXPECT_EQ(entry(1).podcast.author, sub.author);
  ASSERT_TRUE(engine->apply("", eventFor(2, 12)));
  EXPECT_EQ(entry(2).podcast.artwork, "");
  EXPECT_EQ(entry(2).episode.url, episodeFor(2).url);
}

TEST_F(ListeningTest, ResetCursorRefetchesEverythingAndKeepsTheUnsentChanges) {
  seed(1, 300);
  ASSERT_TRUE(record(1));
  engine->journal.cursor = 40;
  engine->journal.catalogCursor = 12;
  engine->journal.downloadCursor = 8;
  (*engine->journal.seen)["aa"] = 3;
  // The received library knows the episode at another position.
  ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
    s.entries[key(episodeFor(1).url)].position = 5;
    return {};
  }));
  // An exchange that is out compares nothing but this kind of state afterwards, so the step by one
  // is what marks its reply as stale.
  int64_t epoch = engine->epoch;
  engine->resetCursor();
  EXPECT_EQ(engine->epoch, epoch + 1);
  EXPECT_EQ(engine->journal.cursor, 0);
  EXPECT_EQ(engine->journal.downloadCursor, 0);
  // The catalogue cursor survives, while the listening and download cursors go back to 0 and seen
  // is emptied, so that old rows are not skipped when they arrive again.
  EXPECT_EQ(engine->journal.catalogCursor, 12);
  EXPECT_TRUE(engine->journal.seen->empty());
  EXPECT_EQ(pending().size(), 1u);
  // The unsent change is applied again over the received library, turning its 5 back into 300.
  EXPECT_EQ(entry(1).position, 300);
  auto onDisk = json::parse(fileText(journalPath()));
  EXPECT_EQ(onDisk["cursor"], 0);
  EXPECT_EQ(onDisk["catalogCursor"], 12);
}

// ---- the exchange

TEST_F(ListeningTest, UnpairedAskNothing) {
  unpair();
  auto s = exchange();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dump(), R"({"status":"unpaired"})");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ListeningTest, TheRequestAndTheSummary) {
  seed(1, 42);
  ASSERT_TRUE(record(1));
  // Set after record, which loads the account's journal. Values given earlier would be lost to
  // that load.
  engine->journal.cursor = 6;
  engine->journal.catalogCursor = 4;
  engine->journal.downloadCursor = 2;
  // The shared-download flags already belong to this account: the cursor stands.
  ASSERT_TRUE(store->mutate([](State& s) -> Result<> {
    s.downloadIdentity = kIdentity;
    return {};
  }));
  PairResponse reply;
  // The three parts are present but empty so that their OK flags come out true. A reply without
  // its catalogue part gives catalogOK false.
  reply.catalog = CatalogResponse{};
  reply.downloads = DownloadResponse{};
  reply.preferences = PreferenceResponse{};
  replies.push_back(reply);
  auto s = exchange();
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "desktop");
  EXPECT_EQ(calls[0].token, "bearer-4821");
  const ordered_json& body = calls[0].body;
  EXPECT_EQ(body["action"], "progress_exchange");
  std::vector<std::string> members;
  // Collected in document order, so the comparison below checks the order of the members and not
  // just their presence.
  for (const auto& [k, _] : body["data"].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"after", "catalog", "changes", "downloads", "preferences",
                                               "preferences_version"}));
  const auto& data = body["data"];
  EXPECT_EQ(data["after"], 6);
  EXPECT_EQ(data["catalog"].dump(), R"({"after":4,"changes":[]})");
  EXPECT_EQ(data["downloads"].dump(), R"({"after":2,"changes":[]})");
  EXPECT_EQ(data["preferences"].dump(), "[]");
  EXPECT_EQ(data["preferences_version"], 2);
  ASSERT_EQ(data["changes"].size(), 1u);
  const auto& change = data["changes"][0];
  EXPECT_EQ(change["key"], rowKeyFor(1));
  EXPECT_EQ(change["base"], 0);
  // Opening the ciphertext with the label of this account and row proves what it was sealed for.
  // The plain text must equal the encoding of the pending event.
  auto plain = unseal(kLibraryKey, change["ciphertext"].get<std::string>(), listenLabel(kIdentity, rowKeyFor(1)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, encodeJson(pending().at(rowKeyFor(1)).event).value());

  // Not accepted: still pending, and sent again with the same base.
  EXPECT_EQ(s->dump(),
            R"({"status":"paired","username":"marta","changed":false,"catalogChanged":false,"catalogOK":true,)"
            R"("pending":1,"more":false,"downloadsOK":true,"progressMore":false,"preferencesChanged":false,)"
            R"("preferencesPending":false,"preferencesOK":true})");
}

TEST_F(ListeningTest, ElevenPendingGoEightThenThree) {
  for (int n = 1; n <= 11; n++) seed(n, 10 * n);
  for (int n = 11; n >= 1; n--) ASSERT_TRUE(record(n));  // episode 11 has the smallest nonce
  // Accepts the changes in request order with rising revisions: from 100, the first one sent gets
  // 100, the second 101.
  auto acceptAll = [&](const ordered_json& changes, int64_t from) {
    PairResponse r;
    for (const auto& c : changes) r.accepted.push_back({c["key"].get<std::string>(), from++, ""});
    return r;
  };
  // Builds the reply from the request just logged, so the same hook serves both exchanges.
  during = [&] { replies.push_back(acceptAll(calls.back().body["data"]["changes"], 100)); };
  auto s = exchange();
  ASSERT_TRUE(s);
  std::set<std::string> sent;
  for (const auto& c : calls[0].body["data"]["changes"]) sent.insert(c["key"].get<std::string>());
  std::set<std::string> oldest;
  for (int n = 11; n >= 4; n--) oldest.insert(rowKeyFor(n));
  // Recording ran from 11 down to 1, so the nonces run the other way. The eight oldest changes are
  // episodes 11 to 4, and 3, 2 and 1 wait.
  EXPECT_EQ(sent, oldest);
  EXPECT_EQ((*s)["pending"], 3);
  // Revision 100 went to the first change of the request, so this also shows that the oldest
  // change leads the batch.
  EXPECT_EQ(engine->journal.seen->at(rowKeyFor(11)), 100);
  s = exchange();
  ASSERT_TRUE(s);
  EXPECT_EQ(calls[1].body["data"]["changes"].size(), 3u);
  EXPECT_EQ((*s)["pending"], 0);
  EXPECT_EQ(json::parse(fileText(journalPath()))["pending"].size(), 0u);
}

TEST_F(ListeningTest, AChangeRecordedAgainInFlightFollowsTheAcceptedOne) {
  seed(1, 42);
  ASSERT_TRUE(record(1));
  during = [&] {
    // Relies on exchange not holding engine->mu while the call is out. Keeping it locked there
    // would block this hook.
    std::lock_guard lock(engine->mu);  // as the progress route does, while the call is out
    ASSERT_TRUE(store->progress(key(episodeFor(1).url), false, 90, 3600));
    ASSERT_TRUE(engine->recordLocked(key(episodeFor(1).url), false));
    PairResponse r;
    r.accepted.push_back({rowKeyFor(1), 31, ""});
    replies.push_back(r);
  };
  auto s = exchange();
  ASSERT_TRUE(s);
  // Revision 31 confirms the position 42 that was sent, not the 90 recorded since. The newer
  // change therefore stays pending and its base moves from 0 to 31.
  EXPECT_EQ((*s)["pending"], 1);
  EXPECT_EQ(pending().at(rowKeyFor(1)).event.position, 90);
  EXPECT_EQ(pending().at(rowKeyFor(1)).base, 31);
  EXPECT_EQ(engine->journal.seen->at(rowKeyFor(1)), 31);
  // Without this the second exchange would record and accept once more instead of showing what is
  // sent next.
  during = nullptr;
  ASSERT_TRUE(exchange());
  EXPECT_EQ(calls[1].body["data"]["changes"][0]["base"], 31);
}

TEST_F(ListeningTest, ReceivedRowsAgainstAPendingChange) {
  struct Case {
    const char* name;
    ListenEvent local;
    int64_t localBase;
    ListenEvent remote;
    bool localWins;     // the change stays, with the row's revision as its base
    bool alreadyAfter;  // the change already follows the row: kept as it was
  };
  // A dismissal or a finish on one side beats plain progress on the other. Between two positions
  // the local one needs a clear lead: 610 against 600 wins, 600.4 does not. Equal states go to the
  // row, and so does a local reset at 700 against 600. In the last case the change already has
  // base 50, so the row is not weighed against it at all, although it says finished.
  const Case cases[] = {
      {"remote finished, local not", eventFor(1, 600), 0, eventFor(1, 300, true), false, false},
      {"local finished, remote not", eventFor(1, 0, true), 0, eventFor(1, 900), true, false},
      {"local 10 s ahead", eventFor(1, 610), 0, eventFor(1, 600), true, false},
      {"local 10 s behind", eventFor(1, 590), 0, eventFor(1, 600), false, false},
      {"within half a second", eventFor(1, 600.4), 0, eventFor(1, 600), false, false},
      {"local dismissed", eventFor(1, 0, false, true, true), 0, eventFor(1, 900, true), true, false},
      {"remote dismissed", eventFor(1, 900, true), 0, eventFor(1, 0, false, false, true), false, false},
      {"both finished", eventFor(1, 0, true), 0, eventFor(1, 0, true), false, false},
      {"local reset ahead", eventFor(1, 700, false, true), 0, eventFor(1, 600), false, false},
      {"local base at the row", eventFor(1, 10), 50, eventFor(1, 900, true), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // None of the events uses position 123, so finding it afterwards proves that the row was not
    // applied to the library.
    seed(1, 123);
    engine->activate(kIdentity);
    // The journal is emptied by hand because the engine is shared by the cases. A revision 50 left
    // in seen would make the next row look known.
    engine->journal.seen->clear();
    engine->journal.pending->clear();
    engine->journal.cursor = 0;
    (*engine->journal.pending)[rowKeyFor(1)] = OutboxEvent{c.local, c.localBase, 1};
    PairResponse reply;
    reply.conflicts.push_back(rowFor(c.remote, 50));
    replies.push_back(reply);
    auto s = exchange();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(engine->journal.seen->at(rowKeyFor(1)), 50);
    EXPECT_EQ(engine->journal.cursor, 0);  // conflicts do not move the cursor
    bool kept = c.localWins || c.alreadyAfter;
    ASSERT_EQ(pending().count(rowKeyFor(1)), kept ? 1u : 0u);
    EXPECT_EQ((*s)["changed"], !kept);
    if (kept) {
      // A winning change is moved from base 0 to 50 so that it follows the row it beat. The one
      // that already followed it has 50 from the start.
      EXPECT_EQ(pending().at(rowKeyFor(1)).base, 50);
      EXPECT_EQ(entry(1).position, 123);
    } else {
      EXPECT_EQ(entry(1).completed, c.remote.completed);
      EXPECT_EQ(entry(1).dismissed, c.remote.dismissed);
      // A finished or dismissed entry goes back to position 0 whatever the event says, for example
      // 300 in the first case.
      EXPECT_EQ(entry(1).position, c.remote.completed || c.remote.dismissed ? 0 : c.remote.position);
    }
  }
}

TEST_F(ListeningTest, RowsMoveTheCursorAndKnownOnesAreNotOpened) {
  engine->activate(kIdentity);
  (*engine->journal.seen)[rowKeyFor(2)] = 70;
  PairResponse reply;
  reply.rows.push_back(rowFor(eventFor(1, 33), 60));
  // This text cannot be opened, so the exchange succeeds only if the row is skipped because seen
  // already holds revision 70.
  reply.rows.push_back({rowKeyFor(2), 70, "not a sealed text"});
  reply.more = true;
  replies.push_back(reply);
  auto s = exchange();
  ASSERT_TRUE(s) << s.error().message;
  // The skipped row counts for the cursor as well, which is why it ends at 70 and not at 60.
  EXPECT_EQ(engine->journal.cursor, 70);
  EXPECT_EQ(entry(1).position, 33);
  EXPECT_EQ((*s)["changed"], true);
  EXPECT_EQ((*s)["more"], true);
  EXPECT_EQ((*s)["progressMore"], true);
  EXPECT_EQ((*s)["catalogOK"], false);  // the reply carried no catalogue part
  EXPECT_EQ(json::parse(fileText(journalPath()))["cursor"], 70);
  // more does not make exchange loop. It reports the flag, and the caller has to ask again.
  EXPECT_EQ(calls.size(), 1u);
  ASSERT_TRUE(exchange());
  EXPECT_EQ(calls[1].body["data"]["after"], 70);
}

TEST_F(ListeningTest, ABadRowFailsTheExchangeAndTheJournalOnDiskStays) {
  ListenEvent other = eventFor(2, 10);
  ProgressRow mismatched = rowFor(other, 80);
  // The row is sealed correctly for key 3 and opens, but the event inside is episode 2. What
  // catches it is that the event's URL does not lead to the row's key.
  mismatched.key = rowKeyFor(3);
  mismatched.ciphertext = seal(kLibraryKey, encodeJson(other).value(), listenLabel(kIdentity, rowKeyFor(3))).value();
  // Seven days are 604800 seconds, so 700000 lies beyond the bound.
  ListenEvent outOfRange = eventFor(4, 700000);
  ProgressRow notJson{rowKeyFor(5), 80,
                      seal(kLibraryKey, "{\"podcast\":", listenLabel(kIdentity, rowKeyFor(5))).value()};
  struct Case {
    const char* name;
    ProgressRow row;
    const char* error;
  };
  const Case cases[] = {
      {"key of 63 characters", {rowKeyFor(2).substr(1), 80, rowFor(other, 80).ciphertext}, "estado remoto inválido"},
      {"revision 0", {rowKeyFor(2), 0, rowFor(other, 80).ciphertext}, "estado remoto inválido"},
      {"sealed for another account", rowFor(other, 80, kIdentity + 1), "falha na autenticação dos dados cifrados"},
      {"event of another episode", mismatched, "estado remoto inválido"},
      {"position beyond seven days", rowFor(outOfRange, 80), "estado remoto inválido"},
      {"not JSON", notJson, "estado remoto inválido"},
      {"not base64", {rowKeyFor(2), 80, "***"}, "dados cifrados inválidos"},
  };
  // Writes a journal file first, so that the comparisons below have real content to hold on to.
  replies.push_back(PairResponse{});
  ASSERT_TRUE(exchange());  // the journal is on disk
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = fileText(journalPath());
    PairResponse reply;
    reply.rows.push_back(rowFor(eventFor(1, 25), 70));  // a good row ahead of the bad one stays applied
    reply.rows.push_back(c.row);
    replies.push_back(reply);
    auto s = exchange();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.error);
    // With the journal on disk unchanged, the saved cursor still lies before the good row,
    // although the library already has its position.
    EXPECT_EQ(fileText(journalPath()), before);
    EXPECT_EQ(entry(1).position, 25);
    // The flag must be cleared on the error path too, or the next case would be answered with
    // busy.
    EXPECT_FALSE(engine->busy);
  }
}

TEST_F(ListeningTest, AFailedLibraryWriteCountsNoRowAsSeen) {
  seed(2, 400);
  ASSERT_TRUE(record(2));
  replies.push_back(PairResponse{});
  ASSERT_TRUE(exchange());
  std::string before = fileText(journalPath());
  // library.json can no longer be replaced.
  fs::remove(dir / "library.json");
  // A directory with something in it can neither be opened for writing nor be replaced by renaming
  // a file over it, and this holds for any user, unlike taking away permissions.
  fs::create_directory(dir / "library.json");
  fs::create_directory(dir / "library.json" / "x");
  PairResponse reply;
  reply.rows.push_back(rowFor(eventFor(1, 25), 70));
  // This finished row would win against the unfinished local change. That makes the check below
  // meaningful: the change at 400 survives because the library write failed, not because it won.
  reply.conflicts.push_back(rowFor(eventFor(2, 10, true), 71));
  replies.push_back(reply);
  auto s = exchange();
  ASSERT_FALSE(s);
  EXPECT_EQ(engine->journal.cursor, 0);
  EXPECT_FALSE(engine->journal.seen->contains(rowKeyFor(1)));
  EXPECT_FALSE(engine->journal.seen->contains(rowKeyFor(2)));
  ASSERT_EQ(pending().count(rowKeyFor(2)), 1u);
  EXPECT_EQ(pending().at(rowKeyFor(2)).event.position, 400);
  // The failed write must not leave the new entry in the store's memory either.
  EXPECT_FALSE(store->entry(key(episodeFor(1).url)));
  EXPECT_EQ(fileText(journalPath()), before);
}

TEST_F(ListeningTest, OverlapsStaleRepliesAndLostCredentials) {
  seed(1, 42);
  ASSERT_TRUE(record(1));
  // Turns both outcomes into a string, the summary or the error message, so that one comparison
  // covers success and failure.
  auto onlyStatus = [](const Result<ordered_json>& s) { return s ? s->dump() : s.error().message; };

  // A second exchange while the first waits for the service.
  std::string second;
  during = [&] {
    // The nested exchange has to return before it makes a call. If it got that far, this hook
    // would run again inside itself.
    second = onlyStatus(exchange());
    PairResponse r;
    r.accepted.push_back({rowKeyFor(1), 5, ""});
    replies.push_back(r);
  };
  // The first 18 characters are exactly the status member. The rest of the summary does not matter
  // here.
  EXPECT_EQ(onlyStatus(exchange()).substr(0, 18), R"({"status":"paired")");
  EXPECT_EQ(second, R"({"status":"busy"})");
  EXPECT_EQ(calls.size(), 1u);

  // A whole library received meanwhile: the reply is dropped.
  seed(2, 50);
  ASSERT_TRUE(record(2));
  during = [&] {
    // The reset changes the epoch while the call is out, so neither the acceptance nor the row in
    // this reply may be used: episode 2 stays pending and episode 3 never reaches the library.
    engine->resetCursor();
    PairResponse r;
    r.accepted.push_back({rowKeyFor(2), 6, ""});
    r.rows.push_back(rowFor(eventFor(3, 10), 9));
    replies.push_back(r);
  };
  EXPECT_EQ(onlyStatus(exchange()), R"({"status":"busy"})");
  EXPECT_EQ(pending().count(rowKeyFor(2)), 1u);
  EXPECT_FALSE(store->entry(key(episodeFor(3).url)));
  EXPECT_EQ(engine->journal.cursor, 0);

  // Disconnected in flight: unpaired, even though the call failed.
  during = [&] {
    // The credentials are checked again after the call and take precedence over its error, which
    // is why the message below is not reported.
    unpair();
    replies.push_back(std::unexpected(Error{"serviço de emparelhamento indisponível"}));
  };
  EXPECT_EQ(onlyStatus(exchange()), R"({"status":"unpaired"})");
  pairUp();

  // A failed call changes nothing and is the exchange's error.
  during = [&] { replies.push_back(std::unexpected(Error{"serviço HTTP 500"})); };
  std::string before = fileText(journalPath());
  EXPECT_EQ(onlyStatus(exchange()), "serviço HTTP 500");
  EXPECT_EQ(fileText(journalPath()), before);
  // What is left is episode 2, as episode 1 was accepted by the first exchange.
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_FALSE(engine->busy);
}

TEST_F(ListeningTest, TheActiveEpisodeAfterTheReplyDecidesWhatStaysWithItsAudio) {
  seed(1, 100, false, false, true);
  seed(2, 0, true, false, true);  // finished here earlier, audio left behind while it played
  std::string playing = key(episodeFor(1).url);
  during = [&] {
    std::lock_guard lock(engine->mu);
    // exchange was started with no active episode, yet the merge has to go by the value held when
    // the reply arrives.
    engine->active = playing;  // the route says it plays now
    PairResponse r;
    r.rows.push_back(rowFor(eventFor(1, 900), 10));
    replies.push_back(r);
  };
  ASSERT_TRUE(exchange(""));
  EXPECT_EQ(entry(1).position, 100);                              // playing here: keeps its own position
  EXPECT_TRUE(fs::exists(store->audio(key(episodeFor(2).url))));  // something plays: no sweep
  during = nullptr;
  replies.push_back(PairResponse{});
  // Passing an empty key says that nothing plays any more, which lets the sweep run. It takes the
  // audio of the finished episode 2 and leaves that of episode 1, which is not finished.
  ASSERT_TRUE(exchange(""));
  EXPECT_FALSE(fs::exists(store->audio(key(episodeFor(2).url))));
  EXPECT_FALSE(entry(2).downloaded);
  EXPECT_TRUE(fs::exists(store->audio(playing)));
}

TEST_F(ListeningTest, APartWithAnErrorLeavesTheListeningRowsMerged) {
  PairResponse reply;
  reply.catalog = CatalogResponse{.error = "catalog_unavailable"};
  // more is set together with an error to show that a failed part does not make the summary ask
  // for another round.
  reply.downloads = DownloadResponse{.error = "nope", .more = true};
  reply.preferences = PreferenceResponse{.error = "nope"};
  reply.rows.push_back(rowFor(eventFor(1, 44), 3));
  replies.push_back(reply);
  auto s = exchange();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["catalogOK"], false);
  EXPECT_EQ((*s)["downloadsOK"], false);
  EXPECT_EQ((*s)["preferencesOK"], false);
  EXPECT_EQ((*s)["more"], false);
  // The listening row is merged and reported as changed even though the three other parts failed.
  EXPECT_EQ((*s)["changed"], true);
  EXPECT_EQ(entry(1).position, 44);
}

}  // namespace
