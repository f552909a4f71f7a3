// The local key and the sealed local file format (ZUZIRAD-AVIDO-1).
//
// One 32-byte key per data folder lives in the system keychain (macOS:
// /usr/bin/security; elsewhere the Secret Service through secret-tool). It is
// fetched afresh for every seal and every opening, never kept in memory beyond
// building the cipher, and never passed in an argument list, a log or a file.
// A marker file in the data folder keeps a lost key from being silently
// replaced while anything sealed under it may still exist.
//
// A sealed file: the 16-byte magic "ZUZIRAD-AVIDO-1\0", a 12-byte nonce, the
// AES-256-GCM ciphertext of the payload and the 16-byte tag; the magic is the
// associated data, so a file is 44 bytes longer than its payload.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/error.h"
#include "secrets/aes_gcm.h"
#include "sources/context.h"

inline constexpr std::string_view localMagic{"ZUZIRAD-AVIDO-1\0", 16};
inline constexpr std::string_view kKeychainService = "zad.ivuduve.vorurode.vavadev.a1";

// What keyringCommand saw of one run of a program.
struct CommandResult {
  std::string out;                // standard output, white space trimmed at both ends
  std::string errOut;             // standard error, trimmed the same way
  std::optional<int> exitStatus;  // when the program ran and exited by itself
  std::optional<Error> failure;   // none exactly when it exited with status 0

  bool ok() const { return !failure; }
};

// Runs program (a path, no shell, no PATH search) with args, feeding input on
// its standard input and then closing it. The program is killed when ctx ends;
// that is a failure without an exit status. Returns once the program is gone.
CommandResult keyringCommand(const Context& ctx, std::string_view input, const std::string& program,
                             const std::vector<std::string>& args);

// 32 key bytes that wipe themselves when they go, in every copy.
struct LocalKey {
  std::array<unsigned char, 32> bytes{};

  LocalKey() = default;
  LocalKey(const LocalKey&) = default;
  LocalKey& operator=(const LocalKey&) = default;
  ~LocalKey();
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
  void wipe();
};

// The data folder whose key is meant (absolute; set once at start). Until it
// is set every key request fails with "Cofre local não inicializado".
void setLocalDataFolder(const std::filesystem::path& absolute);

// The key of the data folder, from the keychain, under one process-wide lock
// and one 25-second deadline for all commands of the call. With create set, a
// missing item is made (unless a marker, pairing.secure or a sealed
// conversation says a key existed) and confirmed, and the marker
// .vault-initialized is written; without it nothing is ever created or written.
Result<LocalKey> systemLocalKey(bool create);

// Where vaultCipher gets its key: systemLocalKey unless replaced; an empty
// function puts systemLocalKey back. Tests replace it; the program never does.
using LocalKeySource = std::function<Result<LocalKey>(bool create)>;
void setLocalKeySource(LocalKeySource source);

// The cipher under the local key; the key's bytes are wiped whether or not
// the cipher could be built. The source's error is returned unchanged.
Result<AesGcm> vaultCipher(bool create);

// Seals payload into the sealed file format; may create the key.
Result<std::string> protectLocal(std::string_view payload);

// Opens a sealed file; never creates a key. "Formato de cofre inválido" when
// the magic is missing, "Registo de cofre inválido" when fewer than 28 bytes
// follow it, the cipher's error when the file was changed or made elsewhere.
Result<std::string> unprotectLocal(std::string_view sealed);
