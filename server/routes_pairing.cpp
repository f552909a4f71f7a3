#include "pairing/pair_manager.h"
#include "server/routes.h"
#include "shell/app.h"
#include "sync/download_sync.h"

namespace {

struct PairStartRequest {
  bool temporary = false;
};
void fields(Is<PairStartRequest> auto& r, auto&& m) { m("temporary", r.temporary); }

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
  if (auto d = app.pair->disconnect(Context{r.stop(), std::nullopt}); !d) return fail(w, 502, d.error().message);
  // The flags belonged to the account just left; the disconnect stands either way.
  (void)clearSharedDownloads(*app.store);
  jsonResponse(w, okReply);
}
