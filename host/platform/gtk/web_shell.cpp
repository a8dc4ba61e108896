#include "web_shell.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "end_process.hpp"
#include "gerror.hpp"
#include "host_config.hpp"
#include "page_scripts.hpp"

namespace marlune::gtk {

namespace {

bool isOwnUri(const char* uri) {
  return uri && Dispatcher::isOwnOrigin(uri);
}

WebKitWebContext* newContext(const WebShellOptions& options) {
  Owned<WebKitWebsiteDataManager> data(
      webkit_website_data_manager_new("base-data-directory", options.dataDir.c_str(),
                                      "base-cache-directory", options.cacheDir.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data.get());
  // The web process renders text from the provider: confine it with WebKit's bubblewrap
  // sandbox. Must be set before the first web process starts.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // One small page set that never changes: keep caches minimal.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (options.automation) webkit_web_context_set_automation_allowed(context, TRUE);
  return context;
}

// The window label and, under automation, its flag, before any page script runs.
void addPageGlobals(WebKitUserContentManager* content, bool automation) {
  const std::string pattern = std::string(config::kScheme) + "://*/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  const std::string script =
      "window.__MARLUNE_WINDOW_LABEL__ = " + Json(std::string(config::kWindowLabel)).dump() + ";" +
      (automation ? "window.__MARLUNE_AUTOMATION__ = true;" : "");
  WebKitUserScript* globals =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, globals);
  webkit_user_script_unref(globals);
}

WebKitWebView* newView(WebKitWebContext* context, WebKitUserContentManager* content,
                       bool automation) {
  Owned<WebKitSettings> settings(webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-write-console-messages-to-stdout", TRUE, "enable-developer-extras", FALSE,
      "enable-webaudio", FALSE, "enable-webgl", FALSE, "enable-media", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "javascript-can-open-windows-automatically",
      FALSE, nullptr));
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, "settings", settings.get(),
                                      "is-controlled-by-automation", automation, nullptr));
}

// What the window manager's frame (title bar, borders) adds to the window's size, known once
// the window has been shown in one; nothing before.
std::pair<int, int> frameOf(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window))) return {0, 0};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return {std::max(0, frame.width - gdk_window_get_width(gdk)),
          std::max(0, frame.height - gdk_window_get_height(gdk))};
}

// The smallest a window cut down to a small screen may be made by hand.
constexpr int kCutMinWidth = 640, kCutMinHeight = 480;

// The usual size, which is also the minimum, where the monitor's work area (the screen less its
// panels) holds it with its frame. Where it does not, the window takes what the work area leaves
// after the frame and can be made smaller, so no part of it reaches under a panel or off screen.
void fitToWorkArea(GtkWindow* window) {
  int width = config::kWindowWidth, height = config::kWindowHeight;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{};
  const auto [frameWidth, frameHeight] = frameOf(window);
  if (monitor) {
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) width = std::min(width, area.width - frameWidth);
    if (area.height > 0) height = std::min(height, area.height - frameHeight);
  }
  const bool cut = width < config::kWindowWidth || height < config::kWindowHeight;
  GdkGeometry hints{};
  hints.min_width = cut ? std::min(width, kCutMinWidth) : width;
  hints.min_height = cut ? std::min(height, kCutMinHeight) : height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(window, width, height);
  g_object_set_data(G_OBJECT(window), "marlune-fitted-frame",
                    GINT_TO_POINTER(frameWidth * 0x10000 + frameHeight));
  if (!gtk_widget_get_mapped(GTK_WIDGET(window)) || area.height <= 0) return;
  int shownWidth = 0, shownHeight = 0, x = 0, y = 0;
  gtk_window_get_size(window, &shownWidth, &shownHeight);
  if (shownWidth > width || shownHeight > height) {
    gtk_window_resize(window, std::min(shownWidth, width), std::min(shownHeight, height));
  }
  // The frame's top left corner: keep the whole frame inside the work area.
  gtk_window_get_position(window, &x, &y);
  const int right = area.x + area.width - std::min(shownWidth, width) - frameWidth;
  const int bottom = area.y + area.height - std::min(shownHeight, height) - frameHeight;
  const int fx = std::clamp(x, area.x, std::max(area.x, right));
  const int fy = std::clamp(y, area.y, std::max(area.y, bottom));
  if (fx != x || fy != y) gtk_window_move(window, fx, fy);
}

