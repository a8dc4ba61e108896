#include "ask.hpp"

#include <utility>

#include "utf8.hpp"

namespace marlune {
namespace {

bool isWhite(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n';
}

// C0 and C1 controls other than tab and line feed, and DEL: a terminal's escape sequences or
// a binary owner's bytes, nothing a reader of the quote wants.
bool isDropped(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

// True when anything but white space or dropped bytes follows position `i`.
bool contentFollows(std::string_view raw, std::size_t i) {
  while (i < raw.size()) {
    const Utf8Step step = decodeUtf8At(raw, i);
    if (step.length == 0) {
      i += step.skip;
      continue;
    }
    if (!isWhite(step.codePoint) && step.codePoint != '\r' && !isDropped(step.codePoint))
      return true;
    i += step.length;
  }
  return false;
}

}  // namespace

AskText askTextFrom(std::string_view raw, std::size_t limit) {
  AskText out;
  std::string& text = out.text;
  std::size_t kept = 0;  // the length up to the last character that is not white space
  for (std::size_t i = 0; i < raw.size();) {
    const Utf8Step step = decodeUtf8At(raw, i);
    if (step.length == 0) {
      i += step.skip;
      continue;
    }
    const std::size_t at = i;
    std::string_view bytes = raw.substr(i, step.length);
    char32_t c = step.codePoint;
    i += step.length;
    if (c == '\r') {
      if (i < raw.size() && raw[i] == '\n') ++i;
      c = '\n';
      bytes = "\n";
    } else if (isDropped(c)) {
      continue;
    }
    // Blank lines before the first word go, with the blanks on them; the first line with a
    // word keeps its indentation.
    if (kept == 0 && c == '\n') {
      text.clear();
      continue;
    }
    if (text.size() + bytes.size() > limit) {
      out.cut = contentFollows(raw, at);
      break;
    }
    text += bytes;
    if (!isWhite(c)) kept = text.size();
  }
  text.resize(kept);
  return out;
}

bool hasAskableText(std::string_view raw) {
  return contentFollows(raw, 0);
}

std::optional<std::uint32_t> AskInbox::put(AskText ask, double shownAt, double heldBack) {
  std::lock_guard lock(mutex_);
  waiting_ = std::move(ask);
  shownAt_ = shownAt;
  heldBack_ = heldBack;
  return handler_;
}

void AskInbox::listen(std::uint32_t handler) {
  std::lock_guard lock(mutex_);
  handler_ = handler;
}

void AskInbox::forgetListener() {
  std::lock_guard lock(mutex_);
  handler_.reset();
}

Json AskInbox::take() {
  std::lock_guard lock(mutex_);
  if (!waiting_) return nullptr;
  Json ask{{"text", std::move(waiting_->text)},
           {"cut", waiting_->cut},
           {"limit", kAskTextLimit},
           {"shownAt", shownAt_},
           {"heldBack", heldBack_}};
  waiting_.reset();
  return ask;
}

}  // namespace marlune
