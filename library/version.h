// The program's version: shown by the state route and carried in the User-Agent.
#pragma once

#include <string_view>

inline constexpr std::string_view kVersion = "1.0.2";
