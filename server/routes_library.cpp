/*
 * Answers the routes for state, playback, settings, exclusions, subscriptions, refresh, search and
 * OPML. Handlers with a body decode it before they touch the store, and stop at the first error
 * with fail. Those that touch listening progress or settings hold progressSync->mu across the
 * store change and the steps tied to it. The seen date of a feed links two routes: refreshRoute
 * moves it forward and uses it to tell new episodes from old, and subscriptionRoute drops it.
 */
#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <thread>

#include "library/extras_v1.h"
#include "library/version.h"
#include "server/opml.h"
#include "server/requests.h"
#include "server/routes.h"
#include "shell/app.h"
#include "sources/fetcher.h"
#include "sync/catalog_sync.h"
#include "sync/download_sync.h"
#include "sync/preferences_sync.h"

void aliveRoute(App&, Request&, ResponseWriter& w) { jsonResponse(w, okReply); }

Result<App::StateReply> App::stateReply() {
  auto encoded = store->encoded();
  if (!encoded) return std::unexpected(encoded.error());
  uint64_t jobsVersion = 0;
  auto table = jobSnapshot(&jobsVersion);
  std::lock_guard lock(stateMu);
  // stateStore and stateJobs are the versions the cached reply was built from. If neither has
  // moved, that reply is returned and the job table is not encoded again.
  if (stateCache.state && stateStore == encoded->version && stateJobs == jobsVersion) return stateCache;
  // The tail follows the state text and closes the object that stateRoute opens with its prefix.
  // Keeping the two apart lets the large state text be shared instead of copied into each new
  // reply.
  std::string tail = ",\"jobs\":";
  if (auto j = appendJson(tail, table, false, true); !j) return std::unexpected(j.error());
  tail += ",\"version\":\"";
  tail += kVersion;
  tail += "\"}\n";
  stateStore = encoded->version;
  stateJobs = jobsVersion;
  // A run id of r, store version 12 and jobs version 3 give the tag "r-12-3", quotes included, as
  // an ETag needs them. A change to either version changes the tag, and the run id keeps equal
  // numbers from a run with another id from matching.
  stateCache = StateReply{"\"" + runId + "-" + std::to_string(stateStore) + "-" + std::to_string(stateJobs) + "\"",
                          encoded->text, std::move(tail)};
  return stateCache;
}

void stateRoute(App& app, Request& r, ResponseWriter& w) {
  auto reply = app.stateReply();
  if (!reply) return fail(w, 500, reply.error().message);
  w.header().set(http::field::etag, reply->etag);
  // The header is compared as one whole string, so a list of tags or a weak tag does not match and
  // gets the full reply.
  if (r.header("If-None-Match") == reply->etag) {
    w.writeHeader(304);
    return;
  }
  w.header().set(http::field::content_type, "application/json; charset=utf-8");
  w.header().set(http::field::content_length, std::to_string(reply->size()));
  w.writeHeader(200);
  if (reply->size() <= 65536) {
    w.write("{\"state\":" + *reply->state + reply->tail);
    return;
  }
  // In pieces, so that the large middle goes out from the one shared encoding.
  w.write("{\"state\":");
  w.write(*reply->state);
  w.write(reply->tail);
}

void entryRoute(App& app, Request& r, ResponseWriter& w) {
  EntryRequest req;
  if (auto d = decode(r, req); !d) return fail(w, 400, d.error().message);
  std::string op = req.op == "download" ? "prepare" : req.op;
  Result<std::string> done;
  {
    std::lock_guard lock(app.progressSync->mu);
    // Read before upsert, because the reset test below needs the completed and dismissed flags as
    // they were before this request.
    auto before = app.store->entry(key(req.episode.url));
    done = app.store->upsert(req.podcast, req.episode, op, req.on);
    if (done && op == "play") app.progressSync->active = *done;
    if (done) {
      // An entry not stored before counts as neither completed nor dismissed. For one that was
      // completed but not dismissed, "play" is a reset and "select" is not; for a dismissed one,
      // both are. "unheard" is a reset whatever the flags were.
      bool completed = before && before->completed, dismissed = before && before->dismissed;
      // Bringing an episode back travels as a reset, so that other devices take it back too.
      bool reset = req.op == "unheard" || (req.op == "play" && completed) ||
                   (dismissed && (req.op == "play" || req.op == "select" || req.op == "download"));
      if (reset) {
        if (auto rec = app.progressSync->recordLocked(*done, true); !rec) done = std::unexpected(rec.error());
      }
    }
  }
  if (!done) return fail(w, 400, done.error().message);
  // The test uses req.op because op now says "prepare". The download starts after the progress
  // lock is released.
  if (req.op == "download") {
    (void)dismissDownload(*app.store, *done, false);
    if (auto started = app.startDownload(*done); !started) return fail(w, 400, started.error().message);
  }
  jsonResponse(w, {{"key", *done}});
}

