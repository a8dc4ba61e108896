#pragma once
// Ends the pages' web process once the window has been hidden for a long while, and brings
// the pages back on the next summon: the rules are PageKeeper's (host/core/page_keeper.hpp);
// the timer, the window's signals, the picture of the last frame shown over the view (the
// veil) while the pages load again, and the typing held back meanwhile are here.
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "page_keeper.hpp"
#include "page_picture.hpp"
#include "shortcut_service.hpp"
#include "web_shell.hpp"

namespace marlune::gtk {

class PageRelease {
 public:
  // Starts watching the window at once; a window that starts hidden counts as hidden from now.
  // `activate` runs the program's actions ("hide" on Escape while the pages are away).
  PageRelease(WebShell& shell, PageKeeper::Timing timing,
              std::function<void(const char* action)> activate);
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
  // Called as the page is ended on purpose, before its process goes.
  void setPageEndHandler(std::function<void()> onEnd) { pageEnd_ = std::move(onEnd); }

 private:
  void perform(const PageKeeper::Step& step);
  void setTimer(Milliseconds delay);
  // Shows the picture over the view (at once, before the window's next frame) and loads the
  // pages, which take their state back. What the user types meanwhile is held back.
  void restore();
  void loadOnceShown();
  // The pages have painted: the picture goes, and the text typed meanwhile goes where the
  // pages have put the focus (the message box).
  void unveil();
  // The keys while the veil is up: true when taken.
  bool onKey(const GdkEventKey* event);
  void holdKey(const GdkEventKey* event);

  WebShell& shell_;
  PageKeeper keeper_;
  std::function<void(const char*)> activate_;
  ShortcutService* shortcuts_ = nullptr;
  std::function<void()> summonChat_;
  std::function<void()> pageEnd_;
  guint timer_ = 0;
  guint loadIdle_ = 0;  // loads the pages once the view is on screen
  gulong mapped_ = 0;
  PagePicture picture_;
  GtkWidget* veil_ = nullptr;  // the picture over the view while the pages load again
  bool veiled_ = false;
  // Typing while the pages load again: first `deletes` Backspaces, then `text`, then Enter
  // when it was pressed after them.
  struct {
    int deletes = 0;
    std::string text;
    bool enter = false;
  } typed_;
};

}  // namespace marlune::gtk
