#include "provider_proxy.hpp"

#include <iostream>
#include <optional>
#include <string_view>

#include "gerror.hpp"
#include "glib_owner.hpp"
#include "host_config.hpp"
#include "provider_forward.hpp"
#include "provider_stream.hpp"

namespace marlune::gtk {

namespace {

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
  ErrorOut error;
  Owned<GInputStream> body(soup_session_send_finish(SOUP_SESSION(source), result, &error));
  if (!job->requestAlive) {  // the page gave up while we waited
    if (body) g_input_stream_close(body.get(), job->cancel, nullptr);
    unrefJob(job);
    return;
  }
  if (!body) {
    const std::string text = describeFailure(*job, error.get());
    std::cerr << text << std::endl;
    finishWithError(job->request, G_IO_ERROR_FAILED, text);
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

  Owned<GInputStream> stream;
  if (noBody) {
    soup_message_headers_append(out, std::string(kNoBodyHeader).c_str(), "1");
    job->ended = true;
    g_input_stream_close(body.get(), nullptr, nullptr);
    stream.reset(g_memory_input_stream_new());
  } else {
    stream.reset(newForwardStream(body.release(), job));
  }
  Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), noBody ? 0 : -1));
  webkit_uri_scheme_response_set_status(response.get(), status,
                                        soup_message_get_reason_phrase(job->msg));
  const char* type = soup_message_headers_get_content_type(in, nullptr);
  webkit_uri_scheme_response_set_http_headers(response.get(), out);  // takes ownership
  if (type) webkit_uri_scheme_response_set_content_type(response.get(), type);
  webkit_uri_scheme_request_finish_with_response(job->request, response.get());
  unrefJob(job);
}

void copyRequestHeader(const char* name, const char* value, gpointer out) {
  if (forwardRequestHeader(name)) {
    soup_message_headers_append(static_cast<SoupMessageHeaders*>(out), name, value);
  }
}

Owned<GBytes> readAll(GInputStream* in) {
  GByteArray* all = g_byte_array_new();
  while (in) {
    Owned<GBytes> piece(g_input_stream_read_bytes(in, 64 * 1024, nullptr, nullptr));
    if (!piece || g_bytes_get_size(piece.get()) == 0) break;
    gsize size = 0;
    const auto* data = static_cast<const guint8*>(g_bytes_get_data(piece.get(), &size));
    g_byte_array_append(all, data, static_cast<guint>(size));
  }
  return Owned<GBytes>(g_byte_array_free_to_bytes(all));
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
    Owned<GInputStream> bodyStream(webkit_uri_scheme_request_get_http_body(request));
    const char* type = from ? soup_message_headers_get_one(from, "Content-Type") : nullptr;
    soup_message_set_request_body_from_bytes(msg, type, readAll(bodyStream.get()).get());
  }

  auto* job = new ForwardJob(request, msg, method, *target);
  soup_session_send_async(session_.get(), msg, G_PRIORITY_DEFAULT, job->cancel, onSent, job);
  return true;
}

}  // namespace marlune::gtk
