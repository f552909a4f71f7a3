#include "pairing/pair_manager.h"
#include "server/routes.h"
#include "shell/app.h"

namespace {

struct CommunityRequest {
  std::string action;
  nlohmann::ordered_json data;  // passed on in the order the page wrote it
};
void fields(Is<CommunityRequest> auto& r, auto&& m) {
  m("action", r.action);
  m("data", r.data);
}

struct ListeningSyncRequest {
  std::string active;  // the episode playing now, or empty
};
void fields(Is<ListeningSyncRequest> auto& r, auto&& m) { m("active", r.active); }

}  // namespace

void listeningSyncRoute(App& app, Request& r, ResponseWriter& w) {
  ListeningSyncRequest in;
  if (auto d = decode(r, in); !d) return fail(w, 400, d.error().message);
  if (!in.active.empty() && !validKey(in.active)) return fail(w, 400, "episódio inválido");
  auto summary = app.progressSync->exchange(Context{r.stop(), std::nullopt}, in.active);
  if (!summary) return fail(w, 502, summary.error().message);
  auto flag = [&](const char* name) {
    auto it = summary->find(name);
    return it != summary->end() && it->is_boolean() && it->get<bool>();
  };
  // While listening rows still wait, the next exchange may bring what decides
  // these downloads (a completion, a dismissal); they wait for the last page.
  if (flag("downloadsOK") && !flag("progressMore")) app.scheduleSharedDownloads();
  jsonResponse(w, *summary);
}

void communityRoute(App& app, Request& r, ResponseWriter& w) {
  CommunityRequest in;
  if (auto d = decode(r, in); !d) return fail(w, 400, d.error().message);
  if (in.data.is_null()) in.data = nlohmann::ordered_json::object();
  if (!in.data.is_object()) return fail(w, 400, "pedido inválido");
  Result<PairResponse> reply;
  {
    std::lock_guard lock(app.pair->mu);
    reply = app.pair->desktop(Context{r.stop(), std::nullopt}, "community",
                              nlohmann::ordered_json{{"action", in.action}, {"data", in.data}});
  }
  if (!reply) return fail(w, 502, reply.error().message);
  if (reply->community.empty()) return fail(w, 502, "Comunidade indisponível");
  jsonTextResponse(w, std::move(reply->community));
}