// Fits again once the window manager has framed the window, and whenever the frame changes.
gboolean onConfigure(GtkWidget* widget, GdkEvent*, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  const auto [frameWidth, frameHeight] = frameOf(window);
  const int fitted = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), "marlune-fitted-frame"));
  if (frameWidth * 0x10000 + frameHeight != fitted) fitToWorkArea(window);
  return FALSE;
}

GtkWidget* newStoppedNotice(WebShell* shell) {
  // Covers the whole view (whatever the dead page left there), the text in the middle.
  GtkWidget* cover = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(cover), "background");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(box, TRUE);
  gtk_container_add(GTK_CONTAINER(cover), box);
  GtkWidget* label = gtk_label_new(
      "The page engine stopped unexpectedly several times in a row, so Marlune stopped "
      "loading the pages again.");
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  GtkWidget* button = gtk_button_new_with_label("Try again");
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  g_signal_connect(
      button, "clicked",
      G_CALLBACK(+[](GtkButton*, gpointer s) { static_cast<WebShell*>(s)->tryAgain(); }), shell);
  gtk_container_add(GTK_CONTAINER(box), label);
  gtk_container_add(GTK_CONTAINER(box), button);
  gtk_widget_show_all(cover);
  gtk_widget_set_no_show_all(cover, TRUE);
  gtk_widget_hide(cover);
  return cover;
}

// The view in an overlay, for what is laid over it.
GtkWindow* newWindow(WebKitWebView* view) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, std::string(config::kWindowTitle).c_str());
  fitToWorkArea(window);
  // A monitor plugged in or out, or a panel moved.
  g_signal_connect_object(gtk_window_get_screen(window), "monitors-changed",
                          G_CALLBACK(+[](GdkScreen*, gpointer w) { fitToWorkArea(GTK_WINDOW(w)); }),
                          window, static_cast<GConnectFlags>(0));
  g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(onConfigure), nullptr);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(overlay);
  return window;
}

// The entries a spot may offer: editing in text fields, copying a selection, else nothing.
// Everything a browser adds (navigation, links, images, inspector, input methods) is left out.
bool fitsTheSpot(WebKitContextMenuAction action, bool editable, bool selection) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return editable;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return editable || selection;
    default:
      return false;
  }
}

}  // namespace

WebShell::WebShell(const Dispatcher& dispatcher, const AssetServer& assets,
                   const WebShellOptions& options)
    : assets_(assets), automation_(options.automation) {
  context_.reset(newContext(options));
  // The scheme handler cannot be removed again; the context goes with the shell.
  const std::string scheme(config::kScheme);
  webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &WebShell::onSchemeRequest,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_.reset(webkit_user_content_manager_new());
  bridge_ = std::make_unique<Bridge>(dispatcher, content_.get());
  addPageGlobals(content_.get(), options.automation);

  view_ = newView(context_.get(), content_.get(), options.automation);
  bridge_->attach(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebShell::onDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&WebShell::onContextMenu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebShell::onWebProcessTerminated),
                   this);
  // WebDriver ends a session by closing the view; the program ends with it.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { endProcess(0); }),
                   nullptr);

  window_ = newWindow(view_);
  stopped_ = newStoppedNotice(this);
  gtk_overlay_add_overlay(GTK_OVERLAY(gtk_bin_get_child(GTK_BIN(window_))), stopped_);
  // A close request only hides the window; its page keeps running.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&gtk_widget_hide_on_delete), nullptr);
  // Before the web view sees them: a window, not a browser.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&WebShell::onKeyPress), this);

  if (options.automation) {
    // Tied to the view, so it goes when the view does.
    g_signal_connect_object(context_.get(), "automation-started",
                            G_CALLBACK(&WebShell::onAutomationStarted), view_,
                            static_cast<GConnectFlags>(0));
  }
}

WebShell::~WebShell() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  bridge_.reset();
  gtk_widget_destroy(GTK_WIDGET(window_));  // and the view inside it
}

void WebShell::loadPages() {
  const std::string root = std::string(config::kOrigin) + "/";
  webkit_web_view_load_uri(view_, root.c_str());
}

void WebShell::loadBlank() {
  const std::string root = std::string(config::kOrigin) + "/";
  webkit_web_view_load_html(view_, "<!doctype html><meta charset=\"utf-8\">", root.c_str());
}

void WebShell::addOverlay(GtkWidget* widget) {
  GtkOverlay* overlay = GTK_OVERLAY(gtk_bin_get_child(GTK_BIN(window_)));
  gtk_overlay_add_overlay(overlay, widget);
  gtk_overlay_reorder_overlay(overlay, widget, 0);  // the first is drawn lowest
}

