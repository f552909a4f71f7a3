// The sync engine of the paired account. It keeps this computer's listening
// state in step with the user's other devices through the pairing service,
// which sees only row keys, revisions and sealed texts.
//
// The journal of each account lives in listening-<identity>.json: cursors, the
// newest revision of each listening row taken into account (seen), and the
// outbox of listening changes not yet accepted (pending). It is written only
// under mu, through a temporary file and a rename.
//
// mu is the outermost lock of the program: the routes that change listening
// state hold it across their store change and the listening change they
// record, so an exchange never builds its request between the two. Inside it
// come the pairing manager's mutex (only to copy the credentials) and the
// store's. An exchange releases mu during its service call; busy keeps two
// exchanges from overlapping and epoch tells it that its reply went stale.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/error.h"
#include "library/json_fields.h"
#include "library/store.h"
#include "pairing/pair.h"
#include "sources/context.h"

class PairManager;

// The plaintext of a listening row.
struct ListenEvent {
  Podcast podcast;
  Episode episode;
  double position = 0;
  double duration = 0;
  bool completed = false;
  bool reset = false;      // brings the episode back (unheard, replayed, taken up again); omitted when false
  bool dismissed = false;  // omitted when false
};
void fields(Is<ListenEvent> auto& e, auto&& m) {
  m("podcast", e.podcast);
  m("episode", e.episode);
  m("position", e.position);
  m("duration", e.duration);
  m("completed", e.completed);
  m("reset", e.reset, omitEmpty);
  m("dismissed", e.dismissed, omitEmpty);
}

// A listening change waiting in the outbox.
struct OutboxEvent {
  ListenEvent event;
  int64_t base = 0;   // the row revision this change replaces; 0 for a row the service never had
  int64_t nonce = 0;  // the journal's sequence when last recorded
};
void fields(Is<OutboxEvent> auto& o, auto&& m) {
  m("event", o.event);
  m("base", o.base);
  m("nonce", o.nonce);
}

// The last agreed content of a catalogue row.
struct CatalogKnown {
  int64_t revision = 0;
  CatalogEvent event;
};
void fields(Is<CatalogKnown> auto& c, auto&& m) {
  m("revision", c.revision);
  m("event", c.event);
}

// listening-<identity>.json, compact, members in this order.
struct ListenJournal {
  int64_t catalogCursor = 0;
  std::optional<std::map<std::string, CatalogKnown>> catalogKnown;
  int64_t cursor = 0;  // highest listening revision received; sent as `after`
  int64_t downloadCursor = 0;
  std::optional<std::map<std::string, bool>> downloadKnown;
  int64_t sequence = 0;                                       // the last nonce given out
  std::optional<std::map<std::string, int64_t>> seen;         // present once loaded
  std::optional<std::map<std::string, OutboxEvent>> pending;  // present once loaded
};
void fields(Is<ListenJournal> auto& j, auto&& m) {
  m("catalogCursor", j.catalogCursor);
  m("catalogKnown", j.catalogKnown);
  m("cursor", j.cursor);
  m("downloadCursor", j.downloadCursor);
  m("downloadKnown", j.downloadKnown);
  m("sequence", j.sequence);
  m("seen", j.seen);
  m("pending", j.pending);
}

// A row as this computer sends it.
struct ProgressChange {
  std::string key;
  int64_t base = 0;
  std::string ciphertext;
};
void fields(Is<ProgressChange> auto& c, auto&& m) {
  m("key", c.key);
  m("base", c.base);
  m("ciphertext", c.ciphertext);
}

// The pairing credentials as the engine uses them. key holds the 32 library
// key bytes exactly when the credentials are usable (a token, an identity
// above 0, a key that decodes to 32 bytes); otherwise everything is empty.
struct SyncCredentials {
  std::string token;
  std::string libraryKey;  // standard base64
  int64_t identity = 0;
  std::string username;
  std::string deviceId;
  std::optional<std::string> key;
  bool usable() const { return key.has_value(); }
};

inline constexpr std::size_t kListenEventLimit = 11900;
inline constexpr std::size_t kExchangeChanges = 8;
inline constexpr std::string_view kRemoteInvalid = "estado remoto inválido";
inline constexpr std::string_view kEventTooLarge = "metadados de episódio demasiado grandes";