void progressRoute(App& app, Request& r, ResponseWriter& w) {
  ProgressRequest req;
  if (auto d = decode(r, req); !d) return fail(w, 400, d.error().message);
  Result<> done;
  {
    std::lock_guard lock(app.progressSync->mu);
    if (!req.active || req.done) {
      // Cleared only if it still names this episode: a late stop report for one episode must not
      // clear another that has started playing since.
      if (app.progressSync->active == req.key) app.progressSync->active.clear();
    } else {
      app.progressSync->active = req.key;
    }
    // The old entry is needed after the store call, to see whether this report changed anything.
    auto before = app.store->entry(req.key);
    done = app.store->progress(req.key, req.done, req.position, req.duration);
    // Progress on a dismissed episode is still stored, but not recorded for the exchange with
    // other devices.
    if (done && !(before && before->dismissed)) {
      bool completed = before && before->completed;
      double stored = before ? before->position : 0;
      // A finish is recorded once, when the episode was not yet completed. Otherwise the position
      // has to move by at least half a second: with 100 stored, a report of 100.3 is not recorded
      // and 100.5 is. An episode with no entry counts as stored at 0.
      bool record = req.done ? !completed : !completed && std::fabs(stored - req.position) >= 0.5;
      if (record) done = app.progressSync->recordLocked(req.key, false);
    }
  }
  if (!done) return fail(w, 400, done.error().message);
  jsonResponse(w, okReply);
}

void orderRoute(App& app, Request& r, ResponseWriter& w) {
  OrderRequest req;
  if (auto d = decode(r, req); !d) return fail(w, 400, d.error().message);
  if (!isHTTPS(req.feed) || (req.order != "oldest" && req.order != "newest" && req.order != "default"))
    return fail(w, 400, "ordem inválida");
  auto changed = app.store->mutate([&](State& s) -> Result<> {
    if (req.order == "default")
      s.orders.erase(req.feed);
    else
      s.orders[req.feed] = req.order;
    return {};
  });
  if (!changed) return fail(w, 400, changed.error().message);
  jsonResponse(w, okReply);
}

void settingsRoute(App& app, Request& r, ResponseWriter& w) {
  auto body = readJSON(r, r.bodyLimit);
  if (!body) return fail(w, 400, body.error().message);
  if (!body->is_object()) return fail(w, 400, "pedido inválido");
  if (body->size() > 10) return fail(w, 400, "definições inválidas");
  std::map<std::string, nlohmann::json> patch;
  // Whatever members the page sent go into the patch, so no request type with fixed fields is used
  // here.
  for (auto it = body->begin(); it != body->end(); ++it) patch[it.key()] = it.value();
  Result<> done;
  {
    std::lock_guard lock(app.progressSync->mu);
    // Unpaired (0): the changes stay pending for the first account paired.
    int64_t identity = 0;
    if (auto c = app.progressSync->credentials(); c.usable()) identity = c.identity;
    done = app.store->mutate([&](State& s) { return updatePreferencePatch(s, patch, identity); });
  }
  if (!done) return fail(w, 400, done.error().message);
  jsonResponse(w, okReply);
}

