#include "server/routes.h"
#include "shell/app.h"

void listeningSyncRoute(App&, Request&, ResponseWriter& w) { jsonResponse(w, {{"status", "unpaired"}}); }

void communityRoute(App&, Request&, ResponseWriter& w) { fail(w, 502, "Computador não emparelhado"); }
