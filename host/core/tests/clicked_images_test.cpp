/*
 * Covers three small gates: which image addresses a page may have loaded after a click, which
 * bytes count as an image, and which activation tokens are accepted. For the first, a press is
 * recorded, allow() spends it and returns a path ending in a token, and addressFor() turns that
 * token back into the address. Time is passed in by the caller, so expiry is tested without
 * waiting.
 */
#include "clicked_images.hpp"

#include <gtest/gtest.h>

#include "activation_token.hpp"
#include "error.hpp"

using namespace marlune;
using Clock = ClickedImages::Clock;

TEST(ClickedImages, OneAddressPerRealPressAndOnlyWebAddresses) {
  ClickedImages images;
  const Clock::time_point t0 = Clock::now();
  // Script alone cannot get anything loaded: no press, no address.
  EXPECT_THROW(images.allow("https://img.example/a.png", t0), HostError);

  images.userGesture(t0);
  const std::string path = images.allow("https://img.example/a.png?q=1", t0);
  ASSERT_TRUE(path.starts_with(kClickedImagePath)) << path;
  // What follows the fixed prefix is the token, the key that addressFor() expects; the page gets
  // this path and not the address itself.
  const std::string token = path.substr(kClickedImagePath.size());
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(images.addressFor(token), "https://img.example/a.png?q=1");
  EXPECT_EQ(images.addressFor("0123"), std::nullopt);
  // The press is used up: a second address needs a second press.
  EXPECT_THROW(images.allow("https://img.example/b.png", t0), HostError);
  // A press long before the request does not count.
  images.userGesture(t0);
  // One second past the lifetime, the recorded press is too old to pay for an address.
  EXPECT_THROW(images.allow("https://img.example/b.png",
                            t0 + ClickedImages::kGestureLifetime + std::chrono::seconds(1)),
               HostError);
  // The same address clicked again keeps its token.
  images.userGesture(t0);
  EXPECT_EQ(images.allow("https://img.example/a.png?q=1", t0), path);

  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "data:image/png;base64,AA",
                          "https://user:pw@img.example/a.png", "http://", "/avatars/1.webp",
                          "https://img.example/a b.png", "https://img.example/\n.png"}) {
    SCOPED_TRACE(bad);
    // A fresh press for each bad address, so that the refusal can only come from the address.
    // Without it, the missing press alone would throw the same HostError and the row would prove
    // nothing.
    images.userGesture(t0);
    EXPECT_THROW(images.allow(bad, t0), HostError);
  }
  // The scheme is matched whatever its case, and an explicit port is allowed.
  images.userGesture(t0);
  EXPECT_NO_THROW(images.allow("HTTP://Img.Example:8080/x", t0));
}

TEST(ClickedImages, OnlyRasterImagesAreRecognised) {
  struct Case {
    // Contents with zero bytes are built with an explicit length. The icon is 6 header bytes plus
    // 20 zeros; without the 6, the header would vanish at its first zero.
    std::string bytes;
    const char* type;  // nullptr: refused
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"\xff\xd8\xff\xe0 jfif", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("BM") + std::string(30, '\0'), "image/bmp"},
      {std::string("\0\0\1\0\1\0", 6) + std::string(20, '\0'), "image/vnd.microsoft.icon"},
      {std::string("\0\0\0\x1c"
                   "ftypavif",
                   12),
       "image/avif"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x</script></svg>", nullptr},
      {"<!doctype html><script>", nullptr},
      {"{\"secret\":1}", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 12));
    const auto type = sniffImageType(c.bytes);
    if (c.type)
      EXPECT_EQ(type, c.type);
    else
      EXPECT_EQ(type, std::nullopt);
  }
}

// Length is tested on both sides of the limit: exactly kMaxActivationTokenBytes passes, one more
// fails. A space is refused along with control characters and non-ASCII letters.
TEST(ActivationToken, OnlyShortPrintableTokensAreUsed) {
  struct Case {
    std::string token;
    bool accepted;
  } cases[] = {
      {"gnome-shell/Terminal/2345-0-host_TIME12345", true},
      {"0123456789abcdef-_./:=", true},
      {std::string(kMaxActivationTokenBytes, 'a'), true},
      {std::string(kMaxActivationTokenBytes + 1, 'a'), false},
      {std::string(16 * 1024 * 1024, 'a'), false},
      {"", false},
      {"with space", false},
      {"line\nbreak", false},
      {std::string("nul\0inside", 10), false},
      {"\xc3\xa9t\xc3\xa9", false},
      {"\x1b[2J", false},
  };
  for (const auto& c : cases) {
    // Shortened so that a failure does not print the 16 MiB token.
    SCOPED_TRACE(c.token.substr(0, 40));
    EXPECT_EQ(acceptableActivationToken(c.token), c.accepted);
  }
}
