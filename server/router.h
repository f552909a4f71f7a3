// The API router: every path under /api/ matched exactly, 404 in plain text
// for an unknown path, 405 {"error":"método inválido"} for a method the path
// does not list. Each route reads its body under its own byte limit.
#pragma once

#include <string_view>

inline constexpr std::string_view kVersion = "1.0.2";
