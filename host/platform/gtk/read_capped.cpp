/*
 * Gathers a stream into one buffer through a chain of asynchronous reads: each finished piece
 * either starts the next read or ends the chain with content, an over-limit flag or an error. A
 * heap-allocated state travels from callback to callback and owns the stream, the cancellable and
 * the buffer until the chain ends. One read is outstanding at a time, so the state needs no lock.
 */
#include "read_capped.hpp"

namespace marlune::gtk {
namespace {

struct ReadState {
  GInputStream* in;
  GCancellable* cancel;
  GByteArray* all;
  std::size_t cap;
  std::function<void(CappedRead)> done;

  ~ReadState() {
    g_object_unref(in);
    if (cancel) g_object_unref(cancel);
    if (all) g_byte_array_unref(all);
  }
};

constexpr gsize kPiece = 64 * 1024;

void finish(ReadState* s, CappedRead result) {
  // The callback is moved out and the state deleted first, so the references held for the read are
  // gone before the callback runs.
  auto done = std::move(s->done);
  delete s;
  done(std::move(result));
}

void onPiece(GObject* source, GAsyncResult* result, gpointer data) {
  auto* s = static_cast<ReadState*>(data);
  GError* error = nullptr;
  GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!piece) {
    CappedRead r;
    r.error = error ? error->message : "the stream could not be read";
    g_clear_error(&error);
    finish(s, std::move(r));
    return;
  }
  gsize size = 0;
  const auto* bytes = static_cast<const guint8*>(g_bytes_get_data(piece, &size));
  if (size == 0) {
    g_bytes_unref(piece);
    CappedRead r;
    r.bytes = g_byte_array_free_to_bytes(s->all);
    // The array was consumed by the line above; without the null the destructor would unreference
    // it again.
    s->all = nullptr;
    finish(s, std::move(r));
    return;
  }
  // Tested before appending, so the buffer never grows past the cap. With a cap of 100000, a
  // second full piece would make 131072 and stops; exactly 100000 still passes.
  if (s->all->len + size > s->cap) {
    g_bytes_unref(piece);
    CappedRead r;
    r.tooLarge = true;
    finish(s, std::move(r));
    return;
  }
  g_byte_array_append(s->all, bytes, static_cast<guint>(size));
  g_bytes_unref(piece);
  g_input_stream_read_bytes_async(s->in, kPiece, G_PRIORITY_DEFAULT, s->cancel, onPiece, s);
}

}  // namespace

void readCapped(GInputStream* in, std::size_t cap, GCancellable* cancel,
                std::function<void(CappedRead)> done) {
  auto* s = new ReadState{G_INPUT_STREAM(g_object_ref(in)),
                          cancel ? G_CANCELLABLE(g_object_ref(cancel)) : nullptr,
                          g_byte_array_new(), cap, std::move(done)};
  g_input_stream_read_bytes_async(in, kPiece, G_PRIORITY_DEFAULT, cancel, onPiece, s);
}

}  // namespace marlune::gtk
