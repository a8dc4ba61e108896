#pragma once
// "Ask about the selection": the text the user had selected (or copied) when they asked, made
// fit for the message box, and held here until the page takes it. The page may be loading, or
// loaded again after its web process was ended, when the ask comes: it takes what waits once
// it is there.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace marlune {

// The most of a selection the page is given, in bytes of UTF-8.
inline constexpr std::size_t kAskTextLimit = 100 * 1024;

struct AskText {
  std::string text;  // "" when nothing usable was selected
  bool cut = false;  // the selection was longer than the limit
};

// The selection as it may go into the message box: ill-formed UTF-8 and control characters
// other than tab and line breaks dropped, line breaks as "\n", blank lines at both ends and
// white space at the end removed, and at most `limit` bytes, cut between two characters.
// Text that holds nothing but white space gives "". Reads no further into `raw` than it needs.
AskText askTextFrom(std::string_view raw, std::size_t limit = kAskTextLimit);

// True when `raw` holds something askTextFrom keeps: a selection of nothing but white space
// is no selection, and the clipboard is asked instead.
bool hasAskableText(std::string_view raw);

// The asks waiting for the page: only the latest counts.
class AskInbox {
 public:
  // What was read for an ask; `shownAt` is when the window was shown for it (wall-clock
  // milliseconds) and `heldBack` how long the window waited for the selection (milliseconds),
  // both passed on for the benchmark. Returns the page function to tell, or none
  // while no page listens.
  std::optional<std::uint32_t> put(AskText ask, double shownAt, double heldBack = 0);
  // The page function to tell when an ask waits (with the ask, or null when it was taken
  // already); a page loaded again registers its own.
  void listen(std::uint32_t handler);
  // The page has gone: nobody is told until the next page listens.
  void forgetListener();
  // {text, cut, limit, shownAt, heldBack} once per ask, then null.
  Json take();

 private:
  std::mutex mutex_;
  std::optional<AskText> waiting_;
  double shownAt_ = 0;
  double heldBack_ = 0;
  std::optional<std::uint32_t> handler_;
};

}  // namespace marlune
