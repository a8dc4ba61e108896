#include "web_shell.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "end_process.hpp"
#include "host_config.hpp"
#include "page_scripts.hpp"

namespace marlune::gtk {

namespace {

bool isOwnUri(const char* uri) {
  return uri && Dispatcher::isOwnOrigin(uri);
}

void finishWithError(WebKitURISchemeRequest* request, const std::string& message) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

WebKitWebContext* newContext(const WebShellOptions& options) {
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", options.dataDir.c_str(),
                                      "base-cache-directory", options.cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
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
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-write-console-messages-to-stdout", TRUE, "enable-developer-extras", FALSE,
      "enable-webaudio", FALSE, "enable-webgl", FALSE, "enable-media", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "javascript-can-open-windows-automatically",
      FALSE, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);
  return view;
}

// The usual size and minimum, cut down to the monitor's work area (the screen less its
// panels) where that is smaller, so the window never reaches under a panel or off screen.
void fitToWorkArea(GtkWindow* window) {
  int width = config::kWindowWidth, height = config::kWindowHeight;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) width = std::min(width, area.width);
    if (area.height > 0) height = std::min(height, area.height);
  }
  gtk_window_set_default_size(window, width, height);
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// The window holds the view under a picture that is shown only while the pages load again
// after their web process was ended (hidden until then).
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

GtkWindow* newWindow(WebKitWebView* view, GtkWidget* veil) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, std::string(config::kWindowTitle).c_str());
  fitToWorkArea(window);
  // A monitor plugged in or out, or a panel moved.
  g_signal_connect_object(gtk_window_get_screen(window), "monitors-changed",
                          G_CALLBACK(+[](GdkScreen*, gpointer w) { fitToWorkArea(GTK_WINDOW(w)); }),
                          window, static_cast<GConnectFlags>(0));
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_widget_set_halign(veil, GTK_ALIGN_START);
  gtk_widget_set_valign(veil, GTK_ALIGN_START);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), veil);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(overlay);
  return window;
}

// Raw deflate at its fastest level: a frame of a few MB becomes a few dozen KB, and inflating
// it takes a millisecond or two where decoding a PNG would take tens.
std::string deflateBytes(const unsigned char* data, std::size_t size) {
  GZlibCompressor* z = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_RAW, 1);
  std::string out;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    gsize read = 0, written = 0;
    GConverterResult r = g_converter_convert(G_CONVERTER(z), data, size, chunk.data(), chunk.size(),
                                             G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    if (r == G_CONVERTER_ERROR) {
      out.clear();
      break;
    }
    data += read;
    size -= read;
    out.append(chunk.data(), written);
    if (r == G_CONVERTER_FINISHED) break;
  }
  g_object_unref(z);
  return out;
}

// Fills exactly `size` bytes at `out`; false when the data does not inflate to that.
bool inflateInto(const std::string& in, unsigned char* out, std::size_t size) {
  GZlibDecompressor* z = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_RAW);
  const char* from = in.data();
  std::size_t left = in.size(), filled = 0;
  bool ok = false;
  for (;;) {
    gsize read = 0, written = 0;
    GConverterResult r =
        g_converter_convert(G_CONVERTER(z), from, left, out + filled, size - filled,
                            G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    if (r == G_CONVERTER_ERROR) break;
    from += read;
    left -= read;
    filled += written;
    if (r == G_CONVERTER_FINISHED) {
      ok = filled == size;
      break;
    }
  }
  g_object_unref(z);
  return ok;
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
  context_ = newContext(options);
  // The scheme handler cannot be removed again; the context goes with the shell.
  const std::string scheme(config::kScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &WebShell::onSchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_ = webkit_user_content_manager_new();
  bridge_ = std::make_unique<Bridge>(dispatcher, content_);
  addPageGlobals(content_, options.automation);

  view_ = newView(context_, content_, options.automation);
  bridge_->attach(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebShell::onDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&WebShell::onContextMenu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebShell::onWebProcessTerminated),
                   this);
  // WebDriver ends a session by closing the view; the program ends with it.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { endProcess(0); }),
                   nullptr);

  veil_ = gtk_image_new();
  window_ = newWindow(view_, veil_);
  stopped_ = newStoppedNotice(this);
  gtk_overlay_add_overlay(GTK_OVERLAY(gtk_bin_get_child(GTK_BIN(window_))), stopped_);
  // A close request only hides the window; its page keeps running.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&gtk_widget_hide_on_delete), nullptr);
  // Before the web view sees them: a window, not a browser.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&WebShell::onKeyPress), this);

  if (options.automation) {
    // Tied to the view, so it goes when the view does.
    g_signal_connect_object(context_, "automation-started",
                            G_CALLBACK(&WebShell::onAutomationStarted), view_,
                            static_cast<GConnectFlags>(0));
  }
}

WebShell::~WebShell() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  bridge_.reset();
  gtk_widget_destroy(GTK_WIDGET(window_));  // and the view inside it
  g_object_unref(content_);
  g_object_unref(context_);
}

void WebShell::loadPages() {
  const std::string root = std::string(config::kOrigin) + "/";
  webkit_web_view_load_uri(view_, root.c_str());
}

