/*
 * Passes pairing, recovery and sync requests from the page to the pair manager and returns its
 * answer as JSON. Handlers with a body decode it first; a body that fails gets 400, while an error
 * from the manager gets 502. Leaving an account and receiving a library also need local follow-up,
 * done only once the manager has succeeded.
 */
#include "pairing/pair_manager.h"
#include "server/routes.h"
#include "shell/app.h"
#include "sync/download_sync.h"

namespace {

struct PairStartRequest {
  bool temporary = false;
};
// A body without the member asks for a pairing that is not temporary, as the field starts false.
void fields(Is<PairStartRequest> auto& r, auto&& m) { m("temporary", r.temporary); }

struct RecoveryRequest {
  std::string action;
  std::string fingerprint;
};
void fields(Is<RecoveryRequest> auto& r, auto&& m) {
  m("action", r.action);
  m("fingerprint", r.fingerprint);
}

struct SyncRequest {
  std::string direction;
  int64_t revision = 0;
};
void fields(Is<SyncRequest> auto& r, auto&& m) {
  m("direction", r.direction);
  m("revision", r.revision);
}

}  // namespace

void pairStartRoute(App& app, Request& r, ResponseWriter& w) {
  PairStartRequest in;
  if (auto d = decode(r, in); !d) return fail(w, 400, d.error().message);
  auto out = app.pair->start(Context{r.stop(), std::nullopt}, in.temporary);
  if (!out) return fail(w, 502, out.error().message);
  jsonResponse(w, *out);
}

void pairStatusRoute(App& app, Request& r, ResponseWriter& w) {
  auto out = app.pair->status(Context{r.stop(), std::nullopt}, true);
  if (!out) return fail(w, 502, out.error().message);
  jsonResponse(w, *out);
}

void pairDisconnectRoute(App& app, Request& r, ResponseWriter& w) {
  // A failed disconnect returns here, so the shared download flags are kept while the account is
  // still in place.
  if (auto d = app.pair->disconnect(Context{r.stop(), std::nullopt}); !d) return fail(w, 502, d.error().message);
  // The flags belonged to the account just left; the disconnect stands either way.
  (void)clearSharedDownloads(*app.store);
  jsonResponse(w, okReply);
}

void recoveryRoute(App& app, Request& r, ResponseWriter& w) {
  RecoveryRequest in;
  if (auto d = decode(r, in); !d) return fail(w, 400, d.error().message);
  if (in.action != "start" && in.action != "status" && in.action != "approve" && in.action != "cancel")
    return fail(w, 400, "Ação inválida");
  // The fingerprint is passed on for all four actions, and is empty when the page sent none.
  auto out = app.pair->recovery(Context{r.stop(), std::nullopt}, in.action, in.fingerprint);
  if (!out) return fail(w, 502, out.error().message);
  jsonResponse(w, *out);
}

void syncRoute(App& app, Request& r, ResponseWriter& w) {
  SyncRequest in;
  if (auto d = decode(r, in); !d) return fail(w, 400, d.error().message);
  // The direction goes on as sent, without the check recoveryRoute makes on its action; a missing
  // revision goes on as 0.
  auto out = app.pair->sync(Context{r.stop(), std::nullopt}, in.direction, in.revision);
  // Returning here on failure leaves the listening cursor where it was.
  if (!out) return fail(w, 502, out.error().message);
  // The listening rows are read again from the start and this computer's
  // unsent changes laid over the library just received.
  if (in.direction == "receive") app.progressSync->resetCursor();
  jsonResponse(w, *out);
}
