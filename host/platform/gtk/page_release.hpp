#pragma once
// Ends the pages' web process once the window has been hidden for a long while, and brings
// the pages back on the next summon: the rules are PageKeeper's (host/core/page_keeper.hpp),
// the timer, the window's signals and the web view are here.
#include <gtk/gtk.h>

#include <functional>

#include "page_keeper.hpp"
#include "shortcut_service.hpp"
#include "web_shell.hpp"

namespace marlune::gtk {

class PageRelease {
 public:
  // Starts watching the window at once; a window that starts hidden counts as hidden from now.
  PageRelease(WebShell& shell, PageKeeper::Timing timing);
  ~PageRelease();
  PageRelease(const PageRelease&) = delete;
  PageRelease& operator=(const PageRelease&) = delete;

  PageKeeper& keeper() { return keeper_; }
  // The shortcut's grabs outlive an ended page; while it is away, `summonChat` answers the
  // presses. Set before the first page is ended.
  void setShortcuts(ShortcutService* shortcuts, std::function<void()> summonChat) {
    shortcuts_ = shortcuts;
    summonChat_ = std::move(summonChat);
  }

 private:
  void perform(const PageKeeper::Step& step);
  void setTimer(Milliseconds delay);

  WebShell& shell_;
  PageKeeper keeper_;
  ShortcutService* shortcuts_ = nullptr;
  std::function<void()> summonChat_;
  guint timer_ = 0;
};

}  // namespace marlune::gtk
