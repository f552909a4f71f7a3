// libFuzzer target: the private vault, through the route and through its
// files, under a fixed local key. Each input starts with no vault folder at
// all. The first byte chooses what the rest is:
//   0: a whole /api/private-vault body, as the page would post it.
//   1: op, key and value separated by 0xff bytes, posted under the current
//      scope, so that most inputs get past the pairing check; the value goes
//      in as raw text.
//   2: the bytes of a stored item file, read back by get and list.
//   3: the opened text of an item, sealed under the fixed key, read back.
// Throughout: no crash; a reply is JSON of the expected shape; a request
// that is refused for its scope or key, or that does not decode, leaves no
// folder behind; a put that succeeds reads back the same compact value by
// get and by list; a file reads the same by get and by list, and reads at
// all only when it opens under the key to one JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "library/files.h"
#include "library/store.h"
#include "pairing/pair_manager.h"
#include "secrets/private_vault.h"
#include "secrets/protect.h"
#include "server/gate.h"
#include "server/recorder.h"
#include "shell/app.h"
#include "sources/fetcher.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kIdentity = 4821;
constexpr std::string_view kDevice = "desk-1";
constexpr std::string_view kScope = "4821:desk-1";
// The route's own body limit: a value of the most a put takes, and room for the rest.
constexpr size_t kBodyLimit = 34816;

// What the page posts, read the way the route reads it.
struct Posted {
  std::string op;
  std::string scope;
  std::string key;
  std::string value;
};
void fields(Is<Posted> auto& r, auto&& m) {
  m("op", r.op);
  m("scope", r.scope);
  m("key", r.key);
  m("value", r.value, rawJson);
}

struct ValueReply {
  std::string value;
};
void fields(Is<ValueReply> auto& r, auto&& m) { m("value", r.value, rawJson); }

struct RowsReply {
  std::vector<VaultItem> rows;
};
void fields(Is<RowsReply> auto& r, auto&& m) { m("rows", r.rows); }

struct ErrorReply {
  std::string error;
};
void fields(Is<ErrorReply> auto& r, auto&& m) { m("error", r.error); }

struct World {
  fs::path dir;
  std::shared_ptr<App> app;
};

// tmpfs where there is one: most inputs write a file.
World& world() {
  static World* w = [] {
    auto* out = new World;
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/vault-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    out->dir = tmpl;
    setLocalKeySource([](bool) -> Result<LocalKey> {
      LocalKey k;
      k.bytes.fill(0x42);
      return k;
    });
    auto s = loadStore(out->dir);
    FUZZ_CHECK(s.has_value());
    out->app = newApp(std::move(*s), newFetcher(), "127.0.0.1:1");
    out->app->pair->creds = Credentials{"bearer", "", kIdentity, "marta", std::string(kDevice)};
    std::atexit([] { std::error_code ec; fs::remove_all(world().dir, ec); });
    return out;
  }();
  return *w;
}

fs::path vaultRoot() { return world().dir / kVaultFolder; }

void clearVault() {
  std::error_code ec;
  fs::remove_all(vaultRoot(), ec);
  FUZZ_CHECK(!ec);
}

Recorder::Reply post(std::string_view body) {
  return Recorder::serve([](Request& q, ResponseWriter& w) { world().app->api(q, w); }, "POST", "/api/private-vault",
                         body);
}

std::string errorOf(const Recorder::Reply& r) {
  ErrorReply e;
  FUZZ_CHECK(decodeJson(r.body, e).has_value());
  FUZZ_CHECK(!e.error.empty());
  return e.error;
}

