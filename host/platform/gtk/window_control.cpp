/*
 * Shows, raises, focuses and hides one GTK window. The calls that take a label check it on the
 * caller's thread and then pass the GTK work to runOnMain; the ones without a label touch GTK
 * directly, so they belong on the main thread. A state handler keeps iconified_ up to date, and
 * both ways of focusing read it so that they leave a minimised window alone.
 */
#include "window_control.hpp"

#include <gdk/gdkx.h>

#include <iostream>

#include "activation_token.hpp"
#include "error.hpp"
#include "host_config.hpp"
#include "main_loop.hpp"

namespace marlune::gtk {

GtkWindowControl::GtkWindowControl(GtkWindow* window) : window_(window) {
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     static_cast<GtkWindowControl*>(self)->iconified_ =
                         (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     // FALSE lets GTK and other handlers see the event too.
                     return FALSE;
                   }),
                   this);
}

GtkWindowControl::~GtkWindowControl() {
  // The handler holds a bare pointer to this object, so it must go first; window_ has to be still
  // alive here.
  g_signal_handlers_disconnect_by_data(window_, this);
}

void GtkWindowControl::requireMain(const std::string& label) const {
  if (label != config::kWindowLabel) throw HostError("window not found: " + label);
}

// X11 window managers may refuse focus to a request with an old or missing time, so a fresh one is
// fetched from the server.
static guint32 serverTime(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw && GDK_IS_X11_WINDOW(gw)) return gdk_x11_get_server_time(gw);
  return GDK_CURRENT_TIME;
}

void GtkWindowControl::show(const std::string& label) {
  requireMain(label);
  runOnMain([this] {
    gtk_widget_show(GTK_WIDGET(window_));
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_raise(gw);
  });
}

void GtkWindowControl::focus(const std::string& label) {
  requireMain(label);
  runOnMain([this] {
    if (iconified_) return;  // a minimised window is left as it is
    gtk_window_present_with_time(window_, serverTime(window_));
  });
}

void GtkWindowControl::hide(const std::string& label) {
  requireMain(label);
  runOnMain([this] { hide(); });
}

void GtkWindowControl::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
}

void GtkWindowControl::setActivationToken(const std::string& token) {
  // From other processes (the bus, a second start): only a short printable one reaches the
  // display server, where a huge one would end the program (BadLength).
  if (acceptableActivationToken(token)) {
    gtk_window_set_startup_id(window_, token.c_str());
  } else if (!token.empty()) {
    std::cerr << "ignored an activation token of " << token.size()
              << " bytes that is not short printable text" << std::endl;
  }
}

bool GtkWindowControl::isActive() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_)) && gtk_window_is_active(window_);
}

void GtkWindowControl::showAndFocus() {
  gtk_widget_show(GTK_WIDGET(window_));
  if (!iconified_) gtk_window_present_with_time(window_, serverTime(window_));
}

}  // namespace marlune::gtk
