// Picks the tray backend: a StatusNotifierItem when a watcher is on the session bus,
// the XEmbed icon otherwise.
#include "tray.hpp"

#include <gio/gio.h>

#include <iostream>

#include "gerror.hpp"
#include "tray_backends.hpp"

namespace marlune::gtk {

namespace {

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

PixbufPtr decodePng(GBytes* png) {
  GError* error = nullptr;
  GInputStream* in = g_memory_input_stream_new_from_bytes(png);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, &error);
  g_object_unref(in);
  if (!pixbuf) throwGError(error, "unknown error", "cannot decode the tray icon");
  if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
    GdkPixbuf* withAlpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    pixbuf = withAlpha;
  }
  return PixbufPtr(pixbuf);
}

}  // namespace

Tray::~Tray() = default;

std::unique_ptr<Tray> Tray::create(GBytes* pngIcon, TrayHandlers handlers) {
  PixbufPtr icon = decodePng(pngIcon);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) g_clear_error(&error);

  std::unique_ptr<Tray> tray;
  if (bus && statusNotifierWatcherOnBus(bus)) {
    try {
      tray = makeStatusNotifierTray(bus, icon.get(), handlers);
    } catch (const std::exception& e) {
      std::cerr << "tray: " << e.what() << "; using the XEmbed tray" << std::endl;
    }
  }
  if (bus) g_object_unref(bus);
  // No StatusNotifier host to show the item: an XEmbed tray may still be there.
  if (!tray) tray = makeXEmbedTray(icon.get(), std::move(handlers));
  return tray;
}

}  // namespace marlune::gtk
