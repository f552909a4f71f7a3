/*
 * Converts between bytes and padded base64 with OpenSSL's block functions, adding the strict shape
 * checks and exact lengths these leave to the caller.
 */
#include "secrets/base64.h"

#include <openssl/evp.h>

namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (out.empty()) return out;
  // EVP_EncodeBlock also writes a zero after the text, which lands on the string's own terminator.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // EVP_DecodeBlock skips white space at the ends and reports padding as zero
  // bytes, so the shape is checked here and the padding taken off after.
  if (text.size() % 4 != 0) return err("base64 inválido");
  size_t pad = 0;
  // At most two signs count as padding; a third falls in the range checked below and is refused.
  // For QQ== pad is 2, so the three decoded bytes shrink to one.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - pad; ++i)
    if (!inAlphabet(text[i])) return err("base64 inválido");
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return err("base64 inválido");
  out.resize(out.size() - pad);
  return out;
}
