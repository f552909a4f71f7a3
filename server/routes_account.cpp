#include "server/routes.h"
#include "shell/app.h"

void listeningSyncRoute(App&, Request&, ResponseWriter& w) { jsonResponse(w, {{"status", "unpaired"}}); }

void communityRoute(App&, Request& r, ResponseWriter& w) {
  auto body = readJSON(r, r.bodyLimit);
  if (!body || !body->is_object()) return fail(w, 400, "pedido inválido");
  fail(w, 502, "Computador não emparelhado");
}