void WebShell::takePicture(std::function<void()> done) {
  picture_ = {};
  if (gtk_widget_get_allocated_width(GTK_WIDGET(view_)) <= 1) {
    // Never shown yet, so the pages have no size: lay the window out unseen, as it would
    // first appear, so that they can be drawn.
    GtkWidget* window = GTK_WIDGET(window_);
    gtk_widget_realize(window);
    int width = 0, height = 0;
    gtk_window_get_default_size(window_, &width, &height);
    GtkRequisition least{};
    gtk_widget_get_preferred_size(window, &least, nullptr);
    GtkAllocation area{0, 0, std::max(width, least.width), std::max(height, least.height)};
    gtk_widget_size_allocate(window, &area);
  }
  struct Job {
    WebShell* shell;
    std::function<void()> done;
  };
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface && cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
          cairo_surface_flush(surface);
          Picture& p = job->shell->picture_;
          p.width = cairo_image_surface_get_width(surface);
          p.height = cairo_image_surface_get_height(surface);
          p.stride = cairo_image_surface_get_stride(surface);
          p.format = cairo_image_surface_get_format(surface);
          cairo_surface_get_device_scale(surface, &p.scaleX, &p.scaleY);
          p.deflated = deflateBytes(cairo_image_surface_get_data(surface),
                                    static_cast<std::size_t>(p.stride) * p.height);
        } else {
          std::cerr << "no picture of the page to show while it loads again: "
                    << (error ? error->message : "not an image") << std::endl;
        }
        if (surface) cairo_surface_destroy(surface);
        if (error) g_error_free(error);
        job->done();
      },
      new Job{this, std::move(done)});
}

void WebShell::endPages() {
  webkit_web_view_terminate_web_process(view_);
}

void WebShell::restorePages() {
  // The web process starts in the background while the picture is unpacked.
  loadPages();
  veiled_ = true;
  typed_ = {};
  if (!picture_.deflated.empty()) {
    const Picture& p = picture_;
    cairo_surface_t* surface = cairo_image_surface_create(p.format, p.width, p.height);
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
        cairo_image_surface_get_stride(surface) == p.stride &&
        inflateInto(p.deflated, cairo_image_surface_get_data(surface),
                    static_cast<std::size_t>(p.stride) * p.height)) {
      cairo_surface_mark_dirty(surface);
      cairo_surface_set_device_scale(surface, p.scaleX, p.scaleY);
      gtk_image_set_from_surface(GTK_IMAGE(veil_), surface);
      gtk_widget_show(veil_);
    }
    cairo_surface_destroy(surface);
  }
  picture_ = {};
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void WebShell::unveil() {
  gtk_widget_hide(veil_);
  gtk_image_clear(GTK_IMAGE(veil_));
  veiled_ = false;
  if (typed_.deletes == 0 && typed_.text.empty()) return;
  // As if typed there: the page's own input handlers see it (and it can be undone).
  const std::string script =
      "(() => { for (let i = 0; i < " + std::to_string(typed_.deletes) +
      "; i++) document.execCommand('delete');" + " document.execCommand('insertText', false, " +
      Json(typed_.text).dump(-1, ' ', false, Json::error_handler_t::replace) + "); })()";
  typed_ = {};
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, kBridgeWorld, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Text and Backspace only: Enter, Tab and the like would act on a page not there yet.
void WebShell::holdKey(const GdkEventKey* event) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods & ~GDK_SHIFT_MASK) return;
  if (event->keyval == GDK_KEY_BackSpace) {
    if (typed_.text.empty()) {
      ++typed_.deletes;
    } else {
      typed_.text.erase(
          g_utf8_find_prev_char(typed_.text.data(), typed_.text.data() + typed_.text.size()) -
          typed_.text.data());
    }
    return;
  }
  const gunichar c = gdk_keyval_to_unicode(event->keyval);
  if (c < 0x20 || c == 0x7f) return;
  char utf8[8] = {};
  typed_.text.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(c, utf8)));
}

void WebShell::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<WebShell*>(self);
  if (shell->intercept_ && shell->intercept_(request)) return;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> asset;
  try {
    asset = shell->assets_.serve(uri ? uri : "");
  } catch (const std::exception& e) {
    finishWithError(request, e.what());
    return;
  }
  if (!asset) {
    finishWithError(request, std::string("no asset for ") + (uri ? uri : ""));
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
  if (mods == GDK_CONTROL_MASK && key == GDK_KEY_w) {
    if (shell->hideKey_) shell->hideKey_();
    return TRUE;
  }
  if (mods == GDK_CONTROL_MASK && key == GDK_KEY_q) {
    if (shell->quitKey_) shell->quitKey_();
    return TRUE;
  }
  if (shell->veiled_) {
    // The pages are not there yet to hide the window on Escape or to take the typing.
    if (key == GDK_KEY_Escape && mods == 0) {
      if (shell->hideKey_) shell->hideKey_();
    } else {
      shell->holdKey(event);
    }
    return TRUE;
  }
  return FALSE;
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
