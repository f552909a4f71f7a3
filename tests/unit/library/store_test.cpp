/*
 * Tests how the library is loaded from disk and saved to it, using real files in a temporary
 * folder. Tests plant a library.json or audio files, open the store with loadStore, and compare
 * snapshots and file bytes with what is expected. Changes go through mutate, which must either
 * apply and save the whole change or leave both memory and disk as they were. Several tests
 * therefore break the callback, the encoding or the file system on purpose, and put the file
 * system back before going on.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "library/json_codec.h"
#include "library/store.h"

namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Only the name is set here. The folder does not exist yet, so loadStore has to create it
    // unless a test has planted files first.
    dir = root / "data";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void writeFile(const fs::path& p, std::string_view bytes) {
    // Creates the folders above the file, so a test can plant a library before any store has been
    // opened.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Returns the raw bytes. A file that cannot be opened reads as an empty string, so tests check
  // existence separately where it matters.
  std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::unique_ptr<Store> load() {
    auto s = loadStore(dir);
    // An expectation, because a fatal assertion cannot be used in a function that returns a value.
    // On failure the caller gets null and must check for it before using the store.
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }
  // Lists the temporary files of a save by their name prefix; none may remain, whether the save
  // worked or failed.
  std::vector<std::string> strayTemps() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".library-")) out.push_back(e.path().filename());
    return out;
  }
  // Gives the text a save would write, so a state can be compared with the file byte for byte.
  static std::string encoded(const State& s) { return encodeLibrary(s).value(); }

  fs::path root, dir;
};

// The address serves as the id too, and hashing it gives the key, so different addresses make
// separate entries.
Entry entryFor(const std::string& url) {
  Entry e;
  e.podcast = {"P", "https://f.example/rss", "", ""};
  e.episode = {url, "E", url, 0, "", 60};
  return e;
}

// Opening a store on a new folder makes only the audio folder; the library file appears with the
// first change.
TEST_F(StoreTest, StartsWithDefaultsAndWritesNothing) {
  auto store = load();
  ASSERT_TRUE(store);
  State s = store->snapshot();
  EXPECT_EQ(s.schema, 1);
  EXPECT_EQ(s.settings.language, "system");
  EXPECT_EQ(s.settings.theme, "system");
  EXPECT_EQ(s.settings.order, "oldest");
  EXPECT_EQ(s.settings.downloadOrder, "oldest");
  EXPECT_EQ(s.settings.country, "PT");
  EXPECT_EQ(s.settings.interests, (std::vector<std::string>{"História", "Ciência", "Tecnologia"}));
  EXPECT_EQ(s.settings.speed, 1);
  EXPECT_TRUE(s.settings.autoDownload);
  EXPECT_FALSE(s.settings.onboarded);
  EXPECT_FALSE(s.settings.localScope);
  // The overrides are optional, and unset is not the same as an empty list; unset is written as
  // null.
  EXPECT_FALSE(s.settings.localOverrides);
  EXPECT_TRUE(s.entries.empty() && s.subscriptions.empty() && s.last.empty());

  struct stat st;
  ASSERT_EQ(::stat((dir / "audio").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder is open to its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // only audio

  // A change that alters nothing is enough to cause the first save.
  ASSERT_TRUE(store->mutate([](State&) -> Result<> { return {}; }));
  ASSERT_EQ(::stat((dir / "library.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(strayTemps().empty());
  // The snapshot was taken before the save, so equal bytes show that saving altered nothing.
  EXPECT_EQ(readFile(dir / "library.json"), encoded(s));
}

// Pins the exact text of the file: order of members, indentation, number format, and which members
// are left out.
TEST_F(StoreTest, WritesTheDocumentedFormat) {
  auto store = load();
  ASSERT_TRUE(store);
  Entry e = entryFor("https://f.example/1.mp3");
  e.episode.chapters = {{0, "Início"}, {90.5, "Fim"}};
  e.position = 12.5;
  e.duration = 60;
  e.favorite = true;
  e.updated = 1700000000000;
  std::string k = key(e.episode.url);
  ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
    // Given in compact form to show that raw values are laid out with the same indentation as the
    // rest.
    s.localExtras["player"] = R"({"v":[1,{}]})";
    s.subscriptions[e.podcast.feed] = e.podcast;
    s.entries[k] = e;
    s.last = k;
    s.orders[e.podcast.feed] = "newest";
    s.seen[e.podcast.feed] = 5;
    // Added after the f.example address but expected before it in the file, since the addresses
    // are written in sorted order.
    s.seen["https://a.example/"] = 1;
    s.settings.interests = {"Música"};
    return {};
  }));
  // Some members are written even when false or empty, such as completed, artwork and link. Others
  // appear only when they hold something: the description, the chapters address, the dismissal
  // flags and the excluded podcasts are absent here. Whole numbers have no decimals (60, but
  // 12.5), and the text ends without a line break.
  const std::string want = R"({
  "localExtras": {
    "player": {
      "v": [
        1,
        {}
      ]
    }
  },
  "schema": 1,
  "preferenceSync": {
    "identity": 0,
    "sequence": 0,
    "seen": null,
    "pending": null
  },
  "subscriptions": {
    "https://f.example/rss": {
      "title": "P",
      "feed": "https://f.example/rss",
      "artwork": "",
      "author": ""
    }
  },
  "entries": {
    ")" + k + R"(": {
      "podcast": {
        "title": "P",
        "feed": "https://f.example/rss",
        "artwork": "",
        "author": ""
      },
      "episode": {
        "id": "https://f.example/1.mp3",
        "title": "E",
        "url": "https://f.example/1.mp3",
        "date": 0,
        "link": "",
        "duration": 60,
        "chapters": [
          {
            "start": 0,
            "title": "Início"
          },
          {
            "start": 90.5,
            "title": "Fim"
          }
        ]
      },
      "position": 12.5,
      "duration": 60,
      "favorite": true,
      "completed": false,
      "downloaded": false,
      "updated": 1700000000000
    }
  },
  "last": ")" + k + R"(",
  "settings": {
    "language": "system",
    "theme": "system",
    "order": "oldest",
    "downloadOrder": "oldest",
    "country": "PT",
    "interests": [
      "Música"
    ],
    "speed": 1,
    "autoDownload": true,
    "onboarded": false,
    "localScope": false,
    "localOverrides": null
  },
  "orders": {
    "https://f.example/rss": "newest"
  },
  "seen": {
    "https://a.example/": 1,
    "https://f.example/rss": 5
  }
})";
  EXPECT_EQ(readFile(dir / "library.json"), want);

  // and it loads back to the same state
  auto again = load();
  ASSERT_TRUE(again);
  // Encoding the reloaded state must give the same bytes, so nothing was lost or reordered on the
  // way.
  EXPECT_EQ(encoded(again->snapshot()), want);
}

// One file holds many kinds of damage or mismatch, and the load must repair them all without
// refusing it. The audio folder decides what counts as downloaded, whatever the stored flags say.
TEST_F(StoreTest, RepairsOnLoad) {
  std::string kept = key("https://f.example/kept.mp3"), missing = key("https://f.example/missing.mp3"),
              empty = key("https://f.example/empty.mp3"), done = key("https://f.example/done.mp3"),
              fav = key("https://f.example/fav.mp3"), gone = key("https://f.example/gone.mp3"),
              folder = key("https://f.example/folder.mp3"), linked = key("https://f.example/linked.mp3");
  // Every entry has the same address u, which does not match its key. The entries are still kept,
  // so loading does not work the key out again.
  auto entry = [](std::string_view flags) {
    return std::string(R"({"podcast":{"title":"P","feed":"https://f.example/rss"},"episode":{"url":"u","title":"t"},)") +
           std::string(flags) + "}";
  };
  // This text has no schema and no download order, an unknown language, null where an object
  // belongs, and one entry whose key is malformed.
  std::string text = R"({"settings":{"order":"newest","language":"xx","speed":2},"subscriptions":null,"entries":{)"
                     R"("abc":)" + entry(R"("downloaded":true)") +
                     ",\"" + kept + "\":" + entry(R"("downloaded":false)") +
                     ",\"" + missing + "\":" + entry(R"("downloaded":true)") +
                     ",\"" + empty + "\":" + entry(R"("downloaded":true)") +
                     ",\"" + done + "\":" + entry(R"("completed":true)") +
                     ",\"" + fav + "\":" + entry(R"("completed":true,"favorite":true)") +
                     ",\"" + gone + "\":" + entry(R"("dismissed":true,"favorite":true)") +
                     ",\"" + folder + "\":" + entry(R"("downloaded":true)") +
                     ",\"" + linked + "\":" + entry("\"position\":3") + "}}";
  writeFile(dir / "library.json", text);
  auto audio = dir / "audio";
  writeFile(audio / (kept + ".media"), "x");
  // An empty file is not a finished download: the flag is cleared, but the file is left where it
  // is.
  writeFile(audio / (empty + ".media"), "");
  // Finished and not a favourite, so its audio is deleted on load, by the same rule that
  // cleanupCompleted follows.
  writeFile(audio / (done + ".media"), "x");
  writeFile(audio / (fav + ".media"), "x");
  writeFile(audio / (gone + ".media"), "x");
  // A folder bearing the name of an audio file does not count as audio, and it is not removed
  // either.
  fs::create_directories(audio / (folder + ".media"));
  writeFile(root / "elsewhere.bin", "x");
  // A link to a file with content does count, so the check looks at the target and not at the
  // link.
  fs::create_symlink(root / "elsewhere.bin", audio / (linked + ".media"));
  writeFile(audio / (kept + ".media.partial"), "x");
  // Leftover partial files go even when their name holds no key; the text file below shows that
  // other names are left alone.
  writeFile(audio / "other.partial", "x");
  writeFile(audio / "notes.txt", "x");

  auto store = load();
  ASSERT_TRUE(store);
  State s = store->snapshot();
  // Without a download order of its own, the library takes the one chosen for order.
  EXPECT_EQ(s.settings.downloadOrder, "newest");
  EXPECT_EQ(s.settings.language, "system");
  EXPECT_EQ(s.settings.speed, 2);
  EXPECT_EQ(s.settings.theme, "system");  // absent members keep their defaults
  EXPECT_EQ(s.entries.count("abc"), 0u);
  // Nine entries were written and only the one with the malformed key is dropped.
  EXPECT_EQ(s.entries.size(), 8u);
  struct Want {
    std::string key;
    bool downloaded;
    bool file;
  };
  // Flag and file are checked apart because they can differ: the empty file and the folder stay on
  // disk while their entries are not downloaded.
  for (const auto& w : {Want{kept, true, true}, Want{missing, false, false}, Want{empty, false, true},
                        Want{done, false, false}, Want{fav, true, true}, Want{gone, false, false},
                        Want{folder, false, true}, Want{linked, true, true}}) {
    EXPECT_EQ(s.entries.at(w.key).downloaded, w.downloaded) << w.key;
    EXPECT_EQ(fs::exists(store->audio(w.key)), w.file) << w.key;
  }
  EXPECT_FALSE(fs::exists(audio / (kept + ".media.partial")));
  EXPECT_FALSE(fs::exists(audio / "other.partial"));
  EXPECT_TRUE(fs::exists(audio / "notes.txt"));
  EXPECT_EQ(readFile(dir / "library.json"), text);  // repairs reach the disk with the next change

  ASSERT_TRUE(store->mutate([](State&) -> Result<> { return {}; }));
  // The null subscriptions were read as an empty map, and the next save writes them as one.
  EXPECT_NE(readFile(dir / "library.json").find("\"subscriptions\": {},"), std::string::npos);
}

// The counterpart of the repairs: a download order that is present is not replaced by order, and a
// known language is kept.
TEST_F(StoreTest, KeepsAChosenDownloadOrderAndLanguage) {
  writeFile(dir / "library.json", R"({"schema":1,"settings":{"order":"newest","downloadOrder":"oldest","language":"pt-PT"}})");
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->snapshot().settings.downloadOrder, "oldest");
  EXPECT_EQ(store->snapshot().settings.language, "pt-PT");
}

// A file that cannot be understood must survive byte for byte, so that loading never replaces a
// user's library with defaults.
TEST_F(StoreTest, RefusesBadFilesAndLeavesThemUntouched) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Only schema 1 is accepted when the member is present; an explicit 0 is refused, not treated as
  // absent. Type errors name the path to the member, such as entries.k.updated.
  const Case cases[] = {
      {R"({"schema":2})", "versão da biblioteca não suportada"},
      {R"({"schema":0,"entries":{}})", "versão da biblioteca não suportada"},
      {R"({"schema":1,)", "biblioteca inválida: JSON incompleto"},
      {"[]", "biblioteca inválida: valor inválido: esperado objeto"},
      {R"({"settings":{"speed":"fast"}})", "biblioteca inválida: valor inválido em settings.speed: esperado número"},
      {R"({"entries":{"k":{"updated":1.5}}})", "biblioteca inválida: valor inválido em entries.k.updated: esperado inteiro"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "library.json", c.text);
    auto s = loadStore(dir);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_EQ(readFile(dir / "library.json"), c.text);
  }
  fs::remove(dir / "library.json");
  // A library that exists but cannot be read as a file must give an error. Taking it for a missing
  // one would start an empty library in its place.
  fs::create_directories(dir / "library.json");
  EXPECT_FALSE(loadStore(dir));
}

// An absent schema means 1. The value of last is kept as it stands, although it is neither a valid
// key nor the key of an entry.
TEST_F(StoreTest, LoadsAFileWithoutSchema) {
  writeFile(dir / "library.json", R"({"last":"x"})");
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->snapshot().schema, 1);
  EXPECT_EQ(store->snapshot().last, "x");
}

TEST_F(StoreTest, FailsWhenTheAudioFolderCannotBeMade) {
  // Writing this file also creates the data folder, so the load gets as far as the audio folder
  // and fails there.
  writeFile(dir / "audio", "a file where the folder belongs");
  EXPECT_FALSE(loadStore(dir));
}

// A snapshot is a deep copy: changing its maps or lists must not reach the store.
TEST_F(StoreTest, SnapshotSharesNothing) {
  auto store = load();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->mutate([](State& s) -> Result<> {
    s.subscriptions["https://f.example/rss"] = {"P", "https://f.example/rss", "", ""};
    return {};
  }));
  State copy = store->snapshot();
  copy.subscriptions.clear();
  copy.settings.interests.push_back("x");
  EXPECT_EQ(store->snapshot().subscriptions.size(), 1u);
  EXPECT_EQ(store->snapshot().settings.interests.size(), 3u);
}

// The callback edits the state and then returns an error, so mutate has to undo edits that were
// already made.
TEST_F(StoreTest, AFailedChangeLeavesMemoryAndDisk) {
  auto store = load();
  ASSERT_TRUE(store);
  std::string k = key("https://f.example/1.mp3");
  ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
    s.entries[k] = entryFor("https://f.example/1.mp3");
    return {};
  }));
  std::string before = readFile(dir / "library.json");

  auto r = store->mutate([&](State& s) -> Result<> {
    // The edits are of different kinds: a new map member, a changed field, an optional that gets a
    // value and an erased entry. Undoing only some kinds would show in the comparison below.
    s.excludedPodcasts["https://x.example/"] = {"X", "https://x.example/", "", ""};
    s.entries[k].position = 99;
    s.settings.localOverrides = std::vector<std::string>{};
    // Erases the entry whose position was just changed, so the undo must bring it back with the
    // old position of 0 and not 99.
    s.entries.erase(k);
    return err("recusado");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recusado");
  EXPECT_EQ(encoded(store->snapshot()), before);
  EXPECT_EQ(readFile(dir / "library.json"), before);

  // A later change that succeeds saves the whole state, so anything left over from the refused one
  // would reach the disk here.
  ASSERT_TRUE(store->mutate([](State& s) -> Result<> {
    s.last = "y";
    return {};
  }));
  std::string after = readFile(dir / "library.json");
  EXPECT_EQ(after.find("excludedPodcasts"), std::string::npos);
  EXPECT_NE(after.find("\"last\": \"y\""), std::string::npos);
  EXPECT_EQ(store->snapshot().entries.at(k).position, 0);
}

// Makes a save fail at the rename, at the write and at the creation of the temporary file. Each
// time the old state must remain, and the damage is then undone for the next step.
TEST_F(StoreTest, AFailedSaveLeavesMemoryAndDisk) {
  auto store = load();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->mutate([](State& s) -> Result<> {
    s.last = "before";
    return {};
  }));
  std::string before = readFile(dir / "library.json");
  // The same change is used for each failure and once more at the end, where it must succeed.
  auto change = [](State& s) -> Result<> {
    s.last = "after";
    s.orders["https://f.example/"] = "newest";
    return {};
  };
  // The assertion inside leaves only this lambda, not the test. Only the start of the message is
  // compared, since the rest depends on the cause.
  auto expectUnchanged = [&](const char* how) {
    auto r = store->mutate(change);
    ASSERT_FALSE(r) << how;
    EXPECT_TRUE(r.error().message.starts_with("não foi possível gravar a biblioteca")) << r.error().message;
    EXPECT_EQ(encoded(store->snapshot()), before) << how;
  };

  // the rename fails: library.json has become a folder that is not empty
  fs::rename(dir / "library.json", root / "saved.json");
  writeFile(dir / "library.json" / "inside", "x");
  expectUnchanged("rename");
  // The temporary file had been written when the rename failed, so the store has to delete it
  // itself.
  EXPECT_TRUE(strayTemps().empty());
  fs::remove_all(dir / "library.json");
  fs::rename(root / "saved.json", dir / "library.json");

  // the write fails: the process may not grow files (root is bound by it too)
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the size limit raises SIGXFSZ, which by default ends the process. When it is
  // ignored, the write returns an error that the store can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops, to 16 bytes. The hard limit is kept, because an ordinary process
  // could not raise it again afterwards.
  struct rlimit tiny = {16, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // Called directly and not through expectUnchanged, so that the limit and the handler are
  // restored before any check can fail or write output.
  auto r = store->mutate(change);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r);
  EXPECT_EQ(encoded(store->snapshot()), before);
  EXPECT_TRUE(strayTemps().empty());
  // The new text goes to a temporary file first and takes the real name only when complete, so a
  // write that stops halfway leaves the old library whole.
  EXPECT_EQ(readFile(dir / "library.json"), before);

  // the temporary file cannot be made: the data folder is no folder any more
  fs::rename(dir, root / "moved");
  // With a plain file at the path of the data folder, no temporary file can be created inside it.
  writeFile(dir, "not a folder");
  expectUnchanged("create");
  fs::remove(dir);
  fs::rename(root / "moved", dir);
  EXPECT_EQ(readFile(dir / "library.json"), before);

  // The change now goes through, which shows that the failures came from the disk and that the
  // store still works after them.
  ASSERT_TRUE(store->mutate(change));
  EXPECT_NE(readFile(dir / "library.json").find("\"last\": \"after\""), std::string::npos);
}

// JSON has no way to write NaN, so the encoding fails before any library file is made, and the
// speed goes back to 1.
TEST_F(StoreTest, AnUnrepresentableNumberIsASaveError) {
  auto store = load();
  ASSERT_TRUE(store);
  auto r = store->mutate([](State& s) -> Result<> {
    s.settings.speed = std::nan("");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(store->snapshot().settings.speed, 1);
  EXPECT_FALSE(fs::exists(dir / "library.json"));
}

// Extras are held as raw JSON text, so they are parsed at the save. Valid text is laid out, and
// invalid text fails the whole change.
TEST_F(StoreTest, HeldExtrasAreLaidOutOrRefused) {
  auto store = load();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->mutate([](State& s) -> Result<> {
    // Has stray spaces and an escaped letter; the file gets its own spacing and the letter é
    // itself.
    s.localExtras["a"] = " { \"x\" : [ 1 , \"\\u00e9\" ] } ";
    return {};
  }));
  EXPECT_NE(readFile(dir / "library.json").find("  \"localExtras\": {\n    \"a\": {\n      \"x\": [\n        1,\n        \"é\"\n      ]\n    }\n  },"),
            std::string::npos);
  std::string before = readFile(dir / "library.json");
  auto r = store->mutate([](State& s) -> Result<> {
    s.localExtras["b"] = "{not json";
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "valor JSON inválido");
  EXPECT_EQ(store->snapshot().localExtras.count("b"), 0u);
  // Memory keeps the compact form with the escape resolved, not the text as it was given.
  EXPECT_EQ(store->snapshot().localExtras.at("a"), R"({"x":[1,"é"]})");
  EXPECT_EQ(readFile(dir / "library.json"), before);
}

// The bound must be the same in both directions: if a save accepted deeper nesting than a load,
// the library could not be opened again.
TEST_F(StoreTest, ExtrasNestedBeyondTheBoundAreRefusedOnLoadAndOnSave) {
  // Builds nested empty arrays, so a depth of 2 gives [[]].
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string prefix = R"({"localExtras":{"a":)";

  // at the bound: loads, is written laid out, and loads again unchanged
  writeFile(dir / "library.json", prefix + arrays(kMaxJsonDepth) + "}}");
  {
    // The inner block ends the first store before the file is opened again.
    auto store = load();
    ASSERT_TRUE(store);
    // The depth is counted from the extra value itself; the two objects around it in the file do
    // not use up any of the bound.
    EXPECT_EQ(store->snapshot().localExtras.at("a"), arrays(kMaxJsonDepth));
    // An empty change makes the store rewrite the file, so the next load reads the laid-out form
    // and not the planted one.
    ASSERT_TRUE(store->mutate([](State&) -> Result<> { return {}; }));
  }
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->snapshot().localExtras.at("a"), arrays(kMaxJsonDepth));

  // one level over, when held in memory: the save refuses it and nothing changes
  std::string before = readFile(dir / "library.json");
  auto r = again->mutate([&](State& s) -> Result<> {
    s.localExtras["b"] = arrays(kMaxJsonDepth + 1);
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "valor JSON inválido");
  EXPECT_EQ(again->snapshot().localExtras.count("b"), 0u);
  EXPECT_EQ(readFile(dir / "library.json"), before);

  // a file nested 100000 deep: refused at load, untouched
  std::string hostile = prefix + arrays(100000) + "}}";
  writeFile(dir / "library.json", hostile);
  auto s = loadStore(dir);
  ASSERT_FALSE(s);
  // The position is that of the first bracket too many, counted from 0. The prefix has 20 bytes,
  // so level 1 opens at 20 and level 257 at 276, which is 20 + 256. Reading stops there, long
  // before the 100000 levels are walked.
  EXPECT_EQ(s.error().message, "biblioteca inválida: JSON com mais de 256 níveis na posição " +
                                   std::to_string(prefix.size() + kMaxJsonDepth));
  EXPECT_EQ(readFile(dir / "library.json"), hostile);
}

// The store does not compare states to skip a save: a change that does nothing still writes, so a
// deleted library file comes back.
TEST_F(StoreTest, EverySuccessfulChangeWrites) {
  auto store = load();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->mutate([](State&) -> Result<> { return {}; }));
  fs::remove(dir / "library.json");
  ASSERT_TRUE(store->mutate([](State&) -> Result<> { return {}; }));
  EXPECT_TRUE(fs::exists(dir / "library.json"));
}

// The path is worked out from the key alone; this store has no entry and no file for it.
TEST_F(StoreTest, AudioPathIsTheKeyInTheAudioFolder) {
  auto store = load();
  ASSERT_TRUE(store);
  std::string k = key("u");
  EXPECT_EQ(store->audio(k), dir / "audio" / (k + ".media"));
}

}  // namespace
