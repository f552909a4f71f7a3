// The private vault: the small JSON values of the private conversations (the
// endpoint key, the peers' pinned keys, the history), one sealed file per item
// (protectLocal), in a folder of its own for each scope: an account and a
// device, "<identity>:<device id>". The folder is private-chat-v2/<SHA-256 of
// the scope, lower-case hex> in the data folder, so the scope text never
// becomes a path. An item key is ^[a-z0-9_-]{1,120}$ and names the file
// "<key>.sealed" in that folder and nothing else.
//
// No lock of its own: the caller serialises requests (the pairing manager's
// mu, held while the pairing it names is checked and the files are used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/error.h"
#include "library/json_fields.h"

inline constexpr std::string_view kVaultFolder = "private-chat-v2";
inline constexpr size_t kVaultValueLimit = 32768;  // bytes of JSON in one item
inline constexpr size_t kVaultFileLimit = 40960;   // bytes of a stored file read at most
inline constexpr std::string_view kVaultRequestInvalid = "request_invalid";
inline constexpr std::string_view kVaultRecordInvalid = "registo privado inválido";

bool validItemKey(std::string_view key);
// "<identity>:<device id>".
std::string vaultScope(int64_t identity, std::string_view deviceId);
// Whether raw is exactly one JSON value of at most kVaultValueLimit bytes.
bool validVaultValue(std::string_view raw);

struct VaultItem {
  std::string key;
  std::string value;  // compact JSON text
};
void fields(Is<VaultItem> auto& i, auto&& m) {
  m("key", i.key);
  m("value", i.value, rawJson);
}

class PrivateVault {
 public:
  // The scope's folder, made with mode 0700 together with any missing parent;
  // folders that exist keep their mode.
  static Result<PrivateVault> open(const std::filesystem::path& dataDir, std::string_view scope);
  const std::filesystem::path& folder() const { return dir; }

  // The stored value as compact JSON; nullopt when the item does not exist.
  // A file over kVaultFileLimit bytes, or one that opens to anything but
  // JSON, is kVaultRecordInvalid; the opening's own errors come unchanged.
  Result<std::optional<std::string>> get(std::string_view key) const;
  // Seals value (validVaultValue) and renames it into place from a ".vault-"
  // temporary in the same folder; on any failure the earlier value stays.
  Result<> put(std::string_view key, std::string_view value) const;
  // The items whose keys begin with prefix, in file-name order. Entries that
  // are not items (not a regular file, no ".sealed", not an item key) are
  // passed over; an item that cannot be read fails the whole list.
  Result<std::vector<VaultItem>> list(std::string_view prefix) const;
  // An absent item is no error.
  Result<> remove(std::string_view key) const;

 private:
  explicit PrivateVault(std::filesystem::path dir) : dir(std::move(dir)) {}
  Result<std::filesystem::path> item(std::string_view key) const;
  std::filesystem::path dir;
};