void excludeRoute(App& app, Request& r, ResponseWriter& w) {
  CatalogEvent ev;
  if (auto d = decode(r, ev); !d) return fail(w, 400, d.error().message);
  if (!validCatalog(ev) || (ev.kind != "excludePodcast" && ev.kind != "excludeEpisode"))
    return fail(w, 400, "exclusão inválida");
  auto changed = app.store->mutate([&](State& s) -> Result<> {
    if (ev.kind == "excludePodcast") {
      // A value of "1" adds the exclusion; any other value that validCatalog accepts removes it,
      // and removing one that is not there changes nothing.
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
}

void subscriptionRoute(App& app, Request& r, ResponseWriter& w) {
  SubscriptionRequest req;
  if (auto d = decode(r, req); !d) return fail(w, 400, d.error().message);
  if (auto v = validatePodcast(req.podcast); !v) return fail(w, 400, v.error().message);
  auto changed = app.store->mutate([&](State& s) -> Result<> {
    if (req.on) {
      s.subscriptions[req.podcast.feed] = req.podcast;
    } else {
      s.subscriptions.erase(req.podcast.feed);
      // With the seen date gone, a later subscription to the same feed starts as new: refreshRoute
      // then reads 0 and downloads none of its old episodes.
      s.seen.erase(req.podcast.feed);
    }
    return {};
  });
  if (!changed) return fail(w, 400, changed.error().message);
  jsonResponse(w, okReply);
}

// Dismissing an episode and removing its download are one operation.
void dismissRoute(App& app, Request& r, ResponseWriter& w) {
  KeyRequest req;
  if (auto d = decode(r, req); !d) return fail(w, 400, d.error().message);
  if (!validKey(req.key)) return fail(w, 400, "episódio inválido");
  app.cancelJob(req.key);
  Result<> done;
  {
    std::lock_guard lock(app.progressSync->mu);
    done = app.store->dismissEpisode(req.key);
    // Recorded only after the store has accepted the dismissal, under the same hold of the lock.
    if (done) done = app.progressSync->recordLocked(req.key, true);
  }
  if (!done) return fail(w, 400, done.error().message);
  jsonResponse(w, okReply);
}

void refreshRoute(App& app, Request& r, ResponseWriter& w) {
  std::vector<Podcast> subs = app.store->sortedSubscriptions();
  std::stop_token stop = r.stop();
  Context ctx{stop, std::nullopt};
  int64_t updated = 0, downloads = 0;
  // Up to six feeds are fetched ahead; each is applied in order, as a sequential run would.
  std::deque<std::future<Result<FeedResult>>> ahead;
  size_t next = 0;
  auto launch = [&] {
    // Futures are queued in the order of subs and the loop below takes one from the front per
    // step, so the front belongs to subs[i]. With eight feeds, 0 to 5 start at once, and 6 starts
    // when 0 has been taken.
    while (next < subs.size() && ahead.size() < 6) {
      std::string feed = subs[next++].feed;
      ahead.push_back(std::async(std::launch::async, [&app, ctx, feed] { return app.fetch->feed(ctx, feed); }));
    }
  };
  launch();
  for (size_t i = 0; i < subs.size(); i++) {
    // A stopped request leaves the loop, but feeds already applied stay applied.
    if (stop.stop_requested()) break;
    auto got = ahead.front().get();
    ahead.pop_front();
    launch();
    // A feed that fails keeps its stored podcast and seen date, and is not counted as updated.
    if (!got) continue;
    const Podcast& sub = subs[i];
    // Taken anew for each feed, so changes made while earlier feeds were handled are seen.
    State s = app.store->snapshot();
    int64_t seen = 0;
    if (auto it = s.seen.find(sub.feed); it != s.seen.end()) seen = it->second;
    // Starting from seen keeps the date from going back when a feed no longer lists its newest
    // episode.
    int64_t newest = seen;
    for (const auto& e : got->episodes) newest = std::max(newest, e.date);
    Podcast pod = got->podcast;
    if (pod.artwork.empty()) pod.artwork = sub.artwork;
    if (pod.author.empty()) pod.author = sub.author;
    // A seen date of 0 means no earlier refresh has set one. That first pass only notes the newest
    // date, so subscribing does not download the back catalogue.
    if (autoFor(sub.feed, s) && seen > 0) {
      int started = 0;
      for (const auto& e : got->episodes) {
        // The cap of ten per feed counts downloads that started; skipped episodes and failed
        // starts do not use it up.
        if (started >= 10) break;
        if (e.date <= seen) continue;
        if (auto it = s.entries.find(key(e.url));
            it != s.entries.end() && (it->second.completed || it->second.downloadDismissed))
          continue;
        auto k = app.store->upsert(pod, e, "prepare", false);
        if (!k) continue;
        if (app.startDownload(*k)) {
          started++;
          downloads++;
        }
      }
    }
    (void)app.store->mutate([&](State& st) -> Result<> {
      // The user may have unsubscribed during the fetch; writing without this check would bring
      // the subscription back.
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

void feedRoute(App& app, Request& r, ResponseWriter& w) {
  Context ctx{r.stop(), std::nullopt};
  auto feed = app.fetch->feed(ctx, r.query("url"));
  if (!feed) return fail(w, 502, feed.error().message);
  reply(w, *feed, 502);
}

void searchRoute(App& app, Request& r, ResponseWriter& w) {
  Context ctx{r.stop(), std::nullopt};
  auto found = app.fetch->search(ctx, r.query("q"), app.store->snapshot().settings.country);
  if (!found) return fail(w, 502, found.error().message);
  reply(w, *found, 502);
}

void exitRoute(App& app, Request&, ResponseWriter& w) {
  jsonResponse(w, okReply);
  // The reply leaves before the server closes under it.
  App* a = &app;
  // The task outlives this call, so it captures the pointer by value and nothing local by
  // reference.
  app.background([a](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    a->cancelAll();
    if (a->shutdown) a->shutdown();
  });
}

void opmlExportRoute(App& app, Request&, ResponseWriter& w) {
  std::string doc = writeOPML(app.store->sortedSubscriptions());
  w.header().set(http::field::content_type, kOpmlContentType);
  w.header().set(http::field::content_disposition, kOpmlContentDisposition);
  w.header().set(http::field::content_length, std::to_string(doc.size()));
  w.writeHeader(200);
  w.write(doc);
}

void opmlImportRoute(App& app, Request& r, ResponseWriter& w) {
  OpmlImport req;
  if (auto d = decode(r, req); !d) return fail(w, 400, d.error().message);
  // Parsed before the store is opened for change, so a document that cannot be read leaves the
  // library as it was.
  auto podcasts = readOPML(req.xml);
  if (!podcasts) return fail(w, 400, podcasts.error().message);
  OpmlAdded added;
  auto changed = app.store->mutate([&](State& s) -> Result<> {
    added.added = addSubscriptions(s, *podcasts);
    return {};
  });
  if (!changed) return fail(w, 400, changed.error().message);
  reply(w, added);
}
