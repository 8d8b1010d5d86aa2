// Base64 over OpenSSL's block coder, which encodes and decodes whole groups
// of four characters; the checks before decoding make it strict, since the
// block decoder alone would pass over blanks and take a partial group.
#include "common/base64/base64.h"

#include <openssl/evp.h>

#include <cctype>

namespace qtools::base64 {

namespace {

// How many "=" end the text: the bytes missing from its last group.
size_t paddingOf(std::string_view text) { return text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0; }

// Whether `text` is whole groups of four alphabet characters, the last group
// possibly ending in one or two "=".
bool wellFormed(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i + paddingOf(text) < text.size(); ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

std::string Encode(std::string_view data) {
  // One byte more for the terminating NUL that the block coder writes.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Decode(std::string_view text, std::string_view skipped) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (skipped.find(c) == std::string_view::npos) compact += c;
  }
  if (!wellFormed(compact)) return Errorf("invalid Base64 text %q", text);
  std::string out(3 * (compact.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
  if (n < 0) return Errorf("invalid Base64 text %q", text);
  // The block decoder counts the bytes that padding stands for; drop them.
  out.resize(static_cast<size_t>(n) - paddingOf(compact));
  return out;
}

}  // namespace qtools::base64
