/*
 * Fetches a clicked remote image and hands it to the page as the answer to a custom-scheme
 * request. The path's tail is looked up in the clicked images, the address found is requested, and
 * the body is read up to a size limit and identified by its bytes. One job follows each request
 * through these asynchronous steps, and ends in either fail or answer, both of which delete it.
 * The page may drop its request at any point, so the job tracks whether the request still exists.
 */
#include "clicked_image_server.hpp"

#include <iostream>
#include <string>
#include <string_view>

#include "host_config.hpp"
#include "log_text.hpp"
#include "read_capped.hpp"

namespace marlune::gtk {
namespace {

struct ImageJob {
  WebKitURISchemeRequest* request;  // not owned: see onRequestGone
  bool requestAlive = true;
  SoupMessage* msg = nullptr;
  GCancellable* cancel = g_cancellable_new();
  std::string address;
};

// Runs when the request is destroyed, after which its pointer must not be used. The job is not
// deleted here: the pending send or read still holds it and will finish it.
void onRequestGone(gpointer data, GObject*) {
  auto* job = static_cast<ImageJob*>(data);
  job->requestAlive = false;
  g_cancellable_cancel(job->cancel);
}

void endJob(ImageJob* job) {
  // The weak reference has to go before the job does, or onRequestGone would later write to freed
  // memory. Once the request is gone the reference has already been used up.
  if (job->requestAlive) g_object_weak_unref(G_OBJECT(job->request), onRequestGone, job);
  g_clear_object(&job->msg);
  g_clear_object(&job->cancel);
  delete job;
}

// Ends the job even when nobody is left to tell, in which case nothing is logged. Callers must not
// touch the job afterwards.
void fail(ImageJob* job, const std::string& why) {
  if (job->requestAlive) {
    std::cerr << "image " << escapeForLog(job->address) << ": " << escapeForLog(why) << std::endl;
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, why.c_str());
    webkit_uri_scheme_request_finish_error(job->request, error);
    g_error_free(error);
  }
  endJob(job);
}

// Needs a live request, which the caller checks. The stream takes its own reference to the bytes,
// so the caller still releases its own; the job is gone on return.
void answer(ImageJob* job, GBytes* bytes, const std::string& type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Served from our own origin, so it must never become a document that runs anything.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Security-Policy", "default-src 'none'; sandbox");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(job->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  endJob(job);
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<ImageJob*>(data);
  GError* error = nullptr;
  // The send finishes once the headers are in; the body is still to be read from this stream.
  GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (!body) {
    const std::string why = error ? error->message : "no answer";
    g_clear_error(&error);
    fail(job, "could not be fetched: " + why);
    return;
  }
  const guint status = soup_message_get_status(job->msg);
  SoupMessageHeaders* in = soup_message_get_response_headers(job->msg);
  // The declared length counts only with Content-Length encoding. A chunked answer declares none,
  // so the capped read below enforces the limit for it. A body of exactly the limit is accepted.
  const goffset declared = soup_message_headers_get_content_length(in);
  if (status < 200 || status > 299 || !job->requestAlive ||
      (soup_message_headers_get_encoding(in) == SOUP_ENCODING_CONTENT_LENGTH &&
       declared > static_cast<goffset>(kMaxClickedImageBytes))) {
    g_input_stream_close(body, nullptr, nullptr);
    g_object_unref(body);
    // A bad status is named before the size, so a large 404 page reports "the server answered
    // 404". If only the request is gone, the text does not matter, because fail then stays silent.
    fail(job, status < 200 || status > 299
                  ? "the server answered " + std::to_string(status)
                  : "it is larger than " + std::to_string(kMaxClickedImageBytes) + " bytes");
    return;
  }
  // The callback owns the body stream and closes it on success and failure alike. Null bytes mean
  // the read failed or passed the limit.
  readCapped(body, kMaxClickedImageBytes, job->cancel, [job, body](CappedRead r) {
    g_input_stream_close(body, nullptr, nullptr);
    g_object_unref(body);
    if (!r.bytes) {
      fail(job, r.tooLarge ? "it is larger than " + std::to_string(kMaxClickedImageBytes) + " bytes"
                           : "could not be read: " + r.error);
      return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(r.bytes, &size));
    // The type comes from the content, not from the server's header, so an HTML page labelled
    // image/png is refused. Empty data may come as a null pointer, which a string_view should not
    // be built from.
    const auto type = sniffImageType(std::string_view(bytes ? bytes : "", size));
    if (!type || !job->requestAlive) {
      g_bytes_unref(r.bytes);
      fail(job, "it is not an image (PNG, JPEG, GIF, WebP, BMP, ICO or AVIF)");
      return;
    }
    answer(job, r.bytes, *type);
    g_bytes_unref(r.bytes);
  });
}

}  // namespace

ClickedImageServer::ClickedImageServer(ClickedImages& images) : images_(images) {
  const std::string agent = std::string(config::kProductName) + "/" + std::string(config::kVersion);
  // No cookie jar, no cache: nothing of one image request carries over to the next.
  session_ = soup_session_new_with_options("user-agent", agent.c_str(), "timeout", 60u, nullptr);
}

ClickedImageServer::~ClickedImageServer() {
  // The callbacks of a fetch use only its job, not this object.
  soup_session_abort(session_);
  g_object_unref(session_);
}

void ClickedImageServer::watch(GtkWidget* view) {
  // Double and triple clicks arrive as extra event types and are not counted again. FALSE lets the
  // event go on to the view, so the page still gets its click.
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                     if (e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY)
                       static_cast<ClickedImageServer*>(self)->images_.userGesture();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                     if (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter)
                       static_cast<ClickedImageServer*>(self)->images_.userGesture();
                     return FALSE;
                   }),
                   this);
}

bool ClickedImageServer::handle(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw ? raw : "";
  if (!path.starts_with(kClickedImagePath)) return false;
  auto* job = new ImageJob{request};
  // Set before the first possible fail, because endJob removes this reference while the request is
  // alive.
  g_object_weak_ref(G_OBJECT(request), onRequestGone, job);
  const auto address = images_.addressFor(path.substr(kClickedImagePath.size()));
  if (!address) {
    fail(job, "no image was clicked under this address");
    // Still true: the request has been answered, with an error, and must not be offered to another
    // handler.
    return true;
  }
  job->address = *address;
  job->msg = soup_message_new("GET", address->c_str());
  if (!job->msg) {
    fail(job, "not a valid address");
    return true;
  }
  soup_message_headers_replace(
      soup_message_get_request_headers(job->msg), "Accept",
      "image/avif,image/webp,image/png,image/jpeg,image/gif,image/*;q=0.8");
  // From here the job belongs to onSent.
  soup_session_send_async(session_, job->msg, G_PRIORITY_DEFAULT, job->cancel, onSent, job);
  return true;
}

}  // namespace marlune::gtk
