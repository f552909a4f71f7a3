// The JSON bodies of the local API routes. Members missing from a body keep
// these zero values; unknown members are ignored.
#pragma once

#include <string>

#include "library/json_fields.h"
#include "library/store.h"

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

// The value as sent (its text, white space aside): "" when the member is missing.
struct ExtraRequest {
  std::string key;
  std::string value;
};
void fields(Is<ExtraRequest> auto& r, auto&& m) {
  m("key", r.key);
  m("value", r.value, rawJson);
}

struct KeyRequest {
  std::string key;
};
void fields(Is<KeyRequest> auto& r, auto&& m) { m("key", r.key); }

struct EntryRequest {
  Podcast podcast;
  Episode episode;
  std::string op;
  bool on = false;
};
void fields(Is<EntryRequest> auto& r, auto&& m) {
  m("podcast", r.podcast);
  m("episode", r.episode);
  m("op", r.op);
  m("on", r.on);
}

struct ProgressRequest {
  std::string key;
  double position = 0;
  double duration = 0;
  bool done = false;
  bool active = false;
};
void fields(Is<ProgressRequest> auto& r, auto&& m) {
  m("key", r.key);
  m("position", r.position);
  m("duration", r.duration);
  m("done", r.done);
  m("active", r.active);
}
