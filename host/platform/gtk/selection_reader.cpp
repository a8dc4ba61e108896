#include "selection_reader.hpp"

#include <gdk/gdkx.h>

#include <memory>

#include "ask.hpp"

namespace marlune::gtk {
namespace {

// One read in progress. GTK calls a request's callback in every case, late answers included,
// so each callback holds a reference and checks it is still the request being waited for.
struct Read {
  SelectionReader::Done done;
  GtkWindow* window = nullptr;
  unsigned attempt = 0;  // the request being waited for; older answers are ignored
  bool finished = false;
  guint timer = 0;
  gulong focusHandler = 0;
};
using ReadPtr = std::shared_ptr<Read>;

struct Answer {
  ReadPtr read;
  unsigned attempt;
  bool primary;
};

void request(const ReadPtr& read, bool primary);

constexpr std::chrono::milliseconds kOfferDelay{40};

void stopWaiting(Read& r) {
  if (r.timer) g_source_remove(r.timer);
  r.timer = 0;
  if (r.focusHandler) g_signal_handler_disconnect(r.window, r.focusHandler);
  r.focusHandler = 0;
}

void finish(const ReadPtr& read, std::string text) {
  if (read->finished) return;
  read->finished = true;
  stopWaiting(*read);
  ++read->attempt;
  SelectionReader::Done done = std::move(read->done);
  done(std::move(text));
}

// Runs `then` once after `delay`, unless the read stops waiting first.
void arm(const ReadPtr& read, std::chrono::milliseconds delay, void (*then)(const ReadPtr&)) {
  struct Timer {
    ReadPtr read;
    void (*then)(const ReadPtr&);
  };
  read->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Timer*>(data);
        t->read->timer = 0;
        t->then(t->read);
        return G_SOURCE_REMOVE;
      },
      new Timer{read, then}, [](gpointer data) { delete static_cast<Timer*>(data); });
}

void onText(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  const ReadPtr& read = answer->read;
  if (read->finished || answer->attempt != read->attempt) return;  // given up on already
  stopWaiting(*read);
  std::string got = text ? text : "";
  if (answer->primary && !hasAskableText(got)) {
    request(read, false);
    return;
  }
  finish(read, std::move(got));
}

void request(const ReadPtr& read, bool primary) {
  const unsigned attempt = ++read->attempt;
  GtkClipboard* clipboard =
      gtk_clipboard_get(primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
  // The time-out first: the answer may come at once, from inside the request.
  arm(
      read, SelectionReader::kAnswerTimeout,
      primary ? +[](const ReadPtr& r) { request(r, false); }
              : +[](const ReadPtr& r) { finish(r, ""); });
  gtk_clipboard_request_text(clipboard, &onText, new Answer{read, attempt, primary});
}

}  // namespace

void SelectionReader::read(Done done) {
  auto read = std::make_shared<Read>();
  read->done = std::move(done);
  read->window = window_;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) {
    finish(read, "");
    return;
  }
  // X11 offers the selection to every client at any time. A Wayland compositor offers it to
  // the focused window only: wait until ours has the focus, or a short while.
  if (GDK_IS_X11_DISPLAY(display) || gtk_window_has_toplevel_focus(window_)) {
    request(read, true);
    return;
  }
  struct Focus {
    ReadPtr read;
  };
  read->focusHandler = g_signal_connect_data(
      window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        const ReadPtr pending = static_cast<Focus*>(data)->read;  // the handler goes next
        stopWaiting(*pending);
        // The compositor's offer follows the focus; give it a moment to arrive.
        arm(
            pending, kOfferDelay, +[](const ReadPtr& r) { request(r, true); });
        return FALSE;
      }),
      new Focus{read}, [](gpointer data, GClosure*) { delete static_cast<Focus*>(data); },
      static_cast<GConnectFlags>(0));
  arm(
      read, kFocusTimeout, +[](const ReadPtr& r) {
        stopWaiting(*r);
        request(r, true);
      });
}

}  // namespace marlune::gtk