// The listening row key of an episode: lower-case hex HMAC-SHA256 under the
// library key of "brivane-progress-id-v1:" and the audio address. Empty only
// when the cryptography fails.
std::string listenKey(std::string_view libraryKey, std::string_view url);
// The associated data of a listening row.
std::string listenLabel(int64_t identity, std::string_view rowKey);
// A valid entry, and position and duration within 0 to 604800 s (not NaN).
bool validListen(const ListenEvent& event);

class ProgressManager {
 public:
  // (context, op, bearer token, JSON body) -> the service's reply; pairRPC in
  // the program, anything else in a test.
  using Rpc = std::function<Result<PairResponse>(const Context&, std::string_view, std::string_view,
                                                 const std::string&)>;

  ProgressManager(Store& store, PairManager& pair, Rpc rpc);

  std::mutex mu;
  Store& store;
  PairManager& pair;
  ListenJournal journal;
  int64_t identity = 0;  // whose journal is loaded; 0 before the first use
  bool busy = false;     // an exchange is between its request and its reply
  int64_t epoch = 0;     // advanced by resetCursor
  std::string active;    // key of the episode playing now
  Rpc rpc;

  // Every operation below but credentials, resetCursor and exchange expects
  // the caller to hold mu.

  // Copies the credentials under the pairing manager's lock.
  SyncCredentials credentials() const;
  // Loads the account's journal unless it is the loaded one. A file that is
  // missing, not a journal, without seen or pending, or with a negative
  // cursor gives an empty journal (the file stays until the next persist).
  void activate(int64_t identity);
  std::filesystem::path path() const;
  Result<> persist();
  // Turns the entry's current state into a pending outgoing change (nothing
  // when unpaired, when there is no such entry or when its data is not a
  // valid event). A change within 0.5 s of the pending one with the same
  // flags records nothing; a re-recorded change keeps the pending base and
  // reset. "metadados de episódio demasiado grandes" above 11900 bytes.
  Result<> recordLocked(std::string_view entryKey, bool reset);
  // After a whole library was received: the next exchanges fetch every
  // listening row again, the outbox is applied over the new library, and an
  // exchange in flight drops its reply. Takes mu.
  void resetCursor();
  // Applies a received event to the library in one change: a dismissal wins,
  // a dismissal made here survives an ordinary change, the episode playing
  // here keeps its position unless finished elsewhere, and an ordinary change
  // never takes a finished mark away. Then removes or cleans up the audio.
  Result<> apply(std::string_view activeKey, const ListenEvent& event);

  // One sync exchange; takes mu itself. Gives the summary: the twelve members
  // after a completed exchange, or {"status":"busy"} / {"status":"unpaired"}.
  // Fails when the service call fails, a listening row is bad ("estado
  // remoto inválido" or the opening error) or the journal cannot be written.
  Result<nlohmann::ordered_json> exchange(const Context& ctx, std::string_view activeKey);

  // The catalogue, shared-download and preference parts of an exchange.
  struct CatalogOutgoing {
    std::vector<ProgressChange> changes;
    std::map<std::string, CatalogEvent> sent;
  };
  struct CatalogIncoming {
    bool changed = false;
    bool more = false;
  };
  struct PreferencesOutgoing {
    std::vector<ProgressChange> changes;
    std::map<std::string, int64_t> sent;
  };
  struct PreferencesIncoming {
    bool changed = false;
    bool pending = false;
  };
  CatalogOutgoing prepareCatalog(int64_t identity, std::string_view key, const State& prepared);
  Result<CatalogIncoming> receiveCatalog(int64_t identity, std::string_view key,
                                         const std::map<std::string, CatalogEvent>& sent,
                                         const std::optional<CatalogResponse>& reply, const State& prepared);
  Result<std::vector<ProgressChange>> prepareDownloads(int64_t identity, std::string_view key);
  Result<bool> receiveDownloads(int64_t identity, std::string_view key, const std::optional<DownloadResponse>& reply);
  Result<PreferencesOutgoing> preparePreferences(Store& store, int64_t identity, std::string_view key);
  Result<PreferencesIncoming> receivePreferences(Store& store, int64_t identity, std::string_view key,
                                                 const std::map<std::string, int64_t>& sent,
                                                 const std::optional<PreferenceResponse>& reply);

 private:
  struct Merge;
  Result<> mergeRows(Merge& merge, const SyncCredentials& creds, const std::vector<ProgressRow>& conflicts,
                     const std::vector<ProgressRow>& rows);
  Result<> applyAll(std::string_view activeKey, const std::vector<ListenEvent>& events);
};
