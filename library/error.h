// The error value of every fallible operation: a text for the user in the
// system's words, or a lower-case service code that callers compare.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> err(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// The system's own text for an errno value ("No such file or directory").
inline std::string systemError(int code) { return std::error_code(code, std::generic_category()).message(); }
