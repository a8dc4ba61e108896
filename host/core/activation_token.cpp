/*
 * Tests the size before the bytes, so the scan never covers more than kMaxActivationTokenBytes,
 * however long the token is.
 */
#include "activation_token.hpp"

#include <algorithm>

namespace marlune {

bool acceptableActivationToken(std::string_view token) {
  return !token.empty() && token.size() <= kMaxActivationTokenBytes &&
         std::all_of(token.begin(), token.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u > 0x20 && u < 0x7f;
         });
}

}  // namespace marlune
