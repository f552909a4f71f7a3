// Whole-file reads and writes of the data folder. A write goes to a temporary
// file beside the target and is renamed over it, so the target always holds
// either the old or the new bytes; a crash leaves at most a stray temporary.
// Errors carry the system's text only (systemError); callers add their own
// words in front.
#pragma once

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "library/error.h"

// Writes bytes to target: a new file named tempPrefix + random hex + ".tmp" in
// target's folder (mode 0600), written in full, flushed to stable storage,
// closed and renamed over target. On every failure the temporary is removed
// and target is left as it was.
Result<> writeFileAtomically(const std::filesystem::path& target, std::string_view tempPrefix, std::string_view bytes);

// The whole content of path; nullopt when it does not exist. Any other
// failure (a folder, no permission) is an error. With a limit, at most limit + 1
// bytes are read, so that an oversized file is seen as such without being read whole.
Result<std::optional<std::string>> readFileIfAny(const std::filesystem::path& path,
                                                 size_t limit = std::numeric_limits<size_t>::max() - 1);

// Creates path and its missing parents, each new folder with mode 0700;
// folders that exist stay as they are. Fails when path is not a folder at the
// end. The error names the folder that failed: "<folder>: <system text>".
Result<> makePrivateFolders(const std::filesystem::path& path);
