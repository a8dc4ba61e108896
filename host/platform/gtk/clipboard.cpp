#include <chrono>
#include <future>
#include <memory>

#include "desktop_services.hpp"
#include "error.hpp"
#include "main_loop.hpp"

namespace marlune::gtk {

namespace {

// The picture targets asked for, in this order: the clipboard's owner converts on request,
// so the first one it offers is taken as it is, without decoding it here.
constexpr const char* kImageTargets[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};

// One read of the clipboard's picture; the callbacks on the main loop own it and answer it.
struct ImageRead {
  std::promise<std::optional<ClipboardImage>> done;
};

void onImageContents(GtkClipboard*, GtkSelectionData* data, gpointer p) {
  std::unique_ptr<ImageRead> read(static_cast<ImageRead*>(p));
  gint length = 0;
  const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
  if (!bytes || length <= 0) {
    read->done.set_value(std::nullopt);
    return;
  }
  gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
  ClipboardImage image{target ? target : "", std::string(reinterpret_cast<const char*>(bytes),
                                                         static_cast<std::size_t>(length))};
  g_free(target);
  read->done.set_value(std::move(image));
}

void onTargets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer p) {
  for (const char* wanted : kImageTargets) {
    const GdkAtom atom = gdk_atom_intern_static_string(wanted);
    for (gint i = 0; i < count; ++i) {
      if (atoms[i] == atom) {
        gtk_clipboard_request_contents(clipboard, atom, &onImageContents, p);
        return;
      }
    }
  }
  std::unique_ptr<ImageRead> read(static_cast<ImageRead*>(p));
  read->done.set_value(std::nullopt);
}

}  // namespace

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

std::optional<ClipboardImage> GtkClipboardService::readImage() {
  // Asked on the main loop, answered there by the owner's reply; this worker waits, the
  // main loop does not.
  auto* read = new ImageRead;
  auto answer = read->done.get_future();
  runOnMain([read] {
    if (!gdk_display_get_default()) {
      delete read;
      throw HostError("no display for the clipboard");
    }
    gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &onTargets, read);
  });
  // GTK gives up on an owner that does not answer after a few seconds; this is only a bound.
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    throw HostError("The clipboard's owner did not hand over its picture.");
  }
  return answer.get();
}

}  // namespace marlune::gtk
