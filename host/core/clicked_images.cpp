/*
 * Trades one recent user press for permission to load one remote image. A permitted address is
 * stored under a random token, and the page gets back only a path on the own origin; the token is
 * later turned back into the address. The press and the token list share one mutex, since calls
 * may come from different threads.
 */
#include "clicked_images.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "error.hpp"

namespace marlune {

std::optional<std::string> sniffImageType(std::string_view b) {
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("BM") && b.size() >= 26) return "image/bmp";
  // The explicit length is needed: built from the bare literal, the view would end at its first
  // zero byte.
  if (starts(std::string_view("\0\0\1\0", 4)) && b.size() >= 22) return "image/vnd.microsoft.icon";
  if (starts("ftypavif", 4) || starts("ftypavis", 4)) return "image/avif";
  return std::nullopt;
}

void ClickedImages::userGesture(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  gesture_ = now;
}

std::string ClickedImages::allow(std::string_view url, Clock::time_point now) {
  std::string lowered(url.substr(0, 8));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t schemeEnd = lowered.rfind("://", 5);
  const bool web = lowered.starts_with("http://") || lowered.starts_with("https://");
  const std::string_view rest = web ? url.substr(schemeEnd + 3) : std::string_view();
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!web || authority.empty() || authority.find('@') != std::string_view::npos ||
      url.size() > 8192 ||
      std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    throw HostError("not an image address that can be loaded");

  std::lock_guard lock(mutex_);
  if (!gesture_ || now < *gesture_ || now - *gesture_ > kGestureLifetime)
    throw HostError("a remote image loads only when it is clicked");
  // The press is used up even when the address is already known, but a malformed address was
  // refused earlier and leaves it usable.
  gesture_.reset();
  for (const auto& [token, address] : allowed_)
    if (address == url) return std::string(kClickedImagePath) + token;
  if (sodium_init() < 0) throw HostError("no random source for the image token");
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  std::string token;
  for (unsigned char c : raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    token += kHex[c >> 4];
    token += kHex[c & 15];
  }
  // Sixteen random bytes give a 32-digit token. The 257th entry pushes out the oldest, whose path
  // then no longer resolves.
  allowed_.emplace_back(token, std::string(url));
  if (allowed_.size() > kKept) allowed_.pop_front();
  return std::string(kClickedImagePath) + token;
}

std::optional<std::string> ClickedImages::addressFor(std::string_view token) const {
  std::lock_guard lock(mutex_);
  for (const auto& [t, address] : allowed_)
    if (t == token) return address;
  return std::nullopt;
}

}  // namespace marlune
