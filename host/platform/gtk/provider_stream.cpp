/*
 * Carries a provider's answer to WebKit as a GInputStream and holds the provider back when the
 * page falls behind. Reads go to libsoup's stream and add to job->delivered, while replyTaken()
 * raises job->taken from the page's reports. Once the gap reaches kProviderReplyWindowBytes, the
 * next asynchronous read is parked in the job until a report narrows the gap or the exchange is
 * cancelled. The job's references are counted by hand without locks, so it belongs to the main
 * loop.
 */
#include "provider_stream.hpp"

#include <algorithm>
#include <unordered_map>

#include "glib_owner.hpp"
#include "provider_forward.hpp"

namespace marlune::gtk {
namespace {

// The replies whose body WebKit is reading, by id. Main loop only.
std::unordered_map<std::uint64_t, ForwardJob*>& liveReplies() {
  static std::unordered_map<std::uint64_t, ForwardJob*> replies;
  return replies;
}

// A read that waits for the page goes on at once when the exchange ends: it then fails as
// cancelled. From an idle callback, not from inside the cancellable's signal.
void onJobCancelled(GCancellable*, gpointer data) {
  auto* job = static_cast<ForwardJob*>(data);
  if (!job->parkedRead) return;
  // Keeps the job alive until the idle callback has run.
  ++job->refs;
  g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* j = static_cast<ForwardJob*>(p);
        // replyTaken() may have resumed the read in the meantime; the slot is then empty and only
        // the reference is dropped. The slot is cleared by hand because a moved-from std::function
        // need not be empty.
        if (auto read = std::move(j->parkedRead)) {
          j->parkedRead = nullptr;
          read();
        }
        unrefJob(j);
        return G_SOURCE_REMOVE;
      },
      job);
}

// The request is already being destroyed, so only the flag is changed and the pointer is not used.
// An exchange still under way is cancelled, as nobody is left to read it.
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
  // The request is watched, not owned; msg and cancel are owned and released by the destructor.
  g_object_weak_ref(G_OBJECT(request), onRequestGone, this);
  g_signal_connect(cancel, "cancelled", G_CALLBACK(onJobCancelled), this);
}

ForwardJob::~ForwardJob() {
  // An id is set only once a forward stream has been made; ids start at 1, so 0 means the job was
  // not registered.
  if (id) liveReplies().erase(id);
  g_signal_handlers_disconnect_by_data(cancel, this);
  // After onRequestGone() has run, the weak reference no longer exists and must not be removed.
  if (requestAlive) g_object_weak_unref(G_OBJECT(request), onRequestGone, this);
  g_clear_object(&msg);
  g_clear_object(&cancel);
}

void unrefJob(ForwardJob* job) {
  if (--job->refs == 0) delete job;
}

void replyTaken(std::uint64_t id, std::uint64_t bytes) {
  const auto it = liveReplies().find(id);
  // A report may arrive after its reply is finished; it is then ignored.
  if (it == liveReplies().end()) return;
  ForwardJob* job = it->second;
  // Keeps taken from falling and from passing delivered, so the unsigned difference below cannot
  // wrap. With 1000 delivered and 600 taken, a report of 400 leaves 600 and one of 5000 gives
  // 1000.
  job->taken = std::max(job->taken, std::min(bytes, job->delivered));
  if (job->parkedRead && job->delivered - job->taken < kProviderReplyWindowBytes) {
    auto read = std::move(job->parkedRead);
    job->parkedRead = nullptr;
    read();
  }
}

}  // namespace marlune::gtk

// The parent must come first, as GObject casts between the two. `inner` is owned, and `job` is one
// counted reference.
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

  // Clearing the handler lets the destructor call this again without effect. It is also 0 when the
  // cancellable was already cancelled at connect time.
  void disconnect() {
    if (outer && handler) g_cancellable_disconnect(outer.get(), handler);
    handler = 0;
  }
  ~PendingRead() { disconnect(); }
};

// Cancelling one read ends the whole exchange, which also wakes a parked read through
// onJobCancelled().
void onOuterCancelled(GCancellable*, gpointer data) {
  g_cancellable_cancel(static_cast<ForwardJob*>(data)->cancel);
}

// Counts bytes as the asynchronous path does, but does not wait for the window. It obeys the job's
// cancellable, not the one passed in.
gssize streamRead(GInputStream* s, void* buffer, gsize count, GCancellable*, GError** error) {
  MarluneForwardStream* self = forwardStream(s);
  const gssize n = g_input_stream_read(self->inner, buffer, count, self->job->cancel, error);
  if (n == 0) self->job->ended = true;
  if (n > 0) self->job->delivered += static_cast<std::uint64_t>(n);
  return n;
}

