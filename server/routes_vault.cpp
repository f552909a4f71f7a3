#include "pairing/pair_manager.h"
#include "secrets/private_vault.h"
#include "server/routes.h"
#include "shell/app.h"

namespace {

struct VaultRequest {
  std::string op;
  std::string scope;
  std::string key;
  std::string value;  // compact JSON; empty when the member is absent
};
void fields(Is<VaultRequest> auto& r, auto&& m) {
  m("op", r.op);
  m("scope", r.scope);
  m("key", r.key);
  m("value", r.value, rawJson);
}

struct ValueReply {
  std::string value;
};
void fields(Is<ValueReply> auto& r, auto&& m) { m("value", r.value, rawJson); }

struct RowsReply {
  std::vector<VaultItem> rows;
};
void fields(Is<RowsReply> auto& r, auto&& m) { m("rows", r.rows); }

// Whether the page still speaks for the pairing in use: a history is never
// shown under another account or device.
bool currentScope(const Credentials& c, std::string_view scope) {
  return !c.token.empty() && c.identity > 0 && !c.deviceId.empty() && scope == vaultScope(c.identity, c.deviceId);
}

}  // namespace

void privateVaultRoute(App& app, Request& r, ResponseWriter& w) {
  VaultRequest in;
  if (auto d = decode(r, in); !d) return fail(w, 400, d.error().message);
  // Held to the end, keychain commands included, so that the pairing cannot
  // change under a request and vault requests run one at a time.
  std::lock_guard lock(app.pair->mu);
  if (!currentScope(app.pair->creds, in.scope)) return fail(w, 403, "session_expired");
  if (!validItemKey(in.key)) return fail(w, 400, kVaultRequestInvalid);
  auto vault = PrivateVault::open(app.store->folder(), in.scope);
  if (!vault) return fail(w, 500, vault.error().message);

  if (in.op == "get") {
    auto value = vault->get(in.key);
    if (!value) return fail(w, 500, value.error().message);
    return reply(w, ValueReply{value->value_or("null")});
  }
  if (in.op == "put") {
    if (!validVaultValue(in.value)) return fail(w, 400, kVaultRequestInvalid);
    if (auto put = vault->put(in.key, in.value); !put) return fail(w, 500, put.error().message);
    return jsonResponse(w, okReply);
  }
  if (in.op == "list") {
    auto rows = vault->list(in.key);
    if (!rows) return fail(w, 500, rows.error().message);
    return reply(w, RowsReply{std::move(*rows)});
  }
  if (in.op == "delete") {
    if (auto gone = vault->remove(in.key); !gone) return fail(w, 500, gone.error().message);
    return jsonResponse(w, okReply);
  }
  fail(w, 400, kVaultRequestInvalid);
}
