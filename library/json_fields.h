// How a record names its JSON members, once, for both reading and writing.
// A record type R gets a free function in its own namespace:
//
//   void fields(Is<R> auto& r, auto&& member) {
//     member("title", r.title);
//     member("description", r.description, omitEmpty);
//   }
//
// Names are plain ASCII (written without escaping); members are written in the order listed. The codec (json_codec.h) calls it
// with a const record when writing and a mutable one when reading.
#pragma once

#include <concepts>
#include <type_traits>

template <class T, class R>
concept Is = std::same_as<std::remove_const_t<T>, R>;

enum JsonFlags : unsigned {
  omitEmpty = 1,  // not written when "", 0, false, an empty list or map, or absent
  rawJson = 2,    // a std::string (or the values of a map of them) holding compact JSON text
};
