#pragma once
// The transport between the pages and the dispatcher: a script-message handler in an
// isolated script world, the relay script that feeds it, requests run on a worker pool,
// replies and host-to-page calls carried back on the main loop.
#include <webkit2/webkit2.h>

#include <cstdint>

#include "dispatcher.hpp"
#include "platform.hpp"

namespace marlune::gtk {

class Bridge : public PageCallbacks {
 public:
  // Installs the handler and the relay script in `content`, for pages of our origin.
  // `dispatcher` and `content` must outlive the bridge.
  Bridge(const Dispatcher& dispatcher, WebKitUserContentManager* content);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The view whose pages send the requests; set once, before its pages load.
  void attach(WebKitWebView* view) { view_ = view; }

  // Host-to-page call; any thread.
  void call(std::uint32_t callbackId, const Json& payload) override;

 private:
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static void runRequest(gpointer job, gpointer self);

  const Dispatcher& dispatcher_;
  WebKitUserContentManager* content_;
  WebKitWebView* view_ = nullptr;
  GThreadPool* pool_ = nullptr;
};

}  // namespace marlune::gtk
