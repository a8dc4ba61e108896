/*
 * Guards the JSON parser: one pass over the text measures its bracket nesting, and text beyond the
 * limit is refused before parsing starts.
 */
#include "bridge_request.hpp"

#include "error.hpp"

namespace marlune {

std::size_t jsonNestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Stops early: with limit 2, "[[[" returns 3 at the third bracket.
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Json parseBridgeJson(std::string_view text) {
  if (jsonNestingDepth(text) > kMaxJsonDepth) {
    throw HostError("JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  }
  return Json::parse(text);
}

}  // namespace marlune
