#pragma once
// One exchange the provider proxy forwards, and the stream that hands its response body to
// WebKit. The exchange is shared by the pending send and, once the head has come, by the
// body stream; it is freed when both are done with it.
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>

namespace marlune::gtk {

struct ForwardJob {
  // Starts watching `request`: when the page gives up (abort, reload), WebKit drops it and
  // the upstream exchange is cancelled.
  ForwardJob(WebKitURISchemeRequest* pageRequest, SoupMessage* upstream, std::string httpMethod,
             std::string address);
  ForwardJob(const ForwardJob&) = delete;
  ForwardJob& operator=(const ForwardJob&) = delete;

  int refs = 1;
  // Not owned: WebKit holds the request while the page still wants the answer.
  WebKitURISchemeRequest* request = nullptr;
  bool requestAlive = true;
  SoupMessage* msg = nullptr;      // owned
  GCancellable* cancel = nullptr;  // owned; the whole upstream exchange
  std::string method;
  std::string target;  // for messages; never carries a key
  bool ended = false;  // the body was read to its end
  // The reply's name for the page's reports (kStreamHeader), and how far the page is behind:
  // reads from the provider wait while `delivered - taken` is kProviderReplyWindowBytes.
  std::uint64_t id = 0;
  std::uint64_t delivered = 0;       // bytes handed to WebKit
  std::uint64_t taken = 0;           // bytes the page says it has read
  std::function<void()> parkedRead;  // a read waiting for the page to take more

 private:
  friend void unrefJob(ForwardJob* job);
  ~ForwardJob();
};

void unrefJob(ForwardJob* job);

// The response body as WebKit reads it: each read returns as soon as the provider has sent
// something. A read WebKit cancels, or closing the stream before its end, cancels the
// upstream exchange, so the provider sees the connection go. Takes the reference to `body`
// and one to `job`.
GInputStream* newForwardStream(GInputStream* body, ForwardJob* job);

// The page has read `bytes` in all of the reply `id`: a read that waited goes on. Unknown or
// finished replies are ignored. Main loop only.
void replyTaken(std::uint64_t id, std::uint64_t bytes);

}  // namespace marlune::gtk
