#include "provider_stream.hpp"

#include "glib_owner.hpp"

namespace marlune::gtk {
namespace {

void onRequestGone(gpointer data, GObject*) {
  auto* job = static_cast<ForwardJob*>(data);
  job->requestAlive = false;
  if (!job->ended) g_cancellable_cancel(job->cancel);
}

}  // namespace

ForwardJob::ForwardJob(WebKitURISchemeRequest* pageRequest, SoupMessage* upstream,
                       std::string httpMethod, std::string address)
    : request(pageRequest),
      msg(upstream),
      cancel(g_cancellable_new()),
      method(std::move(httpMethod)),
      target(std::move(address)) {
  g_object_weak_ref(G_OBJECT(request), onRequestGone, this);
}

ForwardJob::~ForwardJob() {
  if (requestAlive) g_object_weak_unref(G_OBJECT(request), onRequestGone, this);
  g_clear_object(&msg);
  g_clear_object(&cancel);
}

void unrefJob(ForwardJob* job) {
  if (--job->refs == 0) delete job;
}

}  // namespace marlune::gtk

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

using marlune::gtk::ErrorOut;
using marlune::gtk::ForwardJob;
using marlune::gtk::Owned;

MarluneForwardStream* forwardStream(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, marlune_forward_stream_get_type(), MarluneForwardStream);
}

// A read in flight, and WebKit's cancellable it listens to.
struct PendingRead {
  Owned<GCancellable> outer;
  gulong handler = 0;

  void disconnect() {
    if (outer && handler) g_cancellable_disconnect(outer.get(), handler);
    handler = 0;
  }
  ~PendingRead() { disconnect(); }
};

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
  Owned<GTask> task(G_TASK(data));
  MarluneForwardStream* self = forwardStream(g_task_get_source_object(task.get()));
  static_cast<PendingRead*>(g_task_get_task_data(task.get()))->disconnect();
  ErrorOut error;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n < 0) {
    g_task_return_error(task.get(), error.release());
  } else {
    if (n == 0) self->job->ended = true;
    g_task_return_int(task.get(), n);
  }
}

void streamReadAsync(GInputStream* s, void* buffer, gsize count, int priority,
                     GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  MarluneForwardStream* self = forwardStream(s);
  GTask* task = g_task_new(s, cancellable, callback, data);
  auto* pending = new PendingRead;
  if (cancellable) {
    pending->outer = marlune::gtk::ownRef(cancellable);
    pending->handler =
        g_cancellable_connect(cancellable, G_CALLBACK(onOuterCancelled), self->job, nullptr);
  }
  g_task_set_task_data(task, pending, [](gpointer p) { delete static_cast<PendingRead*>(p); });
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
  Owned<GTask> task(g_task_new(s, cancellable, callback, data));
  g_task_return_boolean(task.get(), TRUE);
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

GInputStream* newForwardStream(GInputStream* body, ForwardJob* job) {
  auto* stream = forwardStream(g_object_new(marlune_forward_stream_get_type(), nullptr));
  stream->inner = body;
  stream->job = job;
  ++job->refs;
  return G_INPUT_STREAM(stream);
}

}  // namespace marlune::gtk
