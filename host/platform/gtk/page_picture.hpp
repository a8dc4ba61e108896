#pragma once
// A picture of the last frame the pages showed, kept while their web process is away: its
// pixels deflated (a few dozen KB where the frame takes a few MB), inflated again in a
// millisecond or two when the pages come back.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace marlune::gtk {

class PagePicture {
 public:
  // Takes a picture of what `view` shows now, then calls `done`, also when there is none.
  // A view in a window never shown yet is laid out unseen first, as it would first appear.
  void take(WebKitWebView* view, std::function<void()> done);
  // Puts the picture in `image` and forgets it; false when there was none to put.
  bool showIn(GtkImage* image);
  void clear() { *this = {}; }

 private:
  std::string deflated_;
  int width_ = 0, height_ = 0, stride_ = 0;
  cairo_format_t format_ = CAIRO_FORMAT_ARGB32;
  double scaleX_ = 1, scaleY_ = 1;
};

}  // namespace marlune::gtk
