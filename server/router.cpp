/*
 * Holds the table that ties a path and method to its handler, and looks requests up in it.
 * App::api passes a request to route, which walks the rows in order, sets the body limit of the
 * matching row on the request and calls that row's handler with the application. A path that needs
 * two methods has two rows, as /api/media and /api/opml do.
 */
#include "server/router.h"

#include "server/routes.h"
#include "shell/app.h"

namespace {

// Body limits, in bytes, of the routes that read one.
constexpr std::size_t kEntryBody = 32768;
constexpr std::size_t kProgressBody = 4096;
constexpr std::size_t kOrderBody = 8192;
constexpr std::size_t kSettingsBody = 16384;
constexpr std::size_t kExcludeBody = 32768;
constexpr std::size_t kSubscriptionBody = 16384;
constexpr std::size_t kKeyBody = 4096;
constexpr std::size_t kOpmlBody = 4194304;
constexpr std::size_t kListeningSyncBody = 4096;
constexpr std::size_t kCommunityBody = 50000;
constexpr std::size_t kPrivateVaultBody = 34816;
constexpr std::size_t kLocalExtrasBody = 1048576;
constexpr std::size_t kPairStartBody = 4096;
constexpr std::size_t kRecoveryBody = 4096;
constexpr std::size_t kSyncBody = 4096;

constexpr Route kRoutes[] = {
    {"/api/alive", "GET", 0, aliveRoute},
    {"/api/state", "GET", 0, stateRoute},
    {"/api/entry", "POST", kEntryBody, entryRoute},
    {"/api/progress", "POST", kProgressBody, progressRoute},
    {"/api/order", "POST", kOrderBody, orderRoute},
    {"/api/settings", "POST", kSettingsBody, settingsRoute},
    {"/api/exclude", "POST", kExcludeBody, excludeRoute},
    {"/api/subscription", "POST", kSubscriptionBody, subscriptionRoute},
    {"/api/dismiss-episode", "POST", kKeyBody, dismissRoute},
    {"/api/remove-download", "POST", kKeyBody, dismissRoute},
    {"/api/cancel", "POST", kKeyBody, cancelRoute},
    {"/api/refresh", "POST", 0, refreshRoute},
    {"/api/feed", "GET", 0, feedRoute},
    {"/api/search", "GET", 0, searchRoute},
    {"/api/exit", "POST", 0, exitRoute},
    {"/api/media", "GET", 0, mediaRoute},
    {"/api/media", "HEAD", 0, mediaRoute},
    {"/api/opml", "GET", 0, opmlExportRoute},
    {"/api/opml", "POST", kOpmlBody, opmlImportRoute},
    {"/api/listening-sync", "POST", kListeningSyncBody, listeningSyncRoute},
    {"/api/community", "POST", kCommunityBody, communityRoute},
    {"/api/private-vault", "POST", kPrivateVaultBody, privateVaultRoute},
    {"/api/pair-start", "POST", kPairStartBody, pairStartRoute},
    {"/api/pair-status", "GET", 0, pairStatusRoute},
    {"/api/pair-disconnect", "POST", 0, pairDisconnectRoute},
    {"/api/recovery", "POST", kRecoveryBody, recoveryRoute},
    {"/api/sync", "POST", kSyncBody, syncRoute},
    {"/api/local-extras", "GET", 0, localExtrasGetRoute},
    {"/api/local-extras", "POST", kLocalExtrasBody, localExtrasPostRoute},
    {"/api/chapters", "GET", 0, chaptersRoute},
    {"/api/transcript", "GET", 0, transcriptRoute},
    {"/api/space-by-podcast", "GET", 0, spaceByPodcastRoute},
    {"/api/artwork", "GET", 0, artworkRoute},
};

}  // namespace

// The rows live in static storage, so the span stays valid for the whole run.
std::span<const Route> routeTable() { return kRoutes; }

void route(App& app, Request& r, ResponseWriter& w) {
  // Tells a wrong method from a wrong path once no row has matched. DELETE on /api/media passes
  // two rows with that path, so known is set and the answer is 405; /api/Media equals no row's
  // path and gets 404. HEAD is not derived from GET: on /api/feed it gets 405 too.
  bool known = false;
  for (const Route& row : kRoutes) {
    if (row.path != r.path) continue;
    known = true;
    if (row.method != r.method) continue;
    // Set before the handler runs, because handlers read the body themselves and take their bound
    // from the request.
    r.bodyLimit = row.bodyLimit;
    row.handle(app, r, w);
    return;
  }
  if (known)
    fail(w, 405, "método inválido");
  else
    plainError(w, 404, "404 page not found");
}

void App::api(Request& r, ResponseWriter& w) { route(*this, r, w); }
