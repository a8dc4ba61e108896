#pragma once
// The tray icon and its menu ("Hide", separator, "Quit Marlune").
//
// With a StatusNotifierWatcher on the session bus the icon is a StatusNotifierItem whose menu
// is served over com.canonical.dbusmenu; without one it is an XEmbed GtkStatusIcon with a
// GtkMenu. Either way the handlers run on the GTK main loop.
#include <glib.h>

#include <functional>
#include <memory>
#include <string>

namespace marlune::gtk {

struct TrayHandlers {
  std::function<void()> leftClick, rightClick, doubleClick;
  // Called with the id of the chosen menu item, which names the action it stands for:
  // "hide" or "quit".
  std::function<void(const std::string& id)> menuItem;
  // The activation token a StatusNotifierHost hands over before Activate (Wayland).
  std::function<void(const std::string& token)> activationToken;
};

class Tray {
 public:
  // Call on the main thread, after gtk_init. The PNG is decoded at once (the bytes need not
  // outlive the call); an undecodable image throws std::runtime_error.
  static std::unique_ptr<Tray> create(GBytes* pngIcon, TrayHandlers handlers);
  virtual ~Tray();

  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 protected:
  Tray() = default;
};

}  // namespace marlune::gtk
