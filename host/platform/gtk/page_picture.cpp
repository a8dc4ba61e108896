/*
 * Keeps one compressed frame of a web view so that it can stand in while the pages load again. The
 * snapshot arrives asynchronously on the main loop, where its pixels are deflated and stored with
 * the size, stride, format and device scale needed to rebuild the surface. Showing it inflates
 * those bytes into a new surface, hands that to an image widget and forgets the frame, so a
 * picture serves once. An empty deflated string is the only mark of having no picture, and
 * failures on either side end there.
 */
#include "page_picture.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "glib_owner.hpp"
#include "log_text.hpp"

namespace marlune::gtk {
namespace {

// Raw deflate at its fastest level: a frame of a few MB becomes a few dozen KB, and inflating
// it takes a millisecond or two where decoding a PNG would take tens.
std::string deflateBytes(const unsigned char* data, std::size_t size) {
  Owned<GZlibCompressor> z(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_RAW, 1));
  std::string out;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    gsize read = 0, written = 0;
    GConverterResult r =
        g_converter_convert(G_CONVERTER(z.get()), data, size, chunk.data(), chunk.size(),
                            G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    // The part already deflated is dropped too: an empty result reads as no picture in showIn().
    if (r == G_CONVERTER_ERROR) return "";
    data += read;
    size -= read;
    out.append(chunk.data(), written);
    if (r == G_CONVERTER_FINISHED) return out;
  }
}

// Fills exactly `size` bytes at `out`; false when the data does not inflate to that.
bool inflateInto(const std::string& in, unsigned char* out, std::size_t size) {
  // Raw deflate carries no header to detect, so this format has to match the one in
  // deflateBytes().
  Owned<GZlibDecompressor> z(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_RAW));
  const char* from = in.data();
  std::size_t left = in.size(), filled = 0;
  for (;;) {
    gsize read = 0, written = 0;
    GConverterResult r =
        g_converter_convert(G_CONVERTER(z.get()), from, left, out + filled, size - filled,
                            G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    if (r == G_CONVERTER_ERROR) return false;
    from += read;
    left -= read;
    filled += written;
    if (r == G_CONVERTER_FINISHED) return filled == size;
  }
}

// Never shown yet, the pages have no size: lay the window out unseen, as it would first
// appear, so that they can be drawn.
void layOutUnseen(GtkWidget* window) {
  gtk_widget_realize(window);
  int width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
  GtkRequisition least{};
  gtk_widget_get_preferred_size(window, &least, nullptr);
  // An unset default size is -1, so the minimum wins; a default of 400x600 with a minimum of
  // 420x300 gives 420x600.
  GtkAllocation area{0, 0, std::max(width, least.width), std::max(height, least.height)};
  gtk_widget_size_allocate(window, &area);
}

}  // namespace

void PagePicture::take(WebKitWebView* view, std::function<void()> done) {
  clear();
  // GTK gives a widget a width of 1 until its first allocation.
  if (gtk_widget_get_allocated_width(GTK_WIDGET(view)) <= 1) {
    layOutUnseen(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  }
  struct Job {
    // Not owned: the PagePicture has to outlive the pending snapshot.
    PagePicture* picture;
    std::function<void()> done;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        ErrorOut error;
        Owned<cairo_surface_t> surface(
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error));
        if (surface && cairo_surface_get_type(surface.get()) == CAIRO_SURFACE_TYPE_IMAGE) {
          cairo_surface_t* s = surface.get();
          // Pending drawing must reach the pixel buffer before it is read directly.
          cairo_surface_flush(s);
          PagePicture& p = *job->picture;
          p.width_ = cairo_image_surface_get_width(s);
          p.height_ = cairo_image_surface_get_height(s);
          p.stride_ = cairo_image_surface_get_stride(s);
          p.format_ = cairo_image_surface_get_format(s);
          cairo_surface_get_device_scale(s, &p.scaleX_, &p.scaleY_);
          // Whole rows are kept, padding included: 600 rows with a stride of 3200 are 1,920,000
          // bytes.
          p.deflated_ = deflateBytes(cairo_image_surface_get_data(s),
                                     static_cast<std::size_t>(p.stride_) * p.height_);
        } else {
          std::cerr << "no picture of the page to show while it loads again: "
                    << escapeForLog(error.message("not an image")) << std::endl;
        }
        job->done();
      },
      new Job{this, std::move(done)});
}

bool PagePicture::showIn(GtkImage* image) {
  bool shown = false;
  if (!deflated_.empty()) {
    Owned<cairo_surface_t> surface(cairo_image_surface_create(format_, width_, height_));
    // The stored rows fit only a surface with the same stride; another one would shear the picture
    // or overrun the buffer.
    if (cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS &&
        cairo_image_surface_get_stride(surface.get()) == stride_ &&
        inflateInto(deflated_, cairo_image_surface_get_data(surface.get()),
                    static_cast<std::size_t>(stride_) * height_)) {
      // Cairo has to be told that the pixels were written behind its back.
      cairo_surface_mark_dirty(surface.get());
      // With a scale of 2, a surface 1600 pixels wide is shown 800 units wide, as the page was.
      cairo_surface_set_device_scale(surface.get(), scaleX_, scaleY_);
      gtk_image_set_from_surface(image, surface.get());
      shown = true;
    }
  }
  clear();
  return shown;
}

}  // namespace marlune::gtk
