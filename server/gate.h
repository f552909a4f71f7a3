// The session gate and the conventions every API handler shares: how a JSON
// reply, an error and a request body are written and read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "library/error.h"
#include "library/json_codec.h"
#include "server/http.h"

inline constexpr std::string_view kSessionCookie = "rudizov_irizidu";

// 32 bytes of the system's random source as 64 lower-case hex digits; a
// failing source ends the program, which cannot run without a token.
std::string randomToken();

// The five protective headers, replacing earlier values.
void protect(http::fields& headers);

// True when `presented` is the token; the time taken does not depend on
// where the first difference lies.
bool equalToken(std::string_view token, std::string_view presented);

// Compact JSON, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced.
std::string encodeJSON(const nlohmann::ordered_json& value);
// The same escaping over compact JSON text.
std::string escapeJSON(std::string compact);

// Status 200, the value and a line break.
void jsonResponse(ResponseWriter& w, const nlohmann::ordered_json& value);
// The same for a value already written as compact JSON text.
void jsonTextResponse(ResponseWriter& w, std::string compact);
// The status and {"error": text} with a line break.
void fail(ResponseWriter& w, int status, std::string_view error);

// The body, at most `limit` bytes, or "pedido inválido".
Result<std::string> readBody(Request& r, size_t limit);
// The first JSON value of a body of at most `limit` bytes, or "pedido inválido".
Result<nlohmann::json> readJSON(Request& r, size_t limit);

// Reads the body into dst: unknown members ignored, missing ones keep their
// zero value, a wrong type, malformed JSON or a body over `limit` bytes give
// "pedido inválido".
template <class T>
Result<> decode(Request& r, T& dst, size_t limit) {
  auto body = readBody(r, limit);
  if (!body) return std::unexpected(body.error());
  T fresh{};
  if (!decodeFirstJson(*body, fresh)) return err("pedido inválido");
  dst = std::move(fresh);
  return {};
}

// The same under the request's route limit.
template <class T>
Result<> decode(Request& r, T& dst) {
  return decode(r, dst, r.bodyLimit);
}

// Serves an interface file under its name; "/" is the index page.
void serveInterface(Request& r, ResponseWriter& w);
