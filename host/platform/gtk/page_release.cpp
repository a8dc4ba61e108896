#include "page_release.hpp"

#include "main_loop.hpp"

namespace marlune::gtk {

PageRelease::PageRelease(WebShell& shell, PageKeeper::Timing timing)
    : shell_(shell), keeper_(timing, [this](const PageKeeper::Step& step) { perform(step); }) {
  GtkWindow* window = shell_.window();
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<PageRelease*>(self)->keeper_.windowShown();
                   }),
                   this);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<PageRelease*>(self)->keeper_.windowHidden();
                   }),
                   this);
  shell_.setProcessEndHandler([this] { return keeper_.pageEnded(); });
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) keeper_.windowHidden();
}

PageRelease::~PageRelease() {
  g_signal_handlers_disconnect_by_data(shell_.window(), this);
  shell_.setProcessEndHandler(nullptr);
  if (timer_) g_source_remove(timer_);
}

void PageRelease::perform(const PageKeeper::Step& step) {
  // The page's answers arrive on the bridge's worker threads.
  if (!g_main_context_is_owner(g_main_context_default())) {
    postToMain([this, step] { perform(step); });
    return;
  }
  if (step.timer) setTimer(*step.timer);
  using Do = PageKeeper::Step::Do;
  switch (step.what) {
    case Do::nothing:
      break;
    case Do::ask:
      shell_.pageCallbacks().call(step.handler, nullptr);
      break;
    case Do::snapshot:
      shell_.takePicture([this] { keeper_.snapshotTaken(); });
      break;
    case Do::end:
      // Presses now reach the host, which summons the chat through the page loaded again.
      if (shortcuts_) shortcuts_->detachPage(summonChat_);
      shell_.endPages();
      break;
    case Do::restore:
      shell_.restorePages();
      break;
    case Do::unveil:
      shell_.unveil();
      break;
  }
}

void PageRelease::setTimer(Milliseconds delay) {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  if (delay.count() <= 0) return;
  timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer self) -> gboolean {
        auto* release = static_cast<PageRelease*>(self);
        release->timer_ = 0;
        release->keeper_.timerFired();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

}  // namespace marlune::gtk
