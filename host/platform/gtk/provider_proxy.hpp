#pragma once
// The pages' provider traffic: a request the page makes to kProviderPath on our own
// origin is sent on by libsoup to the configured provider (and only there), and the
// answer streams back to the page as it arrives. So no provider has to allow
// cross-origin requests. Cancelling in the page drops the upstream exchange at once.
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "glib_owner.hpp"

namespace marlune::gtk {

class ProviderProxy {
 public:
  // `baseUrl` is asked for the provider base URL in force, once per request.
  explicit ProviderProxy(std::function<std::string()> baseUrl);
  ~ProviderProxy();
  ProviderProxy(const ProviderProxy&) = delete;
  ProviderProxy& operator=(const ProviderProxy&) = delete;

  // Takes a scheme request whose path is under kProviderPath and answers it (now or once
  // the provider has answered); returns false for every other request. Main loop only.
  bool handle(WebKitURISchemeRequest* request);

 private:
  std::function<std::string()> baseUrl_;
  Owned<SoupSession> session_;
};

}  // namespace marlune::gtk
