#pragma once
// GLib reports failures through GError; the host reports them by throwing HostError, by
// logging the message, or, to the pages, by failing their scheme request.
#include <gio/gio.h>

#include <string>
#include <string_view>

#include "error.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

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

// Frees `error` and returns its message.
inline std::string takeError(GError* error) {
  std::string message = error ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

// Answers a scheme request of the pages with a failure their fetch sees.
void finishWithError(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text);

}  // namespace marlune::gtk
