// The library changes that manage the shared-download flags.
#pragma once

#include <string_view>

#include "library/store.h"

// Sets or clears downloadDismissed of the entry under key; no entry is no error.
Result<> dismissDownload(Store& store, std::string_view key, bool on);
// Forgets the account the shared-download flags belong to, and every flag.
Result<> clearSharedDownloads(Store& store);
