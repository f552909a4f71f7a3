/*
 * Stores small JSON values as separately sealed files and reads them back. open() turns the scope
 * into a folder through its digest; get(), put() and remove() then reach a file through item(),
 * which refuses a bad key before building a path, while list() walks the folder and applies the
 * same key rule to the names it finds. get() and list() share readItem(), so both unseal and
 * recheck a value the same way. No values are cached between calls.
 */
#include "secrets/private_vault.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "library/crypto.h"
#include "library/files.h"
#include "library/json_codec.h"
#include "secrets/protect.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kItemSuffix = ".sealed";

// The value as compact JSON when text is one JSON value and nothing more.
std::optional<std::string> compactJson(std::string_view text) {
  JsonReader r(text);
  std::string out;
  if (!r.captureValue(out) || !r.finish()) return std::nullopt;
  return out;
}

Result<std::optional<std::string>> readItem(const fs::path& file) {
  auto sealed = readFileIfAny(file, kVaultFileLimit);
  // Both a read error and an absent file leave here, the absent one as a success holding nullopt.
  if (!sealed || !*sealed) return sealed;
  if ((*sealed)->size() > kVaultFileLimit) return err(std::string(kVaultRecordInvalid));
  auto opened = unprotectLocal(**sealed);
  if (!opened) return std::unexpected(opened.error());
  // put() seals the text as given, so it is made compact here, on reading.
  auto value = compactJson(*opened);
  if (!value) return err(std::string(kVaultRecordInvalid));
  return value;
}

}  // namespace

// With no dot or slash allowed, a key cannot name a parent or another folder. The longest file
// name is 120 + 7 = 127 characters.
bool validItemKey(std::string_view key) {
  if (key.empty() || key.size() > 120) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// Identity 7 and device ab give 7:ab. The number holds no colon, so different pairs give different
// texts.
std::string vaultScope(int64_t identity, std::string_view deviceId) {
  return std::to_string(identity) + ":" + std::string(deviceId);
}

bool validVaultValue(std::string_view raw) {
  return !raw.empty() && raw.size() <= kVaultValueLimit && compactJson(raw).has_value();
}

Result<PrivateVault> PrivateVault::open(const fs::path& dataDir, std::string_view scope) {
  std::string digest = sha256(scope);
  // An empty digest would name the folder of every scope.
  if (digest.size() != 32) return err("SHA-256 indisponível");
  fs::path dir = dataDir / kVaultFolder / hexLower(digest);
  if (auto made = makePrivateFolders(dir); !made) return std::unexpected(made.error());
  return PrivateVault(std::move(dir));
}

Result<fs::path> PrivateVault::item(std::string_view key) const {
  if (!validItemKey(key)) return err(std::string(kVaultRequestInvalid));
  return dir / (std::string(key) + std::string(kItemSuffix));
}

Result<std::optional<std::string>> PrivateVault::get(std::string_view key) const {
  auto file = item(key);
  if (!file) return std::unexpected(file.error());
  return readItem(*file);
}

Result<> PrivateVault::put(std::string_view key, std::string_view value) const {
  auto file = item(key);
  if (!file) return std::unexpected(file.error());
  if (!validVaultValue(value)) return err(std::string(kVaultRequestInvalid));
  // The largest value, 32768 bytes, becomes a file of 32812 and so stays within kVaultFileLimit
  // when read back.
  auto sealed = protectLocal(value);
  if (!sealed) return std::unexpected(sealed.error());
  return writeFileAtomically(*file, ".vault-", *sealed);
}

Result<std::vector<VaultItem>> PrivateVault::list(std::string_view prefix) const {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  // A failure to open the folder or to advance ends the loop with ec set and is reported after it,
  // rather than passing for a short list.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Not followed: a link is not an item, whatever it points at.
    std::error_code typeError;
    // An entry whose type cannot be read is not regular either, so it is skipped without
    // disturbing ec.
    if (it->symlink_status(typeError).type() != fs::file_type::regular) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return err(dir.string() + ": " + systemError(ec.value()));
  // The order covers the whole name, suffix included: a-b.sealed comes before a.sealed, because
  // the hyphen sorts before the dot.
  std::sort(names.begin(), names.end());

  std::vector<VaultItem> rows;
  for (std::string_view name : names) {
    if (!name.ends_with(kItemSuffix)) continue;
    std::string_view key = name.substr(0, name.size() - kItemSuffix.size());
    if (!validItemKey(key) || !key.starts_with(prefix)) continue;
    auto value = readItem(dir / name);
    if (!value) return std::unexpected(value.error());
    // Listed a moment ago: only something outside the program took it away.
    if (!*value) return err(systemError(ENOENT));
    rows.push_back(VaultItem{std::string(key), std::move(**value)});
  }
  return rows;
}

Result<> PrivateVault::remove(std::string_view key) const {
  auto file = item(key);
  if (!file) return std::unexpected(file.error());
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) return err(systemError(errno));
  return {};
}