void onInnerRead(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the reference made in streamReadAsync(). The task in turn holds the stream, and so
  // the job, until this function is done.
  Owned<GTask> task(G_TASK(data));
  MarluneForwardStream* self = forwardStream(g_task_get_source_object(task.get()));
  // Done before the result is returned, so that a later cancel of WebKit's cancellable no longer
  // reaches this job.
  static_cast<PendingRead*>(g_task_get_task_data(task.get()))->disconnect();
  ErrorOut error;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n < 0) {
    g_task_return_error(task.get(), error.release());
  } else {
    if (n == 0) self->job->ended = true;
    self->job->delivered += static_cast<std::uint64_t>(n);
    g_task_return_int(task.get(), n);
  }
}

void streamReadAsync(GInputStream* s, void* buffer, gsize count, int priority,
                     GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  MarluneForwardStream* self = forwardStream(s);
  GTask* task = g_task_new(s, cancellable, callback, data);
  auto* pending = new PendingRead;
  // Connecting to an already cancelled cancellable calls the handler at once. The job is then
  // cancelled before the window test below, and the read goes on to fail instead of being parked.
  if (cancellable) {
    pending->outer = marlune::gtk::ownRef(cancellable);
    pending->handler =
        g_cancellable_connect(cancellable, G_CALLBACK(onOuterCancelled), self->job, nullptr);
  }
  g_task_set_task_data(task, pending, [](gpointer p) { delete static_cast<PendingRead*>(p); });
  ForwardJob* job = self->job;
  // Carries the task's only reference as a plain pointer, so it must run exactly once: dropping it
  // would leave WebKit's read unanswered.
  auto read = [inner = self->inner, buffer, count, priority, job, task] {
    g_input_stream_read_async(inner, buffer, count, priority, job->cancel, onInnerRead, task);
  };
  // The page has not taken what it was given: leave the rest with the provider (its sends
  // then wait on the connection) until the page reports that it read on.
  if (job->delivered - job->taken >= marlune::kProviderReplyWindowBytes &&
      !g_cancellable_is_cancelled(job->cancel)) {
    // One slot is enough, since a GInputStream allows one pending operation at a time.
    job->parkedRead = read;
    return;
  }
  read();
}

gssize streamReadFinish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean streamClose(GInputStream* s, GCancellable*, GError**) {
  MarluneForwardStream* self = forwardStream(s);
  if (!self->inner) return TRUE;
  // Before the end: drop the exchange rather than let libsoup drain a reply nobody reads.
  if (!self->job->ended) g_cancellable_cancel(self->job->cancel);
  // An unfinished exchange is closed with its cancelled cancellable, a finished one with none.
  // Errors are dropped and the close counts as done.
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

// Both stay null until newForwardStream() fills them in; closing and finalizing allow for that.
static void marlune_forward_stream_init(MarluneForwardStream* self) {
  self->inner = nullptr;
  self->job = nullptr;
}

static void marlune_forward_stream_finalize(GObject* object) {
  MarluneForwardStream* self = forwardStream(object);
  g_clear_object(&self->inner);
  // May be the last reference, in which case the job's id leaves liveReplies() too.
  if (self->job) marlune::gtk::unrefJob(self->job);
  G_OBJECT_CLASS(marlune_forward_stream_parent_class)->finalize(object);
}

static void marlune_forward_stream_class_init(MarluneForwardStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = marlune_forward_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  // Both forms are supplied because GInputStream's default asynchronous ones would run the
  // blocking ones on a worker thread.
  stream->read_fn = streamRead;
  stream->read_async = streamReadAsync;
  stream->read_finish = streamReadFinish;
  stream->close_fn = streamClose;
  stream->close_async = streamCloseAsync;
  stream->close_finish = streamCloseFinish;
}

namespace marlune::gtk {

// Takes ownership of `body` and adds a job reference, which finalize drops.
GInputStream* newForwardStream(GInputStream* body, ForwardJob* job) {
  auto* stream = forwardStream(g_object_new(marlune_forward_stream_get_type(), nullptr));
  stream->inner = body;
  stream->job = job;
  ++job->refs;
  // Ids are not reused, so a late report for a finished reply cannot reach a newer one.
  static std::uint64_t lastId = 0;
  job->id = ++lastId;
  liveReplies()[job->id] = job;
  return G_INPUT_STREAM(stream);
}

}  // namespace marlune::gtk
