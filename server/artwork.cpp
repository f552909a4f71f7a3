#include "server/routes.h"
#include "shell/app.h"

void artworkRoute(App&, Request&, ResponseWriter& w) { plainError(w, 404, "404 page not found"); }
