#pragma once
// One owner per GLib reference (and cairo's, which GTK hands out alike): `Owned<T>` unrefs (or
// frees) what it holds when it goes, so a function with several exits needs no unref chain, and a
// member needs no destructor line. `ErrorOut` is the GError** a GLib call fills; it frees what it
// was given.
#include <cairo.h>
#include <gio/gio.h>

#include <memory>
#include <string>

namespace marlune::gtk {

struct GUnref {
  void operator()(GVariant* p) const { g_variant_unref(p); }
  void operator()(GBytes* p) const { g_bytes_unref(p); }
  void operator()(GByteArray* p) const { g_byte_array_unref(p); }
  void operator()(GError* p) const { g_error_free(p); }
  void operator()(GDBusNodeInfo* p) const { g_dbus_node_info_unref(p); }
  void operator()(char* p) const { g_free(p); }
  void operator()(char** p) const { g_strfreev(p); }
  void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
  // Every other type is a GObject (GObject itself warns if it is not).
  template <typename T>
  void operator()(T* p) const {
    g_object_unref(p);
  }
};

template <typename T>
using Owned = std::unique_ptr<T, GUnref>;

// Takes over a reference the caller was handed: `auto bus = own(g_bus_get_sync(...))`.
template <typename T>
Owned<T> own(T* p) {
  return Owned<T>(p);
}

// A new reference to `p` (nullptr stays nullptr), for keeping what a callback lent.
template <typename T>
Owned<T> ownRef(T* p) {
  return Owned<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}
inline Owned<GVariant> ownRef(GVariant* p) {
  return Owned<GVariant>(p ? g_variant_ref(p) : nullptr);
}

class ErrorOut {
 public:
  ErrorOut() = default;
  ErrorOut(const ErrorOut&) = delete;
  ErrorOut& operator=(const ErrorOut&) = delete;
  ~ErrorOut() { g_clear_error(&error_); }

  // For the call's GError** argument; what it held before is freed first.
  GError** operator&() {
    g_clear_error(&error_);
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  GError* get() const { return error_; }
  const char* message(const char* fallback = "unknown error") const {
    return error_ ? error_->message : fallback;
  }
  bool matches(GQuark domain, int code) const { return g_error_matches(error_, domain, code); }
  // Hands the error on to one that frees it (throwGError, g_task_return_error).
  GError* release() {
    GError* e = error_;
    error_ = nullptr;
    return e;
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace marlune::gtk
