#pragma once
// The window operations the pages and the tray ask for, on the GTK window "main".
#include <gtk/gtk.h>

#include <string>

#include "platform.hpp"

namespace marlune::gtk {

class GtkWindowControl : public WindowControl {
 public:
  explicit GtkWindowControl(GtkWindow* window);
  ~GtkWindowControl() override;
  GtkWindowControl(const GtkWindowControl&) = delete;
  GtkWindowControl& operator=(const GtkWindowControl&) = delete;
  void show(const std::string& label) override;
  void focus(const std::string& label) override;
  void hide(const std::string& label) override;
  // Used by the tray and the close handler, on the main thread.
  void hide();
  void showAndFocus();
  // The token of the user action that asks for the window (XDG_ACTIVATION_TOKEN or a
  // tray's): set before presenting, or a Wayland compositor may refuse to raise it.
  void setActivationToken(const std::string& token);
  // Shown and holding the keyboard focus.
  bool isActive() const;

 private:
  void requireMain(const std::string& label) const;
  GtkWindow* window_;
  bool iconified_ = false;
};

}  // namespace marlune::gtk
