#pragma once
// GTK/GLib/libsecret implementations of the core's platform interfaces.
#include <gtk/gtk.h>

#include <string>

#include "platform.hpp"

namespace marlune::gtk {

class GtkWindowControl : public WindowControl {
 public:
  explicit GtkWindowControl(GtkWindow* window);
  void show(const std::string& label) override;
  void focus(const std::string& label) override;
  // Used by the tray and the close handler, on the main thread.
  void hide();
  void showAndFocus();

 private:
  void requireMain(const std::string& label) const;
  GtkWindow* window_;
  bool iconified_ = false;
};

class GtkClipboardService : public Clipboard {
 public:
  void writeText(const std::string& text) override;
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
