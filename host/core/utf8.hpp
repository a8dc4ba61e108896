#pragma once
// One UTF-8 decoder for the whole host, so that every place agrees on what is valid.
#include <cstddef>
#include <string_view>

namespace marlune {

struct Utf8Step {
  char32_t codePoint;  // valid only when `length` > 0
  std::size_t length;  // bytes of the well-formed sequence at the position, 0 when ill-formed
  std::size_t skip;    // when ill-formed: the maximal ill-formed subpart (at least 1 byte)
};

// Decodes the sequence at s[i] (i < s.size()). Overlong forms, surrogates, values above
// U+10FFFF and truncated sequences are ill-formed.
inline Utf8Step decodeUtf8At(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, 0};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  if (len == 0) return {0, 0, 1};
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (k == len) return {cp, len, 0};
  return {0, 0, k};
}

inline bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8At(s, i);
    if (step.length == 0) return false;
    i += step.length;
  }
  return true;
}

}  // namespace marlune
