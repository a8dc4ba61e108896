#pragma once
// Text that goes to the standard streams. Parts of a log line can come from outside (a
// requested address, a system error about a link): written raw, they could move the
// cursor, recolour the terminal or forge whole lines.
#include <string>
#include <string_view>

namespace marlune {

// `text` with every control character (C0, DEL, C1), every byte that is not valid UTF-8
// and the backslash written as an escape ("\n", "\x1b", "\u009b", "\\"), so it stays on
// one line and shows as written.
std::string escapeForLog(std::string_view text);

}  // namespace marlune
