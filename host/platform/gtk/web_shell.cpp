#include "web_shell.hpp"

#include <iostream>

#include "host_config.hpp"
#include "main_loop.hpp"
#include "page_scripts.hpp"

namespace marlune::gtk {

namespace {

struct BridgeJob {
  std::string pageUri;
  std::string message;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

bool isOwnUri(const char* uri) {
  return uri && Dispatcher::isOwnOrigin(uri);
}

void finishWithError(WebKitURISchemeRequest* request, const std::string& message) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

}  // namespace

WebShell::WebShell(const Dispatcher& dispatcher, const AssetServer& assets,
                   const WebShellOptions& options)
    : dispatcher_(dispatcher), assets_(assets) {
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", options.dataDir.c_str(),
                                      "base-cache-directory", options.cacheDir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One small page set that never changes: keep caches minimal.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(config::kScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &WebShell::onSchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (options.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&WebShell::onAutomationStarted),
                     this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         kBridgeWorld);
  g_signal_connect(content, "script-message-with-reply-received::marlune",
                   G_CALLBACK(&WebShell::onScriptMessage), this);
  const std::string pattern = scheme + "://*/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  const std::string labelScript =
      "window.__MARLUNE_WINDOW_LABEL__ = " + Json(std::string(config::kWindowLabel)).dump() + ";" +
      (options.automation ? "window.__MARLUNE_AUTOMATION__ = true;" : "");
  WebKitUserScript* label =
      webkit_user_script_new(labelScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, label);
  webkit_user_script_unref(label);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-write-console-messages-to-stdout", TRUE, "enable-developer-extras", FALSE,
      "enable-webaudio", FALSE, "enable-webgl", FALSE, "enable-media", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "javascript-can-open-windows-automatically",
      FALSE, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation", options.automation, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebShell::onDecidePolicy), this);
  // WebDriver ends a session by closing the view; the program ends with it.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { exit(0); }), nullptr);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, std::string(config::kWindowTitle).c_str());
  gtk_window_set_default_size(window_, config::kWindowWidth, config::kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = config::kWindowWidth;
  hints.min_height = config::kWindowHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // A close request only hides the window; its page keeps running.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) {
                     gtk_widget_hide(w);
                     auto* shell = static_cast<WebShell*>(self);
                     if (shell->onClose_) shell->onClose_();
                     return TRUE;
                   }),
                   this);

  pool_ = g_thread_pool_new(&WebShell::runRequest, this, 4, FALSE, nullptr);
}

WebShell::~WebShell() {
  if (pool_) g_thread_pool_free(pool_, FALSE, TRUE);
}

void WebShell::loadPages() {
  const std::string root = std::string(config::kOrigin) + "/";
  webkit_web_view_load_uri(view_, root.c_str());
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
  // Also as a header, so that fetch() callers see it, not only the loader.
  soup_message_headers_append(headers, "Content-Type", asset->contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_content_type(response, asset->contentType.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean WebShell::onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<WebShell*>(self);
  const char* uri = webkit_web_view_get_uri(shell->view_);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge request");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  auto* job = new BridgeJob{uri ? uri : "", text, webkit_script_message_reply_ref(reply),
                            JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  g_free(text);
  g_thread_pool_push(shell->pool_, job, nullptr);
  return TRUE;
}

void WebShell::runRequest(gpointer data, gpointer self) {
  auto* shell = static_cast<WebShell*>(self);
  auto* job = static_cast<BridgeJob*>(data);
  Outcome outcome;
  try {
    Json msg = Json::parse(job->message);
    outcome = shell->dispatcher_.dispatch(job->pageUri, msg.at("cmd").get<std::string>(),
                                          msg.value("args", Json::object()));
  } catch (const std::exception& e) {
    outcome = Outcome::failure(std::string("malformed bridge request: ") + e.what());
  }
  // Replies go back to the page on the main loop.
  auto text = std::make_shared<std::string>(
      outcome.ok ? outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace)
                 : outcome.error);
  bool ok = outcome.ok;
  postToMain([job, text, ok] {
    if (ok) {
      JSCValue* v = jsc_value_new_string(job->js, text->c_str());
      webkit_script_message_reply_return_value(job->reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(job->reply, text->c_str());
    }
    webkit_script_message_reply_unref(job->reply);
    g_object_unref(job->js);
    delete job;
  });
}

void WebShell::call(std::uint32_t callbackId, const Json& payload) {
  Json msg = {{"callback", callbackId}, {"payload", payload}};
  const std::string script = "window.__marluneRelay && window.__marluneRelay.event(" +
                             Json(msg.dump(-1, ' ', false, Json::error_handler_t::replace)).dump() +
                             ");";
  postToMain([this, script] {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, kBridgeWorld, nullptr, nullptr,
                                        nullptr, nullptr);
  });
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

void WebShell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
  webkit_application_info_set_version(info, 0, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                     auto* shell = static_cast<WebShell*>(s);
                     // A hidden window cannot be clicked: show it for the session.
                     gtk_widget_show(GTK_WIDGET(shell->window_));
                     return shell->view_;
                   }),
                   self);
}

}  // namespace marlune::gtk
