#pragma once
// Global hot keys through the desktop's GlobalShortcuts portal (Wayland sessions of KDE
// Plasma 5.27+ and GNOME 48+): one session, the shortcut "summon" bound to the accelerator
// the page registers and, when the user set one, "ask"; presses arrive as the portal's
// Activated signal.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "accelerator.hpp"
#include "glib_owner.hpp"
#include "hotkeys.hpp"

namespace marlune::gtk {

class PortalHotKeys : public HotKeyBackend {
 public:
  // Null when the session bus has no GlobalShortcuts portal. Call on the main thread.
  static std::unique_ptr<PortalHotKeys> create(PressHandler onPress);
  ~PortalHotKeys() override;
  PortalHotKeys(const PortalHotKeys&) = delete;
  PortalHotKeys& operator=(const PortalHotKeys&) = delete;

  // Asks the portal to bind the combination; its answer comes later and is logged (the
  // desktop may ask the user, or pick another trigger).
  void grab(const Accelerator& accelerator, HotKeyUse use) override;
  void ungrab(const Accelerator& accelerator, HotKeyUse use) override;

 private:
  PortalHotKeys(Owned<GDBusConnection> bus, PressHandler onPress);
  using Response = std::function<void(guint32 code, GVariant* results)>;
  // Calls a portal method that answers through a Request object; `options` gets its
  // handle_token here, and the Response is subscribed to before the call goes out.
  void request(const char* method, GVariant* (*params)(PortalHotKeys&, GVariant* options),
               GVariantBuilder* options, Response onResponse);
  void bind();
  GVariant* shortcutsVariant() const;
  static void onActivated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer self);

  Owned<GDBusConnection> bus_;
  PressHandler onPress_;
  std::string session_;  // the session handle, once the portal made one
  bool creatingSession_ = false;
  std::map<HotKeyUse, Accelerator> wanted_;  // what each shortcut stands for; none after ungrab
  guint activatedSub_ = 0;
  unsigned tokens_ = 0;
};

// The XDG shortcut text ("CTRL+SHIFT+BackSpace") of an accelerator; "" when its key has no
// keysym.
std::string portalTrigger(const Accelerator& accelerator);

}  // namespace marlune::gtk
