#include "provider_proxy.hpp"

#include <iostream>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "host_config.hpp"
#include "provider_forward.hpp"

namespace marlune::gtk {

// One forwarded exchange. Shared by the pending send and, once the head has come, by the
// body stream handed to WebKit; freed when both are done with it.
struct ForwardJob {
  int refs = 1;
  // Not owned: WebKit holds the request while the page still wants the answer. When the
  // page gives up (abort, reload), WebKit drops it and we cancel the upstream exchange.
  WebKitURISchemeRequest* request = nullptr;
  bool requestAlive = true;
  SoupMessage* msg = nullptr;
  GCancellable* cancel = nullptr;  // the whole upstream exchange
  std::string method;
  std::string target;  // for messages; never carries a key
  bool ended = false;  // the body was read to its end
};

namespace {

void unrefJob(ForwardJob* job);

void onRequestGone(gpointer data, GObject*) {
  auto* job = static_cast<ForwardJob*>(data);
  job->requestAlive = false;
  if (!job->ended) g_cancellable_cancel(job->cancel);
}

void unrefJob(ForwardJob* job) {
  if (--job->refs > 0) return;
  if (job->requestAlive) g_object_weak_unref(G_OBJECT(job->request), onRequestGone, job);
  g_clear_object(&job->msg);
  g_clear_object(&job->cancel);
  delete job;
}

}  // namespace
}  // namespace marlune::gtk

// The response body as WebKit reads it: each read returns as soon as the provider has sent
// something. A read WebKit cancels, or closing the stream before its end, cancels the
// upstream exchange, so the provider sees the connection go.
struct MarluneForwardStream {
  GInputStream parent;
  GInputStream* inner;
  marlune::gtk::ForwardJob* job;
};
struct MarluneForwardStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(MarluneForwardStream, marlune_forward_stream, G_TYPE_INPUT_STREAM)

namespace {

using marlune::gtk::ForwardJob;

MarluneForwardStream* forwardStream(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, marlune_forward_stream_get_type(), MarluneForwardStream);
}

struct PendingRead {
  GCancellable* outer = nullptr;  // WebKit's
  gulong handler = 0;
};

void freePendingRead(gpointer p) {
  auto* r = static_cast<PendingRead*>(p);
  if (r->outer) {
    if (r->handler) g_cancellable_disconnect(r->outer, r->handler);
    g_object_unref(r->outer);
  }
  delete r;
}

void onOuterCancelled(GCancellable*, gpointer data) {
  g_cancellable_cancel(static_cast<ForwardJob*>(data)->cancel);
}

gssize streamRead(GInputStream* s, void* buffer, gsize count, GCancellable*, GError** error) {
  MarluneForwardStream* self = forwardStream(s);
  const gssize n = g_input_stream_read(self->inner, buffer, count, self->job->cancel, error);
  if (n == 0) self->job->ended = true;
  return n;
}

void onInnerRead(GObject* source, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  MarluneForwardStream* self = forwardStream(g_task_get_source_object(task));
  auto* pending = static_cast<PendingRead*>(g_task_get_task_data(task));
  if (pending->outer && pending->handler) {
    g_cancellable_disconnect(pending->outer, pending->handler);
    pending->handler = 0;
  }
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n < 0) {
    g_task_return_error(task, error);
  } else {
    if (n == 0) self->job->ended = true;
    g_task_return_int(task, n);
  }
  g_object_unref(task);
}

void streamReadAsync(GInputStream* s, void* buffer, gsize count, int priority,
                     GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  MarluneForwardStream* self = forwardStream(s);
  GTask* task = g_task_new(s, cancellable, callback, data);
  auto* pending = new PendingRead;
  if (cancellable) {
    pending->outer = G_CANCELLABLE(g_object_ref(cancellable));
    pending->handler =
        g_cancellable_connect(cancellable, G_CALLBACK(onOuterCancelled), self->job, nullptr);
  }
  g_task_set_task_data(task, pending, freePendingRead);
  g_input_stream_read_async(self->inner, buffer, count, priority, self->job->cancel, onInnerRead,
                            task);
}

gssize streamReadFinish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean streamClose(GInputStream* s, GCancellable*, GError**) {
  MarluneForwardStream* self = forwardStream(s);
  if (!self->inner) return TRUE;
  // Before the end: drop the exchange rather than let libsoup drain a reply nobody reads.
  if (!self->job->ended) g_cancellable_cancel(self->job->cancel);
  g_input_stream_close(self->inner, self->job->ended ? nullptr : self->job->cancel, nullptr);
  return TRUE;
}

