/*
 * Cancels downloads, hands media requests to App::media, and adds up the disk space that
 * downloaded episodes take, podcast by podcast.
 */
#include <sys/stat.h>

#include <algorithm>

#include "server/requests.h"
#include "server/routes.h"
#include "shell/app.h"
#include "sync/download_sync.h"

namespace {

struct StorageRow {
  std::string title;
  int64_t bytes = 0;
};
void fields(Is<StorageRow> auto& r, auto&& m) {
  m("title", r.title);
  m("bytes", r.bytes);
}

}  // namespace

void cancelRoute(App& app, Request& r, ResponseWriter& w) {
  KeyRequest req;
  if (auto d = decode(r, req); !d) return fail(w, 400, d.error().message);
  if (!validKey(req.key)) return fail(w, 400, "episódio inválido");
  // The running job is cancelled first, then the download is marked dismissed, which makes
  // refreshRoute pass the episode over.
  app.cancelJob(req.key);
  (void)dismissDownload(*app.store, req.key, true);
  jsonResponse(w, okReply);
}

void mediaRoute(App& app, Request& r, ResponseWriter& w) { app.media(r, w, r.query("key")); }

void spaceByPodcastRoute(App& app, Request&, ResponseWriter& w) {
  State s = app.store->snapshot();
  std::map<std::string, StorageRow> rows;
  for (const auto& [k, e] : s.entries) {
    if (!e.downloaded || !validKey(k)) continue;
    struct stat st{};
    // The size comes from the file itself, so an entry marked downloaded whose file is gone adds
    // nothing, not even an empty row.
    if (::stat(app.store->audio(k).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto& row = rows[e.podcast.feed];
    row.title = e.podcast.title;
    row.bytes += st.st_size;
  }
  std::vector<StorageRow> list;
  for (auto& [f, row] : rows) list.push_back(row);
  // Largest first; the stable sort leaves podcasts of equal size in feed order, as the map gave
  // them.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  reply(w, list);
}
