/*
 * Carries out window, clipboard, stored-key and link requests through GTK, libsecret and GIO.
 * Requests that name a window check the label first, then pass their GTK work to the main loop
 * through runOnMain. The calls without a label touch GTK directly, so they must already be on the
 * GTK thread. A signal handler keeps the minimised state, which both focusing paths read before
 * presenting the window. The key store blocks its calling thread instead, and failures leave as
 * HostError.
 */
#include "desktop_services.hpp"

#include <gdk/gdkx.h>
#include <libsecret/secret.h>

#include "error.hpp"
#include "host_config.hpp"
#include "main_loop.hpp"

namespace marlune::gtk {

GtkWindowControl::GtkWindowControl(GtkWindow* window) : window_(window) {
  // The handler holds a bare pointer to this object, so the object must live as long as the window
  // can emit the signal.
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     // new_window_state is the whole state after the change, so restoring the
                     // window turns the flag off again.
                     static_cast<GtkWindowControl*>(self)->iconified_ =
                         (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     // FALSE lets the event go on to other handlers.
                     return FALSE;
                   }),
                   this);
}

void GtkWindowControl::requireMain(const std::string& label) const {
  if (label != config::kWindowLabel) throw HostError("window not found: " + label);
}

// Window managers may refuse focus to a request with an old or zero time. On X11 the server is
// asked for its present time; other backends, or a window not yet realized, get GDK_CURRENT_TIME.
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
    // Presenting would also restore the window.
    if (iconified_) return;  // a minimised window is left as it is
    gtk_window_present_with_time(window_, serverTime(window_));
  });
}

void GtkWindowControl::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
}

void GtkWindowControl::showAndFocus() {
  gtk_widget_show(GTK_WIDGET(window_));
  if (!iconified_) gtk_window_present_with_time(window_, serverTime(window_));
}

void GtkClipboardService::writeText(const std::string& text) {
  // The text is captured by reference, which relies on runOnMain returning only after the lambda
  // has run.
  runOnMain([&text] {
    if (!gdk_display_get_default()) throw HostError("no display for the clipboard");
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    // Hand the text to a clipboard manager when there is one, so it outlives us.
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    gtk_clipboard_store(cb);
  });
}

namespace {
// Lookup, store and clear all match on this schema name and both attributes; changing one would
// leave an already stored key unfindable.
const SecretSchema* apiKeySchema() {
  static const SecretSchema schema = {
      "com.marlune.app.ApiKey",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}
constexpr const char* kService = "com.marlune.app";
constexpr const char* kAccount = "api-key";

[[noreturn]] void throwSecret(GError* err) {
  // The message is copied before the error that owns it is freed.
  std::string msg = err ? err->message : "credential store failure";
  g_clear_error(&err);
  throw HostError(msg);
}
}  // namespace

std::string SecretCredentialStore::loadApiKey() {
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(apiKeySchema(), nullptr, &err, "service", kService,
                                          "account", kAccount, nullptr);
  // A null password means either failure or no stored key; only the error tells them apart, and no
  // key becomes "".
  if (err) throwSecret(err);
  if (!pw) return "";
  std::string key(pw);
  secret_password_free(pw);
  return key;
}

void SecretCredentialStore::storeApiKey(const std::string& key) {
  GError* err = nullptr;
  // An empty key deletes the entry. The clear call also returns false when nothing matched, so the
  // error decides, not the result.
  if (key.empty()) {
    secret_password_clear_sync(apiKeySchema(), nullptr, &err, "service", kService, "account",
                               kAccount, nullptr);
    if (err) throwSecret(err);
    return;
  }
  if (!secret_password_store_sync(apiKeySchema(), SECRET_COLLECTION_DEFAULT, "Marlune API key",
                                  key.c_str(), nullptr, &err, "service", kService, "account",
                                  kAccount, nullptr)) {
    throwSecret(err);
  }
}

void GioOpener::openUri(const std::string& uri) {
  runOnMain([&uri] {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      std::string msg = err ? err->message : "no application to open the link";
      g_clear_error(&err);
      throw HostError(msg);
    }
  });
}

}  // namespace marlune::gtk
