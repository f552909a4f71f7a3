// The handlers of the route table, grouped by concern; each is a plain
// function over the application, the request and the writer.
#pragma once

#include <nlohmann/json.hpp>

#include "library/json_codec.h"
#include "server/gate.h"
#include "server/http.h"

class App;

// Library and catalogue: server/routes_library.cpp
void aliveRoute(App&, Request&, ResponseWriter&);
void stateRoute(App&, Request&, ResponseWriter&);
void entryRoute(App&, Request&, ResponseWriter&);
void progressRoute(App&, Request&, ResponseWriter&);
void orderRoute(App&, Request&, ResponseWriter&);
void settingsRoute(App&, Request&, ResponseWriter&);
void excludeRoute(App&, Request&, ResponseWriter&);
void subscriptionRoute(App&, Request&, ResponseWriter&);
void dismissRoute(App&, Request&, ResponseWriter&);
void refreshRoute(App&, Request&, ResponseWriter&);
void feedRoute(App&, Request&, ResponseWriter&);
void searchRoute(App&, Request&, ResponseWriter&);
void exitRoute(App&, Request&, ResponseWriter&);
void opmlExportRoute(App&, Request&, ResponseWriter&);
void opmlImportRoute(App&, Request&, ResponseWriter&);

// Downloads and media: server/routes_media.cpp
void cancelRoute(App&, Request&, ResponseWriter&);
void mediaRoute(App&, Request&, ResponseWriter&);
void spaceByPodcastRoute(App&, Request&, ResponseWriter&);
// Podcast artwork fetched by the guarded fetcher and kept on disk: server/artwork.cpp
void artworkRoute(App&, Request&, ResponseWriter&);
// Adds the sandbox to a reply's content security policy: bytes from a podcast
// server (audio, artwork), opened as a page, get a unique origin and run no
// script. server/media.cpp
void sandboxReply(http::fields& h);

// Local extras, chapters and transcripts: server/routes_extras.cpp
void localExtrasGetRoute(App&, Request&, ResponseWriter&);
void localExtrasPostRoute(App&, Request&, ResponseWriter&);
void chaptersRoute(App&, Request&, ResponseWriter&);
void transcriptRoute(App&, Request&, ResponseWriter&);

// Account routes: server/routes_account.cpp
void listeningSyncRoute(App&, Request&, ResponseWriter&);
void communityRoute(App&, Request&, ResponseWriter&);

// The private conversations' sealed store: server/routes_vault.cpp
void privateVaultRoute(App&, Request&, ResponseWriter&);

// Pairing with the phone: server/routes_pairing.cpp
void pairStartRoute(App&, Request&, ResponseWriter&);
void pairStatusRoute(App&, Request&, ResponseWriter&);
void pairDisconnectRoute(App&, Request&, ResponseWriter&);
void recoveryRoute(App&, Request&, ResponseWriter&);
void syncRoute(App&, Request&, ResponseWriter&);

inline const nlohmann::ordered_json okReply = {{"ok", true}};

// The reply of a value written as compact JSON by the codec.
template <class T>
void reply(ResponseWriter& w, const T& value, int failStatus = 500) {
  std::string text;
  if (auto e = appendJson(text, value); !e) return fail(w, failStatus, e.error().message);
  jsonTextResponse(w, std::move(text));
}
