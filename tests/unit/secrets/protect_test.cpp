/*
 * Tests how protectLocal and unprotectLocal seal bytes and where their key comes from. The first
 * group supplies a fixed key and looks at the file format, the order of the checks and the error
 * for each kind of damage. The second, built only with the test hooks, lets the key come from a
 * fake security program that keeps its items in a JSON file and logs its calls, so tests can read
 * the keychain, alter it or make it fail. The key source, the data folder and the environment are
 * global to the process, so each fixture sets them and puts them back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/crypto.h"
#include "secrets/base64.h"
#include "secrets/protect.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* authFailure = "falha na autenticação dos dados cifrados";
constexpr const char* unavailable =
    "Cofre do sistema indisponível. Desbloqueia o porta-chaves (Linux: Secret Service e secret-tool; macOS: "
    "Porta-chaves de início de sessão).";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Takes two digits at a time, so "5a55" becomes "ZU". A single digit left over at the end is
// dropped.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Holds the bytes 00, 01, 02 and so on. The sealed file given in hex below was made with this key,
// so changing it breaks that test.
LocalKey countingKey() {
  LocalKey k;
  for (size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<unsigned char>(i);
  return k;
}

// ---- the sealed format, over a key source of the test's own

class SealedFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    setLocalKeySource([this](bool create) -> Result<LocalKey> {
      // The flag is recorded before the error is considered, so failed requests for the key are
      // counted too.
      asked.push_back(create);
      if (!keyError.empty()) return err(keyError);
      return countingKey();
    });
  }
  // The callback refers to this fixture and must not outlive it.
  void TearDown() override { setLocalKeySource({}); }

  // One entry for each time the key was asked for, in order: true where it may be created, false
  // where it must already exist.
  std::vector<bool> asked;
  std::string keyError;
};

TEST_F(SealedFormat, IsMagicNonceCiphertextAndTag) {
  // An empty payload, a short one and 40,000 zero bytes: nothing is padded or compressed, so the
  // sealed sizes are 44, 57 and 40,044.
  for (std::string payload : {std::string(), std::string("{\"token\":\"t\"}"), std::string(40000, '\0')}) {
    auto a = protectLocal(payload);
    auto b = protectLocal(payload);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), payload.size() + 44);
    EXPECT_EQ(a->substr(0, 16), std::string("ZUZIRAD-AVIDO-1\0", 16));
    // Sealing the same payload twice has to give two nonces, since repeating one under the same
    // key undermines this kind of encryption.
    EXPECT_NE(a->substr(16, 12), b->substr(16, 12));
    EXPECT_EQ(unprotectLocal(*a).value(), payload);
    EXPECT_EQ(unprotectLocal(*b).value(), payload);
  }
  // Sealing may create the key; opening never asks for that.
  EXPECT_EQ(asked, (std::vector<bool>{true, true, false, false, true, true, false, false, true, true, false, false}));
}

TEST_F(SealedFormat, OpensAFileMadeByAnotherImplementation) {
  // Node's crypto: key 00..1f, nonce 00..0b, the 16 magic bytes as associated data.
  std::string file = fromHex(
      "5a555a495241442d415649444f2d3100000102030405060708090a0b3c20a274ae80ac39b763e3a9cc8224c1407435aa5bd6fbad35de9a05c5");
  // A round trip alone would still pass if sealing and opening changed together. These fixed 57
  // bytes hold the layout and the associated data in place, so files already on disk stay
  // readable.
  EXPECT_EQ(unprotectLocal(file).value(), "{\"token\":\"t\"}");
}

TEST_F(SealedFormat, RefusesWhatIsNotASealedFile) {
  // The length is given because the sixteenth byte is a NUL that belongs to the magic. The cases
  // show that this byte, the digit and the letter case all have to match.
  const std::string magic("ZUZIRAD-AVIDO-1\0", 16);
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"", "Formato de cofre inválido"},
      {magic.substr(0, 15), "Formato de cofre inválido"},
      {"ZUZIRAD-AVIDO-2" + std::string(1, '\0') + std::string(40, 'x'), "Formato de cofre inválido"},
      {"ZUZIRAD-AVIDO-1x" + std::string(40, 'x'), "Formato de cofre inválido"},
      {"zuzirad-avido-1" + std::string(1, '\0') + std::string(40, 'x'), "Formato de cofre inválido"},
      {magic, "Registo de cofre inválido"},
      {magic + std::string(27, '\0'), "Registo de cofre inválido"},
      {magic + std::string(28, '\0'), authFailure},
  };
  // After the magic there must be at least 28 bytes, 12 of nonce and 16 of tag. With 27 the record
  // is malformed. With 28 it is a possible empty payload and fails only at authentication.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(unprotectLocal(c.bytes).error().message, c.want);
  }
}

TEST_F(SealedFormat, AnyChangedByteAfterTheMagicFailsAuthentication) {
  std::string sealed = protectLocal("credenciais").value();
  // Covers the nonce, the ciphertext and the tag: 11 bytes of payload make a file of 55, so
  // offsets 16 to 54 are tried. The magic is left out because changing it gives the format error.
  for (size_t i = 16; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] ^= 0x01;
    EXPECT_EQ(unprotectLocal(changed).error().message, authFailure) << i;
  }
  // One byte more or less moves the place where the tag is read. Both lengths still pass the
  // minimum, so it is authentication that refuses them.
  EXPECT_EQ(unprotectLocal(sealed + "x").error().message, authFailure);
  EXPECT_EQ(unprotectLocal(sealed.substr(0, sealed.size() - 1)).error().message, authFailure);
}

TEST_F(SealedFormat, KeyErrorsPassThroughUnchangedInTheirPlace) {
  std::string sealed = protectLocal("x").value();
  keyError = "Chave do cofre inválida";
  EXPECT_EQ(protectLocal("x").error().message, keyError);
  EXPECT_EQ(unprotectLocal(sealed).error().message, keyError);
  // The magic is looked at before the key is fetched, the length after it.
  asked.clear();
  EXPECT_EQ(unprotectLocal("not sealed").error().message, "Formato de cofre inválido");
  EXPECT_TRUE(asked.empty());
  // This file is both too short and without a key, and the key error wins. That fixes the order as
  // magic, key, length.
  EXPECT_EQ(unprotectLocal(sealed.substr(0, 16 + 27)).error().message, keyError);
  EXPECT_EQ(asked, std::vector<bool>{false});
}

#ifdef DIZUDOR_TEST_HOOKS

// ---- the macOS keychain path, against the stand-in security program

class SecurityKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/security-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    data = root / "data";
    fs::create_directories(data);
    // The folder decides which keychain account is used. Clearing the key source afterwards lets
    // the key come from the system path, which runs the program named in the environment below.
    setLocalDataFolder(data);
    setLocalKeySource({});
    ::setenv("DIZUDOR_TEST_SECURITY", DIZUDOR_SOURCE_DIR "/tests/fakes/security", 1);
    ::setenv("FAKE_SECURITY_STATE", (root / "keychain.json").c_str(), 1);
    ::setenv("FAKE_SECURITY_LOG", (root / "calls.log").c_str(), 1);
    ::unsetenv("FAKE_SECURITY_FAULT");
  }
  void TearDown() override {
    for (const char* v : {"DIZUDOR_TEST_SECURITY", "FAKE_SECURITY_STATE", "FAKE_SECURITY_LOG", "FAKE_SECURITY_FAULT"})
      ::unsetenv(v);
    setLocalDataFolder({});
    // A folder that cannot be removed is ignored here and does not fail the test.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The account name contains the SHA-256 of the folder's path, so each data folder has a key of
  // its own, and the same folder must be spelled the same way to find it again.
  static std::string account(const fs::path& folder) { return "vault-" + hexLower(sha256(folder.string())); }
  // The service name and the account, joined by a newline, are how the fake program names an item
  // in its state file.
  static std::string item(const fs::path& folder) {
    return "zad.ivuduve.vorurode.vavadev.a1\n" + account(folder);
  }

  std::map<std::string, std::string> items() {
    auto text = readFile(root / "keychain.json");
    // Before the first write there is no state file. It reads as an empty string, which is not
    // JSON, so it is treated as an empty keychain.
    if (text.empty()) return {};
    return nlohmann::json::parse(text)["items"].get<std::map<std::string, std::string>>();
  }
  // Plants a value without running the program, so the call log stays as it was. The rest of the
  // keychain is read first and written back with it.
  void setItem(const fs::path& folder, const std::string& value) {
    auto all = items();
    all[item(folder)] = value;
    writeFile(root / "keychain.json", nlohmann::json{{"items", all}}.dump());
  }
  void forget(const fs::path& folder) {
    auto all = items();
    all.erase(item(folder));
    writeFile(root / "keychain.json", nlohmann::json{{"items", all}}.dump());
  }
  // The log has one JSON object per line, with the arguments, the standard input and the exit
  // status of a run.
  std::vector<nlohmann::json> calls() {
    std::vector<nlohmann::json> out;
    std::istringstream in(readFile(root / "calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Reduces each call to its first argument. A lookup shows as "find-generic-password" and a write
  // as "-i", because the add command itself comes through standard input.
  std::vector<std::string> verbs() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c["argv"][0].get<std::string>());
    return out;
  }

  fs::path root, data;
};

TEST_F(SecurityKeychain, FirstSealCreatesOneItemAndTheMarker) {
  auto sealed = protectLocal("{\"token\":\"abc\"}");
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(sealed->substr(0, 16), std::string("ZUZIRAD-AVIDO-1\0", 16));

  auto all = items();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all.begin()->first, item(data));
  const std::string value = all.begin()->second;
  // 32 key bytes come to 44 characters of base64, padding included.
  EXPECT_EQ(value.size(), 44u);
  EXPECT_EQ(base64Decode(value).value().size(), 32u);

  EXPECT_EQ(readFile(data / ".vault-initialized"), "1\n");
  struct stat st;
  ASSERT_EQ(::stat((data / ".vault-initialized").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first seal takes three runs: a lookup that ends with 44 because there is no item, the
  // write, and a second lookup that confirms what was stored.
  auto log = calls();
  ASSERT_EQ(log.size(), 3u);
  const nlohmann::json lookup = {"find-generic-password", "-s", "zad.ivuduve.vorurode.vavadev.a1",
                                 "-a", account(data), "-w"};
  EXPECT_EQ(log[0]["argv"], lookup);
  EXPECT_EQ(log[0]["status"], 44);
  EXPECT_EQ(log[1]["argv"], nlohmann::json({"-i"}));
  // The command with the key goes in as a line of standard input, since argument lists can be seen
  // by other processes.
  EXPECT_EQ(log[1]["stdin"], "add-generic-password -a " + account(data) +
                                 " -s zad.ivuduve.vorurode.vavadev.a1 -w " + value + "\n");
  EXPECT_EQ(log[2]["argv"], lookup);

  EXPECT_EQ(unprotectLocal(*sealed).value(), "{\"token\":\"abc\"}");
  EXPECT_TRUE(protectLocal("again"));
  // After the three runs of the first seal, opening and sealing again add one lookup each. The key
  // is fetched every time and not kept in memory between calls.
  EXPECT_EQ(verbs(), (std::vector<std::string>{"find-generic-password", "-i", "find-generic-password",
                                               "find-generic-password", "find-generic-password"}));
  EXPECT_EQ(items(), all);

  // The key is never in an argument list.
  for (const auto& c : calls())
    for (const auto& a : c["argv"]) EXPECT_EQ(a.get<std::string>().find(value.substr(0, 20)), std::string::npos);
}

// A new key could not open files sealed with a lost one, so signs of earlier use stop a seal from
// making another. When several signs are present the marker is reported first, then the pairing,
// then the conversations.
TEST_F(SecurityKeychain, ALostKeyIsNeverReplaced) {
  const std::string local = "Chave local indisponível; não será substituída.";
  const std::string pairing = "Chave da associação indisponível; não será substituída.";
  const std::string chats = "Chave das conversas indisponível; não será substituída.";
  struct Case {
    std::vector<std::string> leftovers;
    std::string want;  // empty: a key is made
  };
  // In the conversations folder only a name ending in .sealed, one level down inside a subfolder,
  // counts as a sign. A .sealed file directly in private-chat-v2, other endings and an empty
  // subfolder still let a key be made.
  const Case cases[] = {
      {{".vault-initialized"}, local},
      {{"pairing.secure"}, pairing},
      {{"private-chat-v2/0a1b/peer.sealed"}, chats},
      {{"private-chat-v2/0a1b/.sealed"}, chats},
      {{".vault-initialized", "pairing.secure", "private-chat-v2/0a1b/peer.sealed"}, local},
      {{"pairing.secure", "private-chat-v2/0a1b/peer.sealed"}, pairing},
      {{"private-chat-v2/peer.sealed"}, ""},
      {{"private-chat-v2/0a1b/peer.sealed.tmp", "private-chat-v2/0a1b/sealed"}, ""},
      {{"private-chat-v2/0a1b/"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder per case means an account per case, so a key made for one cannot serve another. The
    // keychain file and the log are shared, which is why writes are counted before and after the
    // seal.
    fs::path folder = root / ("case" + std::to_string(n++));
    SCOPED_TRACE(folder.filename().string());
    fs::create_directories(folder);
    for (const auto& f : c.leftovers) {
      // A name ending in a slash asks for an empty directory and not for a file.
      if (f.ends_with('/'))
        fs::create_directories(folder / f);
      else
        writeFile(folder / f, "x");
    }
    setLocalDataFolder(folder);
    size_t addsBefore = 0;
    for (const auto& v : verbs()) addsBefore += v == "-i";
    auto sealed = protectLocal("p");
    size_t adds = 0;
    for (const auto& v : verbs()) adds += v == "-i";
    if (c.want.empty()) {
      EXPECT_TRUE(sealed) << sealed.error().message;
      EXPECT_EQ(items().count(item(folder)), 1u);
      continue;
    }
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message, c.want);
    EXPECT_EQ(items().count(item(folder)), 0u);
    EXPECT_EQ(adds, addsBefore);
    // A refusal must not leave a marker behind: it is there afterwards only if the case put it
    // there.
    EXPECT_EQ(fs::exists(folder / ".vault-initialized"),
              std::find(c.leftovers.begin(), c.leftovers.end(), ".vault-initialized") != c.leftovers.end());
  }
}

TEST_F(SecurityKeychain, MarkerAsADanglingLinkStillCounts) {
  // A check that follows links would report this marker as absent, because its target does not
  // exist, and a new key would be made.
  fs::create_symlink(root / "nowhere", data / ".vault-initialized");
  EXPECT_EQ(protectLocal("p").error().message, "Chave local indisponível; não será substituída.");
  EXPECT_TRUE(items().empty());
}

TEST_F(SecurityKeychain, OpeningNeverCreatesOrMarks) {
  // The magic is right and 40 bytes are more than the 28 required, so opening gets as far as
  // asking for the key. The content does not matter, since no key is found.
  const std::string someFile = std::string("ZUZIRAD-AVIDO-1\0", 16) + std::string(40, 'x');
  EXPECT_EQ(unprotectLocal(someFile).error().message, unavailable);
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(verbs(), std::vector<std::string>{"find-generic-password"});
  EXPECT_FALSE(fs::exists(data / ".vault-initialized"));

  auto sealed = protectLocal("p").value();
  // The key is still in the keychain, so opening works without the marker and must not write it
  // again. That is left to sealing.
  fs::remove(data / ".vault-initialized");
  EXPECT_EQ(unprotectLocal(sealed).value(), "p");
  EXPECT_FALSE(fs::exists(data / ".vault-initialized"));

  // After the item is lost, openings keep failing the same way and make nothing.
  forget(data);
  EXPECT_EQ(unprotectLocal(sealed).error().message, unavailable);
  EXPECT_TRUE(items().empty());
}

TEST_F(SecurityKeychain, AStoredValueThatIsNotAKey) {
  const std::string key32 = base64Encode(std::string(32, 'k'));
  // 31, 32 and 33 bytes all encode to 44 characters, so the length of the text does not settle it
  // and the decoded size has to be checked. The last two values come to 43 characters once
  // trimmed.
  for (std::string value : {std::string("not base64!"), base64Encode(std::string(31, 'k')),
                            base64Encode(std::string(33, 'k')), key32.substr(0, 43), " " + key32.substr(1)}) {
    SCOPED_TRACE(value);
    setItem(data, value);
    EXPECT_EQ(protectLocal("p").error().message, "Chave do cofre inválida");
    EXPECT_EQ(unprotectLocal(std::string("ZUZIRAD-AVIDO-1\0", 16) + std::string(40, 'x')).error().message,
              "Chave do cofre inválida");
    // The unusable value stays as it was. Overwriting it would destroy whatever the item held.
    EXPECT_EQ(items().at(item(data)), value);
    EXPECT_FALSE(fs::exists(data / ".vault-initialized"));
  }
  // Surrounding white space is the command's, not the key's.
  setItem(data, "  " + key32 + " ");
  auto sealed = protectLocal("p");
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(unprotectLocal(*sealed).value(), "p");
}

TEST_F(SecurityKeychain, KeychainFailures) {
  struct Case {
    const char* fault;
    bool withItem;
    bool seal;
    std::string want;
  };
  // Sealing makes a key only after a lookup that ends with 44, the status for no item. Other
  // failures leave open whether a key exists, so nothing is created. In the "add-alter" case it is
  // the lookup after the write that does not confirm the key.
  const Case cases[] = {
      {"find-status=51", false, true, unavailable},
      {"find-status=51", true, false, unavailable},
      {"find-status=1", false, true, unavailable},
      {"find-empty", false, true, unavailable},
      {"find-empty", true, false, unavailable},
      {"add-status=1", false, true, "Não foi possível guardar a chave no cofre do sistema."},
      {"add-alter", false, true, "Não foi possível confirmar a chave no cofre."},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path folder = root / ("case" + std::to_string(n++));
    SCOPED_TRACE(std::string(c.fault) + " " + folder.filename().string());
    fs::create_directories(folder);
    setLocalDataFolder(folder);
    // The item is planted before the fault is switched on, and the fault is switched off right
    // after the one call it is meant for.
    if (c.withItem) setItem(folder, base64Encode(std::string(32, 'k')));
    ::setenv("FAKE_SECURITY_FAULT", c.fault, 1);
    auto r = c.seal ? protectLocal("p") : unprotectLocal(std::string("ZUZIRAD-AVIDO-1\0", 16) + std::string(40, 'x'));
    ::unsetenv("FAKE_SECURITY_FAULT");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    // A marker without a stored key would block later attempts, because sealing then refuses to
    // make a new one.
    EXPECT_FALSE(fs::exists(folder / ".vault-initialized"));
  }
}

TEST_F(SecurityKeychain, TwoDataFoldersTwoAccounts) {
  fs::path other = root / "other";
  fs::create_directories(other);
  auto inData = protectLocal("primeira").value();
  setLocalDataFolder(other);
  auto inOther = protectLocal("segunda").value();

  auto all = items();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(account(data), account(other));
  EXPECT_NE(all.at(item(data)), all.at(item(other)));
  EXPECT_EQ(unprotectLocal(inOther).value(), "segunda");
  // The other folder has a key too, so the lookup succeeds and the failure comes from
  // authentication, not from a missing key.
  EXPECT_EQ(unprotectLocal(inData).error().message, authFailure);
  setLocalDataFolder(data);
  EXPECT_EQ(unprotectLocal(inData).value(), "primeira");
}

TEST_F(SecurityKeychain, FirstSealsAtOnceMakeOneKey) {
  std::vector<std::thread> threads;
  // The slots start as errors, so a thread that stored nothing would fail the checks below. Each
  // thread writes only its own slot and the vector is not resized, so no lock is needed until the
  // joins.
  std::vector<Result<std::string>> sealed(4, err(""));
  for (size_t i = 0; i < sealed.size(); ++i)
    threads.emplace_back([&, i] { sealed[i] = protectLocal("p" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  size_t adds = 0;
  for (const auto& v : verbs()) adds += v == "-i";
  // If looking up and creating were not one step for all threads, two could both find nothing and
  // write different keys. The text sealed with the key that was overwritten would then not open.
  EXPECT_EQ(adds, 1u);
  EXPECT_EQ(items().size(), 1u);
  for (size_t i = 0; i < sealed.size(); ++i) {
    ASSERT_TRUE(sealed[i]) << sealed[i].error().message;
    EXPECT_EQ(unprotectLocal(*sealed[i]).value(), "p" + std::to_string(i));
  }
}

TEST_F(SecurityKeychain, NoDataFolderNoKey) {
  // The account is derived from the folder, so without one there is nothing to look up. The error
  // has to come before the security program is run at all, as the empty log shows.
  setLocalDataFolder({});
  EXPECT_EQ(protectLocal("p").error().message, "Cofre local não inicializado");
  EXPECT_EQ(systemLocalKey(false).error().message, "Cofre local não inicializado");
  EXPECT_TRUE(calls().empty());
}

#endif

}  // namespace
