#pragma once
// Remote images the user clicked, fetched by the host and served to the page from our own
// origin under kClickedImagePath (see clicked_images.hpp for why).
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "clicked_images.hpp"

namespace marlune::gtk {

class ClickedImageServer {
 public:
  explicit ClickedImageServer(ClickedImages& images);
  ~ClickedImageServer();
  ClickedImageServer(const ClickedImageServer&) = delete;
  ClickedImageServer& operator=(const ClickedImageServer&) = delete;

  // Counts a real press of the primary pointer button, or of Enter, in `view` as the
  // user's gesture. Presses the page makes up in script never reach these signals.
  void watch(GtkWidget* view);

  // Takes a scheme request under kClickedImagePath and answers it once the image has been
  // fetched; false for every other request. Main loop only.
  bool handle(WebKitURISchemeRequest* request);

 private:
  ClickedImages& images_;
  SoupSession* session_ = nullptr;
};

}  // namespace marlune::gtk
