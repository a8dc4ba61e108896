/*
 * Wraps the text in a temporary GError; WebKit does not take it over, so it is freed here.
 */
#include "gerror.hpp"

#include <webkit2/webkit2.h>

namespace marlune::gtk {

void finishWithError(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace marlune::gtk
