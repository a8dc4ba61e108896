#pragma once
// Reads the text the user means by "ask about the selection": the primary selection (what is
// selected in any program), else the clipboard's text. Every request has a short time-out, so
// an owner that is slow or gone cannot hold the ask up.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

namespace marlune::gtk {

class SelectionReader {
 public:
  // Called once on the main loop with the text ("" when there was none or no answer came).
  using Done = std::function<void(std::string text)>;

  // `window` is the program's window: on Wayland the compositor offers the primary selection
  // only to a window that has the keyboard focus, so the read waits (briefly) for it.
  explicit SelectionReader(GtkWindow* window) : window_(window) {}

  // Main loop only.
  void read(Done done);

  static constexpr std::chrono::milliseconds kAnswerTimeout{400};
  static constexpr std::chrono::milliseconds kFocusTimeout{500};

 private:
  GtkWindow* window_;
};

}  // namespace marlune::gtk
