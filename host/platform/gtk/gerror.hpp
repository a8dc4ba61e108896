#pragma once
// GLib reports failures through GError; the host reports them by throwing HostError.
#include <glib.h>

#include <string>
#include <string_view>

#include "error.hpp"

namespace marlune::gtk {

// Frees `error` and throws its message as a HostError, after `context` when one is given
// ("cannot decode the tray icon: ..."). `fallback` stands in for a missing error.
[[noreturn]] inline void throwGError(GError* error, std::string_view fallback,
                                     std::string_view context = {}) {
  std::string message(context);
  if (!message.empty()) message += ": ";
  message += error ? std::string(error->message) : std::string(fallback);
  g_clear_error(&error);
  throw HostError(message);
}

}  // namespace marlune::gtk
