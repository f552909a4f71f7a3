// The API router: one row per path and method, matched exactly and
// case-sensitively. An unknown path gets 404 in plain text; a known path with
// a method its rows do not list gets 405 {"error":"método inválido"}. A row's
// body limit is what its handler may read (Request::bodyLimit); 0 means the
// route reads no body.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "library/version.h"
#include "server/http.h"

class App;

using RouteHandler = void (*)(App&, Request&, ResponseWriter&);

struct Route {
  std::string_view path;
  std::string_view method;
  std::size_t bodyLimit;
  RouteHandler handle;
};

// Every row, in the order the routes are documented.
std::span<const Route> routeTable();

// Finds the row for the request and runs it, or answers 404 or 405.
void route(App& app, Request& r, ResponseWriter& w);
