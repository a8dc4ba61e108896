#pragma once
// What the window, clipboard, link and API-key commands act on, and the pattern a link
// must match before it leaves the program.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform.hpp"
#include "provider_forward.hpp"

namespace marlune {

class ClickedImages;

// The largest picture taken from the clipboard: more than any picture worth sending needs.
inline constexpr std::size_t kMaxClipboardImageBytes = 40u * 1024u * 1024u;

struct AppServices {
  WindowControl& window;
  Clipboard& clipboard;
  CredentialStore& credentials;
  Opener& opener;
  // The provider base URL in force, and what an empty one in keys.json stands for.
  ProviderBaseSource providerBase;
  // Remote images the user clicked (clicked_images.hpp); null: none can be loaded.
  ClickedImages* clickedImages = nullptr;
  // The page has taken `bytes` in all from the provider reply `stream` (kStreamHeader), so
  // the host may read further. Any thread.
  std::function<void(std::uint64_t stream, std::uint64_t bytes)> replyTaken;
};

// Whether `link` matches ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ : only mail, phone and
// web addresses with a word character right after the scheme may leave the program.
bool linkMatchesPattern(std::string_view link);

// The link as it is handed to the desktop. A "mailto:" link keeps only the usual mail
// fields (to, cc, bcc, subject, body) of its query and loses its fragment: others, such
// as "attach", make some mail programs attach local files. Other links are unchanged.
std::string linkToOpen(std::string_view link);

}  // namespace marlune
