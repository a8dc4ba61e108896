/*
 * Sends the page's provider requests on through libsoup and hands the answers back to WebKit.
 * handle() checks path, method and base URL, builds a message and a ForwardJob and, for a POST
 * with a body, reads that body under a cap before send(). onSent() turns the outcome into a
 * failure, a made-up answer or a response whose body is a forward stream. One counted job
 * reference travels along this chain, and the step that ends the chain drops it. The request may
 * vanish during a wait, so onSent() and the body read's callback check requestAlive before
 * touching job->request.
 */
#include "provider_proxy.hpp"

#include <iostream>
#include <optional>
#include <string_view>

#include "gerror.hpp"
#include "glib_owner.hpp"
#include "host_config.hpp"
#include "log_text.hpp"
#include "provider_forward.hpp"
#include "provider_stream.hpp"
#include "read_capped.hpp"

namespace marlune::gtk {

namespace {

// Several flags can be set at once and the first match in this order is named: a certificate that
// is both expired and from an unknown authority is reported as the latter. Zero flags fall through
// to the last text.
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
  // The error's domain is looked at as well as the flags, since a TLS error can come without any
  // flag; certificateProblem(0) then gives the general wording.
  const GTlsCertificateFlags flags = soup_message_get_tls_peer_certificate_errors(job.msg);
  if (flags != 0 || (error && error->domain == G_TLS_ERROR)) {
    return "Could not reach " + job.target +
           ": the provider's TLS certificate was refused because " + certificateProblem(flags);
  }
  return "Could not reach " + job.target + ": " + (error ? error->message : "unknown error");
}

// Answers the page with a made-up provider error (a refused redirect, a request too large).
void answerSubstitute(WebKitURISchemeRequest* request, const SubstituteAnswer& a) {
  // g_bytes_new copies the text, so the stream does not need `a` to outlive this call.
  Owned<GBytes> bytes(g_bytes_new(a.body.data(), a.body.size()));
  Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(a.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(a.status),
                                        soup_status_get_phrase(static_cast<guint>(a.status)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "x-should-retry", "false");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// 304 lies in the 3xx range but points to no other address: 302 gives true, while 304 gives false
// and is passed on as an ordinary answer.
bool isRedirect(guint status) {
  return status >= 300 && status <= 399 && status != SOUP_STATUS_NOT_MODIFIED;
}

// Callback for soup_message_headers_foreach; `out` is the list being filled. Appending rather than
// replacing keeps a header that occurs more than once.
void copyHeader(const char* name, const char* value, gpointer out) {
  if (returnResponseHeader(name)) {
    soup_message_headers_append(static_cast<SoupMessageHeaders*>(out), name, value);
  }
}

// Runs once per send(), also after a cancellation, and owns the job reference that send() passed
// along, so every return path unrefs it.
void onSent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<ForwardJob*>(data);
  ErrorOut error;
  Owned<GInputStream> body(soup_session_send_finish(SOUP_SESSION(source), result, &error));
  if (!job->requestAlive) {  // the page gave up while we waited
    if (body) g_input_stream_close(body.get(), job->cancel, nullptr);
    unrefJob(job);
    return;
  }
  if (!body) {
    const std::string text = describeFailure(*job, error.get());
    std::cerr << escapeForLog(text) << std::endl;
    finishWithError(job->request, G_IO_ERROR_FAILED, text);
    unrefJob(job);
    return;
  }

  const guint status = soup_message_get_status(job->msg);
  SoupMessageHeaders* in = soup_message_get_response_headers(job->msg);
  // No redirect is followed: the next hop could be any host, port or path.
  if (isRedirect(status)) {
    const char* location = soup_message_headers_get_one(in, "Location");
    const SubstituteAnswer a = redirectRefusal(static_cast<int>(status), location ? location : "");
    std::cerr << "Refused a redirect from " << escapeForLog(job->target) << " to "
              << escapeForLog(location ? location : "(nowhere)") << std::endl;
    // Marked before the request is answered: onRequestGone() cancels an exchange that has not
    // ended, and here nothing is left to cancel.
    job->ended = true;
    g_input_stream_close(body.get(), nullptr, nullptr);
    answerSubstitute(job->request, a);
    unrefJob(job);
    return;
  }
  // Filled only for a Content-Length answer. libsoup gives 0 as the length of a chunked one, which
  // would look like an empty body, so that case stays nullopt.
  std::optional<long long> length;
  if (soup_message_headers_get_encoding(in) == SOUP_ENCODING_CONTENT_LENGTH) {
    length = soup_message_headers_get_content_length(in);
  }
  const bool noBody = answerHasNoBody(static_cast<int>(status), job->method, length);
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_foreach(in, copyHeader, out);

  Owned<GInputStream> stream;
  if (noBody) {
    soup_message_headers_append(out, std::string(kNoBodyHeader).c_str(), "1");
    job->ended = true;
    g_input_stream_close(body.get(), nullptr, nullptr);
    stream.reset(g_memory_input_stream_new());
  } else {
    // The stream takes over `body`, takes a job reference of its own and sets job->id, so it has
    // to be made before the id is written to the header.
    stream.reset(newForwardStream(body.release(), job));
    soup_message_headers_append(out, std::string(kStreamHeader).c_str(),
                                std::to_string(job->id).c_str());
  }
  // -1 tells WebKit that the length is unknown; the body then ends when the stream does.
  Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), noBody ? 0 : -1));
  webkit_uri_scheme_response_set_status(response.get(), status,
                                        soup_message_get_reason_phrase(job->msg));
  const char* type = soup_message_headers_get_content_type(in, nullptr);
  webkit_uri_scheme_response_set_http_headers(response.get(), out);  // takes ownership
  if (type) webkit_uri_scheme_response_set_content_type(response.get(), type);
  webkit_uri_scheme_request_finish_with_response(job->request, response.get());
  // Drops the exchange's reference only. A forward stream has its own, which keeps the job alive
  // while WebKit reads the body.
  unrefJob(job);
}

