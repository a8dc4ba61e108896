#pragma once
// The pages' operations on the window, the application, the clipboard, links and the
// stored API key.
#include <functional>
#include <string>
#include <string_view>

#include "dispatcher.hpp"
#include "platform.hpp"

namespace marlune {

struct AppServices {
  WindowControl& window;
  Clipboard& clipboard;
  CredentialStore& credentials;
  Opener& opener;
  // The provider base URL in force (read anew on every call).
  std::function<std::string()> providerBaseUrl;
};

// Adds showWindow, focusWindow, appVersion, writeClipboardText, openLink, loadApiKey,
// storeApiKey and providerBaseUrl. `services` must outlive the dispatcher.
void registerAppCommands(Dispatcher& dispatcher, AppServices& services);

// Whether `link` matches ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ : only mail, phone and
// web addresses with a word character right after the scheme may leave the program.
bool linkMatchesPattern(std::string_view link);

}  // namespace marlune
