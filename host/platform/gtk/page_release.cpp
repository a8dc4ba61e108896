#include "page_release.hpp"

#include "main_loop.hpp"
#include "page_scripts.hpp"

namespace marlune::gtk {

PageRelease::PageRelease(WebShell& shell, PageKeeper::Timing timing,
                         std::function<void(const char* action)> activate)
    : shell_(shell),
      keeper_(timing, [this](const PageKeeper::Step& step) { perform(step); }),
      activate_(std::move(activate)),
      veil_(gtk_image_new()) {
  gtk_widget_set_halign(veil_, GTK_ALIGN_START);
  gtk_widget_set_valign(veil_, GTK_ALIGN_START);
  shell_.addOverlay(veil_);
  shell_.setKeyFilter([this](const GdkEventKey* event) { return onKey(event); });

  GtkWindow* window = shell_.window();
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<PageRelease*>(self)->keeper_.windowShown();
                   }),
                   this);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<PageRelease*>(self)->keeper_.windowHidden();
                   }),
                   this);
  shell_.setProcessEndHandler([this] {
    if (!keeper_.pageEnded()) return false;
    // Launching a web process is most of a summon's wait: start the next one now, while
    // nobody waits, and the summon only loads the pages into it. Not before the window has
    // been shown once: a start at login that is never summoned does not keep one for nothing.
    if (keeper_.seen()) shell_.loadBlank();
    return true;
  });
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) keeper_.windowHidden();
}

PageRelease::~PageRelease() {
  g_signal_handlers_disconnect_by_data(shell_.window(), this);
  shell_.setProcessEndHandler(nullptr);
  shell_.setKeyFilter(nullptr);
  if (timer_) g_source_remove(timer_);
  if (loadIdle_) g_source_remove(loadIdle_);
  if (mapped_) g_signal_handler_disconnect(shell_.view(), mapped_);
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
      picture_.take(shell_.view(), [this] { keeper_.snapshotTaken(); });
      break;
    case Do::end:
      // Presses now reach the host, which summons the chat through the page loaded again.
      if (shortcuts_) shortcuts_->detachPage(summonChat_);
      if (pageEnd_) pageEnd_();
      // The view stays, empty, until the pages are restored.
      webkit_web_view_terminate_web_process(shell_.view());
      break;
    case Do::restore:
      restore();
      break;
    case Do::unveil:
      unveil();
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

void PageRelease::restore() {
  // The web process started in advance took the blank page while the window was hidden, and
  // the engine still counts it hidden (timers throttled to a second, no painting) until it
  // hears that the view is on screen: load the pages only once it is, after that news.
  GtkWidget* view = GTK_WIDGET(shell_.view());
  if (gtk_widget_get_mapped(view)) {
    loadOnceShown();
  } else if (mapped_ == 0) {
    mapped_ = g_signal_connect(view, "map", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                                 auto* release = static_cast<PageRelease*>(self);
                                 g_signal_handler_disconnect(w, release->mapped_);
                                 release->mapped_ = 0;
                                 release->loadOnceShown();
                               }),
                               this);
  }
  veiled_ = true;
  typed_ = {};
  if (picture_.showIn(GTK_IMAGE(veil_))) gtk_widget_show(veil_);
  gtk_widget_grab_focus(GTK_WIDGET(shell_.view()));
}

void PageRelease::loadOnceShown() {
  if (loadIdle_) return;
  loadIdle_ = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer self) -> gboolean {
        auto* release = static_cast<PageRelease*>(self);
        release->loadIdle_ = 0;
        release->shell_.loadPages();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void PageRelease::unveil() {
  gtk_widget_hide(veil_);
  gtk_image_clear(GTK_IMAGE(veil_));
  veiled_ = false;
  if (typed_.deletes == 0 && typed_.text.empty() && !typed_.enter) return;
  // As if typed there: the page's own input handlers see it (and it can be undone). Enter
  // types its line break and is released as a key would be, so the message box sends what
  // it holds; a box holding nothing but white space takes neither.
  const std::string enter =
      typed_.enter ? " const box = document.activeElement;"
                     " if (box instanceof HTMLTextAreaElement && box.value.trim() !== '') {"
                     " document.execCommand('insertText', false, '\\n');"
                     " box.dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter', code: "
                     "'Enter', bubbles: true })); }"
                   : "";
  const std::string script =
      "(() => { for (let i = 0; i < " + std::to_string(typed_.deletes) +
      "; i++) document.execCommand('delete');" + " document.execCommand('insertText', false, " +
      Json(typed_.text).dump(-1, ' ', false, Json::error_handler_t::replace) + ");" + enter +
      " })()";
  typed_ = {};
  webkit_web_view_evaluate_javascript(shell_.view(), script.c_str(), -1, kBridgeWorld, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool PageRelease::onKey(const GdkEventKey* event) {
  if (!veiled_) return false;
  // The pages are not there yet to hide the window on Escape or to take the typing.
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (gdk_keyval_to_lower(event->keyval) == GDK_KEY_Escape && mods == 0) {
    activate_("hide");
  } else {
    holdKey(event);
  }
  return true;
}

// Text, Backspace and a plain Enter (sent once the pages are there); Tab and the like would
// act on a page not there yet. Typing after Enter is a new message: it is not held.
void PageRelease::holdKey(const GdkEventKey* event) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods & ~GDK_SHIFT_MASK) return;
  if (typed_.enter) return;
  if ((event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) && mods == 0) {
    typed_.enter = true;
    return;
  }
  if (event->keyval == GDK_KEY_BackSpace) {
    if (typed_.text.empty()) {
      ++typed_.deletes;
    } else {
      typed_.text.erase(
          g_utf8_find_prev_char(typed_.text.data(), typed_.text.data() + typed_.text.size()) -
          typed_.text.data());
    }
    return;
  }
  const gunichar c = gdk_keyval_to_unicode(event->keyval);
  if (c < 0x20 || c == 0x7f) return;
  char utf8[8] = {};
  typed_.text.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(c, utf8)));
}

}  // namespace marlune::gtk
