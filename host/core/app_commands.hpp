#pragma once
// The pages' operations on the window, the application, the clipboard, links and the
// stored API key.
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
  std::string providerBaseUrl;
};

// Adds showWindow, focusWindow, appVersion, writeClipboardText, openLink, loadApiKey,
// storeApiKey and providerBaseUrl. `services` must outlive the dispatcher.
void registerAppCommands(Dispatcher& dispatcher, AppServices& services);

// Whether `link` matches ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ : only mail, phone and
// web addresses with a word character right after the scheme may leave the program.
bool linkMatchesPattern(std::string_view link);

// The link as it is handed to the desktop. A "mailto:" link keeps only the usual mail
// fields (to, cc, bcc, subject, body) of its query and loses its fragment: others, such
// as "attach", make some mail programs attach local files. Other links are unchanged.
std::string linkToOpen(std::string_view link);

}  // namespace marlune
