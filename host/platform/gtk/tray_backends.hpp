#pragma once
// The tray backends the chooser in tray.cpp picks from; each lives in its own file.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <memory>

#include "tray.hpp"

namespace marlune::gtk {

// StatusNotifierItem with a com.canonical.dbusmenu menu (tray_sni.cpp).
bool statusNotifierWatcherOnBus(GDBusConnection* bus);
// Throws HostError when the item cannot be exported.
std::unique_ptr<Tray> makeStatusNotifierTray(GDBusConnection* bus, GdkPixbuf* icon,
                                             TrayHandlers handlers);

// XEmbed GtkStatusIcon with a GtkMenu (tray_xembed.cpp).
std::unique_ptr<Tray> makeXEmbedTray(GdkPixbuf* icon, TrayHandlers handlers);

}  // namespace marlune::gtk
