#include "desktop_services.hpp"

#include "error.hpp"
#include "main_loop.hpp"

namespace marlune::gtk {

void GtkClipboardService::writeText(const std::string& text) {
  runOnMain([&text] {
    if (!gdk_display_get_default()) throw HostError("no display for the clipboard");
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    // Hand the text to a clipboard manager when there is one, so it outlives us.
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    gtk_clipboard_store(cb);
  });
}

}  // namespace marlune::gtk
