// Picks the tray backend: a StatusNotifierItem when a watcher is on the session bus,
// the XEmbed icon otherwise.
#include "tray.hpp"
#include "log_text.hpp"

#include <gio/gio.h>

#include <iostream>

#include "gerror.hpp"
#include "glib_owner.hpp"
#include "tray_backends.hpp"

namespace marlune::gtk {

namespace {

Owned<GdkPixbuf> decodePng(GBytes* png) {
  Owned<GInputStream> in(g_memory_input_stream_new_from_bytes(png));
  GError* error = nullptr;
  Owned<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_stream(in.get(), nullptr, &error));
  if (!pixbuf) throwGError(error, "unknown error", "cannot decode the tray icon");
  if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) {
    pixbuf.reset(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
  }
  return pixbuf;
}

}  // namespace

Tray::~Tray() = default;

std::unique_ptr<Tray> Tray::create(GBytes* pngIcon, TrayHandlers handlers) {
  Owned<GdkPixbuf> icon = decodePng(pngIcon);
  Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));

  std::unique_ptr<Tray> tray;
  if (bus && statusNotifierWatcherOnBus(bus.get())) {
    try {
      tray = makeStatusNotifierTray(bus.get(), icon.get(), handlers);
    } catch (const std::exception& e) {
      std::cerr << "tray: " << escapeForLog(e.what()) << "; using the XEmbed tray" << std::endl;
    }
  }
  // No StatusNotifier host to show the item: an XEmbed tray may still be there.
  if (!tray) tray = makeXEmbedTray(icon.get(), std::move(handlers));
  return tray;
}

}  // namespace marlune::gtk
