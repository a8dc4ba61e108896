// The XEmbed tray backend: GtkStatusIcon (deprecated in GTK 3, but the only XEmbed tray
// API it has) with a GtkMenu.
#include <gtk/gtk.h>

#include "tray_backends.hpp"
#include "tray_menu.hpp"

namespace marlune::gtk {

namespace {

class StatusIconTray : public Tray {
 public:
  StatusIconTray(GdkPixbuf* icon, TrayHandlers handlers) : handlers_(std::move(handlers)) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const MenuEntry& e : kMenu) {
      GtkWidget* item =
          e.id ? gtk_menu_item_new_with_label(e.label) : gtk_separator_menu_item_new();
      if (e.id) {
        g_object_set_data(G_OBJECT(item), "marlune-menu-id", const_cast<char*>(e.id));
        g_signal_connect(item, "activate", G_CALLBACK(&StatusIconTray::onMenuItem), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
    g_signal_connect(menu_, "button-press-event", G_CALLBACK(&StatusIconTray::onMenuPress), this);

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    icon_ = gtk_status_icon_new_from_pixbuf(icon);
    gtk_status_icon_set_title(icon_, "Marlune");
    gtk_status_icon_set_has_tooltip(icon_, FALSE);
    gtk_status_icon_set_visible(icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&StatusIconTray::onPress), this);
  }

  ~StatusIconTray() override {
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_signal_handlers_disconnect_by_data(menu_, this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

 private:
  // Clicks are taken on the press: a left click shows the window, a right one opens the menu.
  static gboolean onPress(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* t = static_cast<StatusIconTray*>(self);
    if (event->type == GDK_2BUTTON_PRESS) {
      if (t->handlers_.doubleClick) t->handlers_.doubleClick();
      return TRUE;
    }
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    t->lastPressTime_ = event->time;
    t->lastPressButton_ = event->button;
    if (event->button == GDK_BUTTON_PRIMARY) {
      // The window only: a menu opened as well would cover the window it brought up.
      if (t->handlers_.leftClick) t->handlers_.leftClick();
      return TRUE;
    } else if (event->button == GDK_BUTTON_SECONDARY) {
      if (t->handlers_.rightClick) t->handlers_.rightClick();
    } else {
      return FALSE;
    }
    gtk_menu_popup_at_pointer(GTK_MENU(t->menu_), reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }

  // The menu opened by the first press of a double click grabs the pointer, so the second
  // press reaches the menu instead of the icon and GDK never reports a double click there.
  // Recognise it here; the menu still treats the press as usual (a press outside closes it).
  static gboolean onMenuPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* t = static_cast<StatusIconTray*>(self);
    if (event->type == GDK_BUTTON_PRESS && t->secondPressOnIcon(*event)) {
      t->lastPressTime_ = 0;
      if (t->handlers_.doubleClick) t->handlers_.doubleClick();
    }
    return FALSE;
  }

  bool secondPressOnIcon(const GdkEventButton& e) const {
    if (lastPressTime_ == 0 || e.button != lastPressButton_) return false;
    gint maxMs = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &maxMs, nullptr);
    if (e.time - lastPressTime_ > static_cast<guint32>(maxMs)) return false;
    GdkRectangle area{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool placed = gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return placed && e.x_root >= area.x && e.x_root < area.x + area.width && e.y_root >= area.y &&
           e.y_root < area.y + area.height;
  }

  static void onMenuItem(GtkMenuItem* item, gpointer self) {
    auto* t = static_cast<StatusIconTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "marlune-menu-id"));
    if (id && t->handlers_.menuItem) t->handlers_.menuItem(id);
  }

  TrayHandlers handlers_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  guint32 lastPressTime_ = 0;  // X server time of the last press on the icon
  guint lastPressButton_ = 0;
};

}  // namespace

std::unique_ptr<Tray> makeXEmbedTray(GdkPixbuf* icon, TrayHandlers handlers) {
  return std::make_unique<StatusIconTray>(icon, std::move(handlers));
}

}  // namespace marlune::gtk