// A JSON string of arbitrary bytes, each byte outside printable ASCII as
// \u00XX, so that the reader sees exactly those code points.
std::string quoted(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string getValue(std::string_view key) {
  auto r = post(R"({"op":"get","scope":")" + std::string(kScope) + R"(","key":)" + quoted(key) + "}");
  FUZZ_CHECK(r.status == 200);
  ValueReply v;
  FUZZ_CHECK(decodeJson(r.body, v).has_value());
  return v.value;
}

// Every outcome of one posted body against what the body asked for.
void posted(std::string_view body) {
  clearVault();
  auto r = post(body);
  Posted in;
  bool decoded = body.size() <= kBodyLimit && decodeFirstJson(body, in).has_value();
  bool current = decoded && in.scope == kScope;
  bool goodKey = decoded && validItemKey(in.key);

  if (!current || !goodKey) {
    if (!decoded) FUZZ_CHECK(r.status == 400 && errorOf(r) == "pedido inválido");
    if (decoded && !current) FUZZ_CHECK(r.status == 403 && errorOf(r) == "session_expired");
    if (current && !goodKey) FUZZ_CHECK(r.status == 400 && errorOf(r) == kVaultRequestInvalid);
    FUZZ_CHECK(!fs::exists(vaultRoot()));
    return;
  }
  // Every other request names the current scope with a good key.
  FUZZ_CHECK(fs::is_directory(vaultRoot()));
  if (in.op == "get") {
    FUZZ_CHECK(r.status == 200);
    ValueReply v;
    FUZZ_CHECK(decodeJson(r.body, v).has_value() && v.value == "null");
  } else if (in.op == "list") {
    FUZZ_CHECK(r.status == 200);
    RowsReply rows;
    FUZZ_CHECK(decodeJson(r.body, rows).has_value() && rows.rows.empty());
  } else if (in.op == "delete") {
    FUZZ_CHECK(r.status == 200);
  } else if (in.op == "put") {
    if (!validVaultValue(in.value)) {
      FUZZ_CHECK(r.status == 400 && errorOf(r) == kVaultRequestInvalid);
      FUZZ_CHECK(getValue(in.key) == "null");
      return;
    }
    FUZZ_CHECK(r.status == 200);
    FUZZ_CHECK(getValue(in.key) == in.value);
    auto listed = post(R"({"op":"list","scope":")" + std::string(kScope) + R"(","key":")" + in.key + "\"}");
    FUZZ_CHECK(listed.status == 200);
    RowsReply rows;
    FUZZ_CHECK(decodeJson(listed.body, rows).has_value());
    FUZZ_CHECK(rows.rows.size() == 1 && rows.rows[0].key == in.key && rows.rows[0].value == in.value);
    auto gone = post(R"({"op":"delete","scope":")" + std::string(kScope) + R"(","key":")" + in.key + "\"}");
    FUZZ_CHECK(gone.status == 200);
    FUZZ_CHECK(getValue(in.key) == "null");
  } else {
    FUZZ_CHECK(r.status == 400 && errorOf(r) == kVaultRequestInvalid);
  }
}

// op 0xff key 0xff value, under the current scope.
void parts(std::string_view rest) {
  std::string_view split[3];
  size_t n = 0;
  while (n < 2) {
    size_t at = rest.find('\xff');
    if (at == std::string_view::npos) break;
    split[n++] = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  split[n] = rest;
  std::string body = R"({"scope":")" + std::string(kScope) + R"(","op":)" + quoted(split[0]) + ",\"key\":" +
                     quoted(split[1]);
  if (!split[2].empty()) body += ",\"value\":" + std::string(split[2]);
  posted(body + "}");
}

// The file as get and list read it, against what it opens to.
void readBack(std::string_view file) {
  clearVault();
  auto vault = PrivateVault::open(world().dir, kScope);
  FUZZ_CHECK(vault.has_value());
  FUZZ_CHECK(writeFileAtomically(vault->folder() / "msg-1-0001.sealed", ".vault-", file).has_value());

  // A value over the put limit still reads when the file fits.
  std::optional<std::string> want;
  if (file.size() <= kVaultFileLimit) {
    if (auto opened = unprotectLocal(file); opened) {
      JsonReader reader(*opened);
      std::string compact;
      if (reader.captureValue(compact) && reader.finish()) want = compact;
    }
  }

  auto got = vault->get("msg-1-0001");
  auto listed = vault->list("msg-");
  FUZZ_CHECK(got.has_value() == want.has_value());
  FUZZ_CHECK(listed.has_value() == want.has_value());
  if (want) {
    FUZZ_CHECK(*got && **got == *want);
    FUZZ_CHECK(listed->size() == 1 && (*listed)[0].key == "msg-1-0001" && (*listed)[0].value == *want);
    FUZZ_CHECK(getValue("msg-1-0001") == *want);
  } else {
    FUZZ_CHECK(!got.error().message.empty());
    FUZZ_CHECK(got.error().message == listed.error().message);
    if (file.size() > kVaultFileLimit) FUZZ_CHECK(got.error().message == kVaultRecordInvalid);
    auto r = post(R"({"op":"get","scope":")" + std::string(kScope) + R"(","key":"msg-1-0001"})");
    FUZZ_CHECK(r.status == 500 && errorOf(r) == got.error().message);
  }
  // A file the list does not count as an item changes nothing of it.
  FUZZ_CHECK(writeFileAtomically(vault->folder() / "msg-1-0002.open", ".vault-", file).has_value());
  auto again = vault->list("msg-");
  FUZZ_CHECK(again.has_value() == want.has_value());
  if (want) FUZZ_CHECK(again->size() == 1);
}

void sealedText(std::string_view plain) {
  auto sealed = protectLocal(plain);
  FUZZ_CHECK(sealed.has_value());
  FUZZ_CHECK(unprotectLocal(*sealed).value_or("") == plain);
  readBack(*sealed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  world();  // the fixed key source, before the first seal
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: posted(rest); break;
    case 1: parts(rest); break;
    case 2: readBack(rest); break;
    default: sealedText(rest); break;
  }
  return 0;
}
