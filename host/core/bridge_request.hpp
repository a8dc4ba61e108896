#pragma once
// Reading a bridge request's JSON text: {"cmd": NAME, "args": {...}}.
#include <cstddef>
#include <string_view>

#include "json.hpp"

namespace marlune {

// Deeper nesting than any page request needs; far below what would exhaust a stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// How deeply arrays and objects nest in `text` (brackets inside strings do not count);
// stops counting once past `limit`.
std::size_t jsonNestingDepth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Parses `text`; throws HostError for text nested deeper than kMaxJsonDepth, and
// Json::parse_error for text that is not JSON.
Json parseBridgeJson(std::string_view text);

}  // namespace marlune