// Closing never blocks, so it runs here rather than on GIO's worker thread (libsoup's
// objects belong to the main loop).
void streamCloseAsync(GInputStream* s, int, GCancellable* cancellable, GAsyncReadyCallback callback,
                      gpointer data) {
  streamClose(s, nullptr, nullptr);
  GTask* task = g_task_new(s, cancellable, callback, data);
  g_task_return_boolean(task, TRUE);
  g_object_unref(task);
}

gboolean streamCloseFinish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

}  // namespace

static void marlune_forward_stream_init(MarluneForwardStream* self) {
  self->inner = nullptr;
  self->job = nullptr;
}

static void marlune_forward_stream_finalize(GObject* object) {
  MarluneForwardStream* self = forwardStream(object);
  g_clear_object(&self->inner);
  if (self->job) marlune::gtk::unrefJob(self->job);
  G_OBJECT_CLASS(marlune_forward_stream_parent_class)->finalize(object);
}

static void marlune_forward_stream_class_init(MarluneForwardStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = marlune_forward_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = streamRead;
  stream->read_async = streamReadAsync;
  stream->read_finish = streamReadFinish;
  stream->close_fn = streamClose;
  stream->close_async = streamCloseAsync;
  stream->close_finish = streamCloseFinish;
}

namespace marlune::gtk {
namespace {

void finishWithError(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

std::string certificateProblem(GTlsCertificateFlags flags) {
  if (flags & G_TLS_CERTIFICATE_UNKNOWN_CA) return "it is not signed by a known authority";
  if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) return "it was issued for another host name";
  if (flags & G_TLS_CERTIFICATE_NOT_ACTIVATED) return "it is not valid yet";
  if (flags & G_TLS_CERTIFICATE_EXPIRED) return "it has expired";
  if (flags & G_TLS_CERTIFICATE_REVOKED) return "it has been revoked";
  if (flags & G_TLS_CERTIFICATE_INSECURE) return "it uses an insecure algorithm";
  return "it could not be verified";
}

// What went wrong, for the page (the fetch's failure) and the standard error stream.
std::string describeFailure(const ForwardJob& job, const GError* error) {
  const GTlsCertificateFlags flags = soup_message_get_tls_peer_certificate_errors(job.msg);
  if (flags != 0 || (error && error->domain == G_TLS_ERROR)) {
    return "Could not reach " + job.target +
           ": the provider's TLS certificate was refused because " + certificateProblem(flags);
  }
  return "Could not reach " + job.target + ": " + (error ? error->message : "unknown error");
}

void copyHeader(const char* name, const char* value, gpointer out) {
  if (returnResponseHeader(name)) {
    soup_message_headers_append(static_cast<SoupMessageHeaders*>(out), name, value);
  }
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<ForwardJob*>(data);
  GError* error = nullptr;
  GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (!job->requestAlive) {  // the page gave up while we waited
    if (body) {
      g_input_stream_close(body, job->cancel, nullptr);
      g_object_unref(body);
    }
    g_clear_error(&error);
    unrefJob(job);
    return;
  }
  if (!body) {
    const std::string text = describeFailure(*job, error);
    std::cerr << text << std::endl;
    finishWithError(job->request, G_IO_ERROR_FAILED, text);
    g_error_free(error);
    unrefJob(job);
    return;
  }

  const guint status = soup_message_get_status(job->msg);
  SoupMessageHeaders* in = soup_message_get_response_headers(job->msg);
  std::optional<long long> length;
  if (soup_message_headers_get_encoding(in) == SOUP_ENCODING_CONTENT_LENGTH) {
    length = soup_message_headers_get_content_length(in);
  }
  const bool noBody = answerHasNoBody(static_cast<int>(status), job->method, length);
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_foreach(in, copyHeader, out);

  GInputStream* stream;
  if (noBody) {
    soup_message_headers_append(out, std::string(kNoBodyHeader).c_str(), "1");
    job->ended = true;
    g_input_stream_close(body, nullptr, nullptr);
    g_object_unref(body);
    stream = g_memory_input_stream_new();
  } else {
    auto* forward = forwardStream(g_object_new(marlune_forward_stream_get_type(), nullptr));
    forward->inner = body;  // takes the reference
    forward->job = job;
    ++job->refs;
    stream = G_INPUT_STREAM(forward);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, noBody ? 0 : -1);
  webkit_uri_scheme_response_set_status(response, status, soup_message_get_reason_phrase(job->msg));
  const char* type = soup_message_headers_get_content_type(in, nullptr);
  webkit_uri_scheme_response_set_http_headers(response, out);  // takes ownership
  if (type) webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(job->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  unrefJob(job);
}

void copyRequestHeader(const char* name, const char* value, gpointer out) {
  if (forwardRequestHeader(name)) {
    soup_message_headers_append(static_cast<SoupMessageHeaders*>(out), name, value);
  }
}

GBytes* readAll(GInputStream* in) {
  GByteArray* all = g_byte_array_new();
  if (in) {
    for (;;) {
      GBytes* piece = g_input_stream_read_bytes(in, 64 * 1024, nullptr, nullptr);
      if (!piece || g_bytes_get_size(piece) == 0) {
        if (piece) g_bytes_unref(piece);
        break;
      }
      gsize size = 0;
      const auto* data = static_cast<const guint8*>(g_bytes_get_data(piece, &size));
      g_byte_array_append(all, data, static_cast<guint>(size));
      g_bytes_unref(piece);
    }
  }
  return g_byte_array_free_to_bytes(all);
}

}  // namespace

ProviderProxy::ProviderProxy(std::function<std::string()> baseUrl) : baseUrl_(std::move(baseUrl)) {
  const std::string agent = std::string(config::kProductName) + "/" + std::string(config::kVersion);
  // No socket time-out of our own: the page's client times the wait for the head, and a
  // reply may stream for as long as it takes. TLS is checked against the system's
  // certificates (libsoup's default database).
  session_ = soup_session_new_with_options("user-agent", agent.c_str(), "timeout", 0u, nullptr);
  // Bodies go through byte for byte: no Accept-Encoding, no decoding.
  soup_session_remove_feature_by_type(session_, SOUP_TYPE_CONTENT_DECODER);
}

ProviderProxy::~ProviderProxy() {
  if (session_) {
    soup_session_abort(session_);
    g_object_unref(session_);
  }
}

bool ProviderProxy::handle(WebKitURISchemeRequest* request) {
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = rawPath ? rawPath : "";
  if (path.substr(0, kProviderPath.size()) != kProviderPath) return false;
  const std::string_view suffix = path.substr(kProviderPath.size());
  if (!suffix.empty() && suffix.front() != '/') return false;  // "/_providerx": not ours

  const char* rawUri = webkit_uri_scheme_request_get_uri(request);
  std::string_view uri = rawUri ? rawUri : "";
  uri = uri.substr(0, uri.find('#'));
  const std::size_t q = uri.find('?');
  const std::string_view query = q == std::string_view::npos ? "" : uri.substr(q + 1);
  const char* rawMethod = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = rawMethod ? rawMethod : "GET";

  std::optional<std::string> target;
  std::string baseText;
  try {
    baseText = baseUrl_();
    const ProviderBase base = parseProviderBase(baseText);
    if (forwardableMethod(method)) target = forwardUrl(base, suffix, query);
  } catch (const HostError& e) {
    std::cerr << e.what() << std::endl;
    finishWithError(request, G_IO_ERROR_INVALID_ARGUMENT, e.what());
    return true;
  }
  if (!target) {
    const std::string text = "Refused to forward " + method + " " + std::string(path) +
                             (query.empty() ? "" : "?…") +
                             ": only requests below the provider base URL are sent on";
    std::cerr << text << std::endl;
    finishWithError(request, G_IO_ERROR_PERMISSION_DENIED, text);
    return true;
  }

  SoupMessage* msg = soup_message_new(method.c_str(), target->c_str());
  if (!msg) {
    finishWithError(request, G_IO_ERROR_INVALID_ARGUMENT, "Not a valid address: " + *target);
    return true;
  }
  SoupMessageHeaders* from = webkit_uri_scheme_request_get_http_headers(request);
  if (from)
    soup_message_headers_foreach(from, copyRequestHeader, soup_message_get_request_headers(msg));
  if (method == "POST") {
    GInputStream* bodyStream = webkit_uri_scheme_request_get_http_body(request);
    GBytes* body = readAll(bodyStream);
    if (bodyStream) g_object_unref(bodyStream);
    const char* type = from ? soup_message_headers_get_one(from, "Content-Type") : nullptr;
    soup_message_set_request_body_from_bytes(msg, type, body);
    g_bytes_unref(body);
  }

  auto* job = new ForwardJob;
  job->request = request;
  job->msg = msg;
  job->cancel = g_cancellable_new();
  job->method = method;
  job->target = *target;
  g_object_weak_ref(G_OBJECT(request), onRequestGone, job);
  soup_session_send_async(session_, msg, G_PRIORITY_DEFAULT, job->cancel, onSent, job);
  return true;
}

}  // namespace marlune::gtk
