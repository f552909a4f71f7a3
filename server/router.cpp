#include "server/router.h"
#include "server/requests.h"

#include <thread>

#include "server/gate.h"
#include "shell/app.h"
#include "sources/fetcher.h"
#include "library/extras_v1.h"
#include "sync/download_sync.h"
#include "sync/catalog_sync.h"
#include "sync/preferences_sync.h"
#include "server/opml.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <future>

void fields(Is<FeedResult> auto& f, auto&& m) {
  m("podcast", f.podcast);
  m("episodes", f.episodes);
}

namespace {

struct StorageRow {
  std::string title;
  int64_t bytes = 0;
};
void fields(Is<StorageRow> auto& r, auto&& m) {
  m("title", r.title);
  m("bytes", r.bytes);
}

struct ChapterDocument {
  struct Item {
    double startTime = 0;
    std::string title;
  };
  std::vector<Item> chapters;
};
void fields(Is<ChapterDocument::Item> auto& c, auto&& m) {
  m("startTime", c.startTime);
  m("title", c.title);
}
void fields(Is<ChapterDocument> auto& d, auto&& m) { m("chapters", d.chapters); }

// The reply of a value already written as compact JSON.
template <class T>
void reply(ResponseWriter& w, const T& value, int failStatus = 500) {
  std::string text;
  if (auto e = appendJson(text, value); !e) return fail(w, failStatus, e.error().message);
  jsonTextResponse(w, std::move(text));
}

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
    jsonTextResponse(w, std::move(reply));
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
    (void)dismissDownload(*store, req.key, true);
    jsonResponse(w, okReply);
  } else if (p == "/api/feed") {
    if (!only({"GET"})) return;
    Context ctx{r.stop(), std::nullopt};
    auto feed = fetch->feed(ctx, r.query("url"));
    if (!feed) return fail(w, 502, feed.error().message);
    reply(w, *feed, 502);
  } else if (p == "/api/search") {
    if (!only({"GET"})) return;
    Context ctx{r.stop(), std::nullopt};
    auto found = fetch->search(ctx, r.query("q"), store->snapshot().settings.country);
    if (!found) return fail(w, 502, found.error().message);
    reply(w, *found, 502);
  } else if (p == "/api/media") {
    if (!only({"GET", "HEAD"})) return;
    media(w, r, r.query("key"));
  } else if (p == "/api/entry") {
    if (!only({"POST"})) return;
    EntryRequest req;
    if (auto d = decode(r, req, 32768); !d) return fail(w, 400, d.error().message);
    std::string op = req.op == "download" ? "prepare" : req.op;
    Result<std::string> done;
    {
      std::lock_guard lock(progressSync->mu);
      done = store->upsert(req.podcast, req.episode, op, req.on);
      if (done && op == "play") progressSync->active = *done;
    }
    if (!done) return fail(w, 400, done.error().message);
    if (req.op == "download") {
      (void)dismissDownload(*store, *done, false);
      if (auto started = startDownload(*done); !started) return fail(w, 400, started.error().message);
    }
    jsonResponse(w, {{"key", *done}});
  } else if (p == "/api/progress") {
    if (!only({"POST"})) return;
    ProgressRequest req;
    if (auto d = decode(r, req, 4096); !d) return fail(w, 400, d.error().message);
    Result<> done;
    {
      std::lock_guard lock(progressSync->mu);
      if (!req.active || req.done) {
        if (progressSync->active == req.key) progressSync->active.clear();
      } else {
        progressSync->active = req.key;
      }
      done = store->progress(req.key, req.done, req.position, req.duration);
    }
    if (!done) return fail(w, 400, done.error().message);
    jsonResponse(w, okReply);
  } else if (p == "/api/dismiss-episode" || p == "/api/remove-download") {
    if (!only({"POST"})) return;
    KeyRequest req;
    if (auto d = decode(r, req, 4096); !d) return fail(w, 400, d.error().message);
    if (!validKey(req.key)) return fail(w, 400, "episódio inválido");
    cancelJob(req.key);
    Result<> done;
    {
      std::lock_guard lock(progressSync->mu);
      done = store->dismissEpisode(req.key);
    }
    if (!done) return fail(w, 400, done.error().message);
    jsonResponse(w, okReply);
  } else if (p == "/api/settings") {
    if (!only({"POST"})) return;
    auto body = readJSON(r, 16384);
    if (!body) return fail(w, 400, body.error().message);
    if (!body->is_object()) return fail(w, 400, "pedido inválido");
    if (body->size() > 10) return fail(w, 400, "definições inválidas");
    std::map<std::string, nlohmann::json> patch;
    for (auto it = body->begin(); it != body->end(); ++it) patch[it.key()] = it.value();
    Result<> done;
    {
      std::lock_guard lock(progressSync->mu);
      // Not paired yet: the journal belongs to no account.
      int64_t identity = 0;
      done = store->mutate([&](State& s) { return updatePreferencePatch(s, patch, identity); });
    }
    if (!done) return fail(w, 400, done.error().message);
    jsonResponse(w, okReply);
  } else if (p == "/api/exclude") {
    if (!only({"POST"})) return;
    CatalogEvent ev;
    if (auto d = decode(r, ev, 32768); !d) return fail(w, 400, d.error().message);
    if (!validCatalog(ev) || (ev.kind != "excludePodcast" && ev.kind != "excludeEpisode"))
      return fail(w, 400, "exclusão inválida");
    auto changed = store->mutate([&](State& s) -> Result<> {
      if (ev.kind == "excludePodcast") {
        if (ev.value == "1")
          s.excludedPodcasts[ev.id] = ev.podcast;
        else
          s.excludedPodcasts.erase(ev.id);
      } else {
        if (ev.value == "1")
          s.excludedEpisodes[ev.id] = ev;
        else
          s.excludedEpisodes.erase(ev.id);
      }
      return {};
    });
    if (!changed) return fail(w, 400, changed.error().message);
    jsonResponse(w, okReply);
  } else if (p == "/api/opml") {
    if (!only({"GET", "POST"})) return;
    if (r.method == "GET") {
      std::string doc = writeOPML(store->sortedSubscriptions());
      w.header().set(http::field::content_type, opmlContentType);
      w.header().set(http::field::content_disposition, opmlContentDisposition);
      w.header().set(http::field::content_length, std::to_string(doc.size()));
      w.writeHeader(200);
      w.write(doc);
      return;
    }
    OpmlImport req;
    if (auto d = decode(r, req, opmlBodyLimit); !d) return fail(w, 400, d.error().message);
    auto podcasts = readOPML(req.xml);
    if (!podcasts) return fail(w, 400, podcasts.error().message);
    OpmlAdded added;
    auto changed = store->mutate([&](State& s) -> Result<> {
      added.added = addSubscriptions(s, *podcasts);
      return {};
    });
    if (!changed) return fail(w, 400, changed.error().message);
    reply(w, added);
  } else if (p == "/api/refresh") {
    if (!only({"POST"})) return;
    refresh(r, w);
  } else if (p == "/api/local-extras") {
    if (!only({"GET", "POST"})) return;
    localExtras(r, w);
  } else if (p == "/api/chapters") {
    if (!only({"GET"})) return;
    chapters(r, w);
  } else if (p == "/api/space-by-podcast") {
    if (!only({"GET"})) return;
    spaceByPodcast(w);
  } else if (p == "/api/listening-sync") {
    if (!only({"POST"})) return;
    jsonResponse(w, {{"status", "unpaired"}});
  } else if (p == "/api/community") {
    if (!only({"POST"})) return;
    fail(w, 502, "Computador não emparelhado");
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

void App::refresh(Request& r, ResponseWriter& w) {
  std::vector<Podcast> subs = store->sortedSubscriptions();
  std::stop_token stop = r.stop();
  Context ctx{stop, std::nullopt};
  int64_t updated = 0, downloads = 0;
  // Up to six feeds are fetched ahead; each is applied in order, as a sequential run would.
  std::deque<std::future<Result<FeedResult>>> ahead;
  size_t next = 0;
  auto launch = [&] {
    while (next < subs.size() && ahead.size() < 6) {
      std::string feed = subs[next++].feed;
      ahead.push_back(std::async(std::launch::async, [this, ctx, feed] { return fetch->feed(ctx, feed); }));
    }
  };
  launch();
  for (size_t i = 0; i < subs.size(); i++) {
    if (stop.stop_requested()) break;
    auto got = ahead.front().get();
    ahead.pop_front();
    launch();
    if (!got) continue;
    const Podcast& sub = subs[i];
    State s = store->snapshot();
    int64_t seen = 0;
    if (auto it = s.seen.find(sub.feed); it != s.seen.end()) seen = it->second;
    int64_t newest = seen;
    for (const auto& e : got->episodes) newest = std::max(newest, e.date);
    Podcast pod = got->podcast;
    if (pod.artwork.empty()) pod.artwork = sub.artwork;
    if (pod.author.empty()) pod.author = sub.author;
    if (autoFor(sub.feed, s) && seen > 0) {
      int started = 0;
      for (const auto& e : got->episodes) {
        if (started >= 10) break;
        if (e.date <= seen) continue;
        if (auto it = s.entries.find(key(e.url));
            it != s.entries.end() && (it->second.completed || it->second.downloadDismissed))
          continue;
        auto k = store->upsert(pod, e, "prepare", false);
        if (!k) continue;
        if (startDownload(*k)) {
          started++;
          downloads++;
        }
      }
    }
    (void)store->mutate([&](State& st) -> Result<> {
      if (st.subscriptions.count(sub.feed)) {
        st.subscriptions[sub.feed] = pod;
        st.seen[sub.feed] = newest;
      }
      return {};
    });
    updated++;
  }
  // Fetches still running end with the request.
  for (auto& f : ahead) f.wait();
  jsonResponse(w, {{"updated", updated}, {"total", static_cast<int64_t>(subs.size())}, {"downloads", downloads}});
}

void App::localExtras(Request& r, ResponseWriter& w) {
  if (r.method == "GET") {
    State s = store->snapshot();
    if (s.localExtras.empty()) return jsonTextResponse(w, "null");
    std::string text = "{";
    bool first = true;
    for (const auto& [k, v] : s.localExtras) {
      if (!first) text += ",";
      first = false;
      text += nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      text += ":";
      text += v;
    }
    text += "}";
    return jsonTextResponse(w, std::move(text));
  }
  auto body = readJSON(r, 1048576);
  if (!body || !body->is_object()) return fail(w, 400, "pedido inválido");
  std::string k;
  if (auto it = body->find("key"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return fail(w, 400, "pedido inválido");
    k = it->get<std::string>();
  }
  auto value = body->find("value");
  if (!validExtraKey(k) || value == body->end()) return fail(w, 400, "opção local inválida");
  std::string raw = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (raw.size() > 750000) return fail(w, 400, "opção local inválida");
  auto changed = store->mutate([&](State& s) -> Result<> {
    if (raw == "null")
      s.localExtras.erase(k);
    else
      s.localExtras[k] = raw;
    size_t total = 0;
    for (const auto& [key, v] : s.localExtras) total += v.size();
    if (total > 2097152 || s.localExtras.size() > 100) return err("limite de preferências locais");
    return {};
  });
  if (!changed) return fail(w, 400, changed.error().message);
  jsonResponse(w, okReply);
}

void App::chapters(Request& r, ResponseWriter& w) {
  std::string url = r.query("url");
  if (!isHTTPS(url) || url.size() > 4096) return fail(w, 400, "endereço inválido");
  Context ctx{r.stop(), std::nullopt};
  auto text = fetch->text(ctx, url, 1048576);
  if (!text) return fail(w, 502, text.error().message);
  ChapterDocument doc;
  if (auto d = decodeJson(*text, doc); !d) return fail(w, 400, d.error().message);
  std::vector<EpisodeChapter> list;
  for (const auto& c : doc.chapters) list.push_back(EpisodeChapter{c.startTime, c.title});
  reply(w, normalizeChapters(list));
}

void App::spaceByPodcast(ResponseWriter& w) {
  State s = store->snapshot();
  std::map<std::string, StorageRow> rows;
  for (const auto& [k, e] : s.entries) {
    if (!e.downloaded || !validKey(k)) continue;
    struct stat st{};
    if (::stat(store->audio(k).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto& row = rows[e.podcast.feed];
    row.title = e.podcast.title;
    row.bytes += st.st_size;
  }
  std::vector<StorageRow> list;
  for (auto& [f, row] : rows) list.push_back(row);
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  reply(w, list);
}
