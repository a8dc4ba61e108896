#include <libsecret/secret.h>

#include "desktop_services.hpp"
#include "gerror.hpp"

namespace marlune::gtk {

namespace {
const SecretSchema* apiKeySchema() {
  static const SecretSchema schema = {
      "com.marlune.app.ApiKey",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}
constexpr const char* kService = "com.marlune.app";
constexpr const char* kAccount = "api-key";

}  // namespace

std::string SecretCredentialStore::loadApiKey() {
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(apiKeySchema(), nullptr, &err, "service", kService,
                                          "account", kAccount, nullptr);
  if (err) throwGError(err, "credential store failure");
  if (!pw) return "";
  std::string key(pw);
  secret_password_free(pw);
  return key;
}

void SecretCredentialStore::storeApiKey(const std::string& key) {
  GError* err = nullptr;
  if (key.empty()) {
    secret_password_clear_sync(apiKeySchema(), nullptr, &err, "service", kService, "account",
                               kAccount, nullptr);
    if (err) throwGError(err, "credential store failure");
    return;
  }
  if (!secret_password_store_sync(apiKeySchema(), SECRET_COLLECTION_DEFAULT, "Marlune API key",
                                  key.c_str(), nullptr, &err, "service", kService, "account",
                                  kAccount, nullptr)) {
    throwGError(err, "credential store failure");
  }
}

}  // namespace marlune::gtk