void copyRequestHeader(const char* name, const char* value, gpointer out) {
  if (forwardRequestHeader(name)) {
    soup_message_headers_append(static_cast<SoupMessageHeaders*>(out), name, value);
  }
}

// Every hop is held to the forwarding rule: libsoup restarts a message for authentication,
// never (with NO_REDIRECT) for another address; should it ever, the exchange ends.
void onRestarted(SoupMessage* msg, gpointer data) {
  auto* job = static_cast<ForwardJob*>(data);
  GUri* forwarded =
      g_uri_parse(job->target.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
  // An address that cannot be parsed counts as a different one. Cancelling makes the pending send
  // finish with an error, which onSent() reports to the page.
  if (!forwarded || !soup_uri_equal(forwarded, soup_message_get_uri(msg)))
    g_cancellable_cancel(job->cancel);
  if (forwarded) g_uri_unref(forwarded);
}

// Hands the caller's job reference to onSent(); the caller must not touch the job afterwards
// unless it holds another.
void send(SoupSession* session, ForwardJob* job) {
  soup_session_send_async(session, job->msg, G_PRIORITY_DEFAULT, job->cancel, onSent, job);
}

}  // namespace

ProviderProxy::ProviderProxy(std::function<std::string()> baseUrl) : baseUrl_(std::move(baseUrl)) {
  const std::string agent = std::string(config::kProductName) + "/" + std::string(config::kVersion);
  // No socket time-out of our own: the page's client times the wait for the head, and a
  // reply may stream for as long as it takes. TLS is checked against the system's
  // certificates (libsoup's default database).
  session_.reset(
      soup_session_new_with_options("user-agent", agent.c_str(), "timeout", 0u, nullptr));
  // Bodies go through byte for byte: no Accept-Encoding, no decoding.
  soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);
}

ProviderProxy::~ProviderProxy() {
  if (session_) soup_session_abort(session_.get());
}