void WebShell::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<WebShell*>(self);
  if (shell->intercept_ && shell->intercept_(request)) return;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> asset;
  try {
    asset = shell->assets_.serve(uri ? uri : "");
  } catch (const std::exception& e) {
    finishWithError(request, G_IO_ERROR_NOT_FOUND, e.what());
    return;
  }
  if (!asset) {
    finishWithError(request, G_IO_ERROR_NOT_FOUND, std::string("no asset for ") + (uri ? uri : ""));
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(config::kOrigin).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(config::kContentSecurityPolicy).c_str());
  // Also as a header, so that fetch() callers see it, not only the loader.
  soup_message_headers_append(headers, "Content-Type", asset->contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_content_type(response, asset->contentType.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean WebShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: default handling
  }
  auto* shell = static_cast<WebShell*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isOwnUri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Nothing leaves our origin inside the web view. A link the user followed goes to the
  // desktop's handler instead (it is checked against the link pattern there).
  webkit_policy_decision_ignore(decision);
  if (uri && webkit_navigation_action_is_user_gesture(action) && shell->externalLink_) {
    shell->externalLink_(uri);
  }
  return TRUE;
}

gboolean WebShell::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                 WebKitHitTestResult* hit, gpointer self) {
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  const bool selection = webkit_hit_test_result_context_is_selection(hit);
  std::vector<WebKitContextMenuItem*> drop;
  std::string offered;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    if (webkit_context_menu_item_is_separator(item) || !fitsTheSpot(action, editable, selection)) {
      drop.push_back(item);
      continue;
    }
    GtkAction* gtkAction = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtkAction = webkit_context_menu_item_get_action(item);
    std::string label = gtkAction ? gtk_action_get_label(gtkAction) : "?";
    std::erase(label, '_');  // the mnemonic marks
    offered += (offered.empty() ? "" : ", ") + label;
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
  // Read by the end-to-end tests; a menu is no event worth a line otherwise.
  if (static_cast<WebShell*>(self)->automation_) {
    std::cout << "context menu: [" << offered << "]" << std::endl;
  }
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
}

gboolean WebShell::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* shell = static_cast<WebShell*>(self);
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  const bool ctrl = (mods & GDK_CONTROL_MASK) != 0;
  // Reloading would wipe the conversation: the keys do nothing here.
  if (key == GDK_KEY_F5 || (ctrl && key == GDK_KEY_r)) return TRUE;
  static constexpr struct {
    guint key;
    const char* action;
  } kWindowKeys[] = {{GDK_KEY_w, "hide"}, {GDK_KEY_q, "quit"}};  // with Ctrl
  for (const auto& k : kWindowKeys) {
    if (mods == GDK_CONTROL_MASK && key == k.key) {
      if (shell->activate_) shell->activate_(k.action);
      return TRUE;
    }
  }
  return shell->keyFilter_ && shell->keyFilter_(event);
}

void WebShell::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer self) {
  auto* shell = static_cast<WebShell*>(self);
  if (shell->processEnd_ && shell->processEnd_()) {
    std::cout << "the page was ended while the window is hidden; it comes back on the next summon"
              << std::endl;
    return;
  }
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  // The new page registers its handlers afresh; the old page's are gone with it.
  if (shell->pageRestart_) shell->pageRestart_();
  if (!shell->crashes_.noteCrash(CrashLimit::Clock::now())) {
    std::cerr << "the web process " << why
              << " again, too often to load the pages again; waiting for \"Try again\""
              << std::endl;
    // Said in the window, which comes up for it: the pages cannot say it themselves.
    gtk_widget_show(shell->stopped_);
    gtk_widget_show(GTK_WIDGET(shell->window_));
    gtk_window_present(shell->window_);
    gtk_widget_child_focus(shell->stopped_, GTK_DIR_TAB_FORWARD);  // Enter tries again
    return;
  }
  std::cerr << "the web process " << why << "; loading the pages again" << std::endl;
  shell->loadPages();
}

void WebShell::tryAgain() {
  crashes_.reset();
  gtk_widget_hide(stopped_);
  loadPages();
}

void WebShell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
  webkit_application_info_set_version(info, config::kVersionMajor, config::kVersionMinor,
                                      config::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect_object(session, "create-web-view",
                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) -> WebKitWebView* {
                            // A hidden window cannot be clicked: show it for the session.
                            gtk_widget_show(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                            return WEBKIT_WEB_VIEW(v);
                          }),
                          view, static_cast<GConnectFlags>(0));
}

}  // namespace marlune::gtk
