#pragma once
// Remote images in replies load only when the user clicks them, and then through the host:
// the page never reaches another site itself (its policy allows images from our own origin
// only), so script that got into the page cannot send data out through image addresses.
// The host fetches an address only after a real press in the web view (pointer or key, seen
// by the host, not by the page) and only the one address asked for right after it.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace marlune {

// The path of our own origin under which clicked images are served: "/_image/<token>".
inline constexpr std::string_view kClickedImagePath = "/_image/";
// Larger images are refused: a picture in a reply is rarely more than a few MB.
inline constexpr std::size_t kMaxClickedImageBytes = 16u * 1024u * 1024u;

// The image type of `bytes` by their leading bytes: PNG, JPEG, GIF, WebP, BMP, ICO or AVIF
// ("image/png", …). No value for anything else, SVG included (it is a document that can
// carry script, and it would be served from our own origin).
std::optional<std::string> sniffImageType(std::string_view bytes);

class ClickedImages {
 public:
  using Clock = std::chrono::steady_clock;
  // A press must be followed by its request within this time.
  static constexpr std::chrono::seconds kGestureLifetime{10};

  // A real press of a pointer button or key in the web view. Main loop.
  void userGesture(Clock::time_point now = Clock::now());

  // Lets `url` be fetched, using up the last press; returns the path to give the image
  // ("/_image/<token>"). Throws HostError without a fresh press, or when `url` is not an
  // http(s) address without user information. Any thread.
  std::string allow(std::string_view url, Clock::time_point now = Clock::now());

  // The address a token stands for. Any thread.
  std::optional<std::string> addressFor(std::string_view token) const;

 private:
  static constexpr std::size_t kKept = 256;  // the oldest tokens are forgotten
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> gesture_;
  std::deque<std::pair<std::string, std::string>> allowed_;  // token → address
};

}  // namespace marlune
