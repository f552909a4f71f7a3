// Standard base64 (RFC 4648 alphabet, padded), the form every byte value takes
// inside JSON, the keychain and the sealed texts.
#pragma once

#include <string>
#include <string_view>

#include "library/error.h"

std::string base64Encode(std::string_view bytes);

// Only the padded standard form is read: a length that is a multiple of four,
// no white space, padding only at the end. Anything else is "base64 inválido".
Result<std::string> base64Decode(std::string_view text);
