#pragma once
// The desktop services the commands use: the clipboard (clipboard.cpp), the stored API
// key (secret_store.cpp) and the default handler for links (uri_opener.cpp).
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "platform.hpp"

namespace marlune::gtk {

class GtkClipboardService : public Clipboard {
 public:
  void writeText(const std::string& text) override;
  std::optional<ClipboardImage> readImage() override;
};

class SecretCredentialStore : public CredentialStore {
 public:
  std::string loadApiKey() override;
  void storeApiKey(const std::string& key) override;
};

class GioOpener : public Opener {
 public:
  void openUri(const std::string& uri) override;
};

}  // namespace marlune::gtk
