// QR Code images for the phone to read: the payload at error-correction level
// M, drawn black on white with a quiet zone of at least four modules, in a
// square PNG of the size asked for.
#pragma once

#include <string>
#include <string_view>

#include "library/error.h"

// The PNG file's bytes.
Result<std::string> qrPNG(std::string_view payload, int pixels);

// "data:image/png;base64," followed by the image; only the prefix when the
// payload cannot be encoded.
std::string qrDataURL(std::string_view payload, int pixels);
