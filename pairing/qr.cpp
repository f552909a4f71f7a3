/*
 * Draws a payload as a square grey PNG held in memory. qrPNG encodes the text, enlarges each
 * module into a pixel buffer and has writeGray compress that through libpng; qrDataURL wraps the
 * result as a data URL.
 */
#include "pairing/qr.h"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <memory>
#include <vector>

#include "secrets/base64.h"

namespace {

constexpr std::string_view kDataPrefix = "data:image/png;base64,";
constexpr int kQuietModules = 4;

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void appendBytes(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Given null, libpng would fall back on its own flush, which treats the io pointer as a FILE*;
// here it is a std::string.
void noFlush(png_structp) {}

// Kept apart from every object with a destructor: libpng reports errors by
// longjmp, which must not cross one.
bool writeGray(std::string* out, const std::vector<png_bytep>* rows, int pixels) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendBytes, noFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(pixels), static_cast<png_uint_32>(pixels), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows->data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> qrPNG(std::string_view payload, int pixels) {
  std::string text(payload);
  // c_str() ends at the first NUL for the encoder, which would quietly draw a shortened payload.
  if (text.find('\0') != std::string::npos) return err("código QR inválido");
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return err("código QR inválido");
  const int modules = code->width;
  // Modules get a whole number of pixels. A symbol 29 modules wide at 280 pixels gives 280 / 37 =
  // 7 per module and an offset of (280 - 203) / 2 = 38, above the 28 that four quiet modules need.
  // Zero or negative pixels also end below 1, before the buffer is sized.
  const int scale = pixels / (modules + 2 * kQuietModules);
  if (scale < 1) return err("código QR inválido");
  const int offset = (pixels - modules * scale) / 2;

  std::vector<unsigned char> image(static_cast<size_t>(pixels) * pixels, 0xff);
  for (int y = 0; y < modules; y++)
    for (int x = 0; x < modules; x++) {
      // Bit 0 holds the colour; the other bits describe the module's role in the symbol.
      if (!(code->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < scale; dy++)
        for (int dx = 0; dx < scale; dx++)
          image[static_cast<size_t>(offset + y * scale + dy) * pixels + offset + x * scale + dx] = 0;
    }
  std::vector<png_bytep> rows(static_cast<size_t>(pixels));
  for (int y = 0; y < pixels; y++) rows[y] = image.data() + static_cast<size_t>(y) * pixels;

  std::string out;
  if (!writeGray(&out, &rows, pixels)) return err("código QR inválido");
  return out;
}

std::string qrDataURL(std::string_view payload, int pixels) {
  std::string url(kDataPrefix);
  if (auto png = qrPNG(payload, pixels)) url += base64Encode(*png);
  return url;
}
