#include "server/router.h"

#include <thread>

#include "server/gate.h"
#include "shell/app.h"
#include "sources/fetcher.h"

void fields(Is<FeedResult> auto& f, auto&& m) {
  m("podcast", f.podcast);
  m("episodes", f.episodes);
}

namespace {

struct OrderRequest {
  std::string feed;
  std::string order;
};
void fields(Is<OrderRequest> auto& r, auto&& m) {
  m("feed", r.feed);
  m("order", r.order);
}

struct SubscriptionRequest {
  Podcast podcast;
  bool on = false;
};
void fields(Is<SubscriptionRequest> auto& r, auto&& m) {
  m("podcast", r.podcast);
  m("on", r.on);
}

struct KeyRequest {
  std::string key;
};
void fields(Is<KeyRequest> auto& r, auto&& m) { m("key", r.key); }

const nlohmann::ordered_json okReply = {{"ok", true}};

}  // namespace

void App::api(Request& r, ResponseWriter& w) {
  const std::string& p = r.path;
  auto only = [&](std::initializer_list<std::string_view> methods) {
    for (auto m : methods)
      if (r.method == m) return true;
    fail(w, 405, "método inválido");
    return false;
  };

  if (p == "/api/alive") {
    if (!only({"GET"})) return;
    jsonResponse(w, okReply);
  } else if (p == "/api/state") {
    if (!only({"GET"})) return;
    std::string reply = "{\"state\":";
    if (auto s = appendJson(reply, store->snapshot()); !s) return fail(w, 500, s.error().message);
    reply += ",\"jobs\":";
    if (auto j = appendJson(reply, jobSnapshot()); !j) return fail(w, 500, j.error().message);
    reply += ",\"version\":\"";
    reply += kVersion;
    reply += "\"}";
    jsonTextResponse(w, reply);
  } else if (p == "/api/order") {
    if (!only({"POST"})) return;
    OrderRequest req;
    if (auto d = decode(r, req, 8192); !d) return fail(w, 400, d.error().message);
    if (!isHTTPS(req.feed) || (req.order != "oldest" && req.order != "newest" && req.order != "default"))
      return fail(w, 400, "ordem inválida");
    auto changed = store->mutate([&](State& s) -> Result<> {
      if (req.order == "default")
        s.orders.erase(req.feed);
      else
        s.orders[req.feed] = req.order;
      return {};
    });
    if (!changed) return fail(w, 400, changed.error().message);
    jsonResponse(w, okReply);
  } else if (p == "/api/subscription") {
    if (!only({"POST"})) return;
    SubscriptionRequest req;
    if (auto d = decode(r, req, 16384); !d) return fail(w, 400, d.error().message);
    if (auto v = validatePodcast(req.podcast); !v) return fail(w, 400, v.error().message);
    auto changed = store->mutate([&](State& s) -> Result<> {
      if (req.on) {
        s.subscriptions[req.podcast.feed] = req.podcast;
      } else {
        s.subscriptions.erase(req.podcast.feed);
        s.seen.erase(req.podcast.feed);
      }
      return {};
    });
    if (!changed) return fail(w, 400, changed.error().message);
    jsonResponse(w, okReply);
  } else if (p == "/api/cancel") {
    if (!only({"POST"})) return;
    KeyRequest req;
    if (auto d = decode(r, req, 4096); !d) return fail(w, 400, d.error().message);
    if (!validKey(req.key)) return fail(w, 400, "episódio inválido");
    cancelJob(req.key);
    (void)store->mutate([&](State& s) -> Result<> {
      auto it = s.entries.find(req.key);
      if (it == s.entries.end()) return err("episódio não encontrado");
      it->second.downloadDismissed = true;
      return {};
    });
    jsonResponse(w, okReply);
  } else if (p == "/api/feed") {
    if (!only({"GET"})) return;
    Context ctx{r.stop(), std::nullopt};
    auto feed = fetch->feed(ctx, r.query("url"));
    if (!feed) return fail(w, 502, feed.error().message);
    std::string reply;
    if (auto e = appendJson(reply, *feed); !e) return fail(w, 502, e.error().message);
    jsonTextResponse(w, reply);
  } else if (p == "/api/search") {
    if (!only({"GET"})) return;
    Context ctx{r.stop(), std::nullopt};
    auto found = fetch->search(ctx, r.query("q"), store->snapshot().settings.country);
    if (!found) return fail(w, 502, found.error().message);
    std::string reply;
    if (auto e = appendJson(reply, *found); !e) return fail(w, 502, e.error().message);
    jsonTextResponse(w, reply);
  } else if (p == "/api/media") {
    if (!only({"GET", "HEAD"})) return;
    media(w, r, r.query("key"));
  } else if (p == "/api/exit") {
    if (!only({"POST"})) return;
    jsonResponse(w, okReply);
    std::thread([self = shared_from_this()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      self->cancelAll();
      if (self->shutdown) self->shutdown();
    }).detach();
  } else {
    plainError(w, 404, "404 page not found");
  }
}
