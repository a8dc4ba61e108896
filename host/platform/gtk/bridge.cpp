/*
 * Carries requests from the page to the dispatcher and brings results back. A script message
 * arrives on the main loop, is packed with the view's address into a job, and goes to a worker
 * pool where the dispatcher runs it. The outcome then returns to the main loop, because the WebKit
 * and JavaScript objects are used only there. Calls in the other direction run a small script in
 * the same isolated world as the relay.
 */
#include "bridge.hpp"

#include <memory>
#include <string>

#include "bridge_request.hpp"
#include "host_config.hpp"
#include "main_loop.hpp"
#include "page_scripts.hpp"

namespace marlune::gtk {

namespace {

// One request on its way through the pool. It holds its own references to the reply and the script
// context, which the closure that answers gives back before deleting the job.
struct BridgeJob {
  std::string pageUri;
  std::string message;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

}  // namespace

Bridge::Bridge(const Dispatcher& dispatcher, WebKitUserContentManager* content)
    : dispatcher_(dispatcher), content_(content) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler,
                                                                         kBridgeWorld);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(&Bridge::onScriptMessage), this);

  // The relay is injected only into top frames whose address has our scheme, and at document
  // start, so it is there before the page's own scripts run.
  const std::string pattern = std::string(config::kScheme) + "://*/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  const std::string script = relayScript();
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content_, relay);
  webkit_user_script_unref(relay);

  // At most four requests run at once and a fifth waits in the queue, so the dispatcher must cope
  // with concurrent calls.
  pool_ = g_thread_pool_new(&Bridge::runRequest, this, 4, FALSE, nullptr);
}

Bridge::~Bridge() {
  // Disconnected first, so no new message can reach the pool while it is being shut down.
  g_signal_handlers_disconnect_by_data(content_, this);
  webkit_user_content_manager_unregister_script_message_handler_in_world(content_, kBridgeHandler,
                                                                         kBridgeWorld);
  // Waits for the requests already taken; their replies still go out on the main loop.
  if (pool_) g_thread_pool_free(pool_, FALSE, TRUE);
}

gboolean Bridge::onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer self) {
  // The address is read here, not in the worker, because the view belongs to the main loop.
  // Without a view it is empty.
  auto* bridge = static_cast<Bridge*>(self);
  const char* uri = bridge->view_ ? webkit_web_view_get_uri(bridge->view_) : nullptr;
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge request");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  auto* job = new BridgeJob{uri ? uri : "", text, webkit_script_message_reply_ref(reply),
                            JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  g_free(text);
  g_thread_pool_push(bridge->pool_, job, nullptr);
  // TRUE tells WebKit the message is taken, though the reply comes later.
  return TRUE;
}

void Bridge::runRequest(gpointer data, gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  auto* job = static_cast<BridgeJob*>(data);
  Outcome outcome;
  try {
    // Broken JSON, a missing "cmd" or one that is not a string throws, and the page gets an error
    // reply. Missing "args" become an empty object.
    Json msg = parseBridgeJson(job->message);
    outcome = bridge->dispatcher_.dispatch(job->pageUri, msg.at("cmd").get<std::string>(),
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

void Bridge::call(std::uint32_t callbackId, const Json& payload) {
  Json msg = {{"callback", callbackId}, {"payload", payload}};
  // Encoded twice: the inner dump makes JSON text, the outer one turns that into a quoted script
  // literal. Callback 7 with a null payload becomes "{\"callback\":7,\"payload\":null}".
  const std::string script = "window.__marluneRelay && window.__marluneRelay.event(" +
                             Json(msg.dump(-1, ' ', false, Json::error_handler_t::replace)).dump() +
                             ");";
  postToMain([this, script] {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, kBridgeWorld, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

}  // namespace marlune::gtk