// True means the request has been or will be answered, refusals included; false leaves it
// unanswered for the caller.
bool ProviderProxy::handle(WebKitURISchemeRequest* request) {
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = rawPath ? rawPath : "";
  if (path.substr(0, kProviderPath.size()) != kProviderPath) return false;
  const std::string_view suffix = path.substr(kProviderPath.size());
  if (!suffix.empty() && suffix.front() != '/') return false;  // "/_providerx": not ours

  const char* rawUri = webkit_uri_scheme_request_get_uri(request);
  std::string_view uri = rawUri ? rawUri : "";
  // The fragment goes first because it may itself hold a '?': "/a#b?c" has no query rather than
  // "c", and "/a?x=1#b" has "x=1".
  uri = uri.substr(0, uri.find('#'));
  const std::size_t q = uri.find('?');
  const std::string_view query = q == std::string_view::npos ? "" : uri.substr(q + 1);
  const char* rawMethod = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = rawMethod ? rawMethod : "GET";

  std::optional<std::string> target;
  std::string baseText;
  try {
    // The base is parsed before the method is looked at, so a bad setting is reported whatever the
    // method. `target` stays empty when the method is not forwardable or forwardUrl() gives no
    // address.
    baseText = baseUrl_();
    const ProviderBase base = parseProviderBase(baseText);
    if (forwardableMethod(method)) target = forwardUrl(base, suffix, query);
  } catch (const HostError& e) {
    std::cerr << escapeForLog(e.what()) << std::endl;
    finishWithError(request, G_IO_ERROR_INVALID_ARGUMENT, e.what());
    return true;
  }
  if (!target) {
    // The query is shown only as "?…", so its text reaches neither this log line nor this message.
    const std::string text = "Refused to forward " + method + " " + std::string(path) +
                             (query.empty() ? "" : "?…") +
                             ": only requests below the provider base URL are sent on";
    std::cerr << escapeForLog(text) << std::endl;
    finishWithError(request, G_IO_ERROR_PERMISSION_DENIED, text);
    return true;
  }

  SoupMessage* msg = soup_message_new(method.c_str(), target->c_str());
  if (!msg) {
    finishWithError(request, G_IO_ERROR_INVALID_ARGUMENT, "Not a valid address: " + *target);
    return true;
  }
  // Leaves a 3xx answer for onSent() to refuse instead of letting libsoup follow it.
  soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
  SoupMessageHeaders* from = webkit_uri_scheme_request_get_http_headers(request);
  if (from)
    soup_message_headers_foreach(from, copyRequestHeader, soup_message_get_request_headers(msg));
  // The job takes over the reference to msg. From here on, every way out must either pass the job
  // on or unref it.
  auto* job = new ForwardJob(request, msg, method, *target);
  g_signal_connect(msg, "restarted", G_CALLBACK(onRestarted), job);
  // Only a POST has its body fetched; other methods, and a POST without a body, are sent at once.
  Owned<GInputStream> bodyStream(method == "POST" ? webkit_uri_scheme_request_get_http_body(request)
                                                  : nullptr);
  if (!bodyStream) {
    send(session_.get(), job);
    return true;
  }
  // A missing header gives 0 and passes. This check only spares reading a body that declares
  // itself too large; the cap on the read below catches the others.
  const goffset declared = from ? soup_message_headers_get_content_length(from) : 0;
  if (declared > static_cast<goffset>(kMaxProviderRequestBytes)) {
    answerSubstitute(request, requestTooLarge());
    unrefJob(job);
    return true;
  }
  // Read on the main loop's terms (GIO's worker threads), never blocking it, and no further
  // than the cap whatever the declared length says.
  std::string type;
  // Copied, because the callback can run after this function has returned.
  if (const char* t = from ? soup_message_headers_get_one(from, "Content-Type") : nullptr) type = t;
  SoupSession* session = session_.get();
  readCapped(bodyStream.get(), kMaxProviderRequestBytes, job->cancel,
             [job, type, session](CappedRead r) {
               // Tested first: once the request is gone, job->request dangles and only the bytes
               // are left to release.
               if (!job->requestAlive) {
                 if (r.bytes) g_bytes_unref(r.bytes);
               } else if (r.tooLarge) {
                 answerSubstitute(job->request, requestTooLarge());
               } else if (!r.bytes) {
                 finishWithError(job->request, G_IO_ERROR_FAILED,
                                 "Could not read the request: " + r.error);
               } else {
                 // The message keeps its own reference to the bytes, so ours is dropped. send()
                 // takes over the job, hence the return that skips the unref below.
                 soup_message_set_request_body_from_bytes(
                     job->msg, type.empty() ? nullptr : type.c_str(), r.bytes);
                 g_bytes_unref(r.bytes);
                 send(session, job);
                 return;
               }
               // Reached when nothing was sent: the request vanished, was too large or could not
               // be read.
               unrefJob(job);
             });
  return true;
}

}  // namespace marlune::gtk
