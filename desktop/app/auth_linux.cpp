// KeychainStore on Linux: the desktop's Secret Service (GNOME Keyring, KWallet) through
// libsecret. The entry is a generic password with the attributes service "Trailvex" and
// username "session", the layout the common keyring tools read and write.
#include <libsecret/secret.h>

#include <memory>

#include "auth.h"
#include "auth_testing.h"

namespace trailvex {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using Password = std::unique_ptr<gchar, PasswordFree>;

std::string reason(const GErrorPtr& error) {
  return error && error->message ? error->message : "no Secret Service answered";
}

}  // namespace

std::optional<ordered_json> KeychainStore::load() {
  GError* raw = nullptr;
  Password password(secret_password_lookup_sync(schema(), nullptr, &raw, "service", SERVICE.c_str(),
                                                "username", account_.c_str(), nullptr));
  GErrorPtr error(raw);
  if (error || !password || !*password) return std::nullopt;  // refused, locked or absent
  return parse_session(password.get());
}

void KeychainStore::save(const ordered_json& session) {
  const std::string text = json_line(session);
  GError* raw = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Trailvex sign-in",
                                           text.c_str(), nullptr, &raw, "service", SERVICE.c_str(),
                                           "username", account_.c_str(), nullptr);
  GErrorPtr error(raw);
  if (!ok || error) {
    throw Error(Error::Kind::auth,
                "could not save the sign-in to the desktop keyring: " + reason(error))
        .with_code("store");
  }
}

void KeychainStore::clear() {
  GError* raw = nullptr;
  secret_password_clear_sync(schema(), nullptr, &raw, "service", SERVICE.c_str(), "username",
                             account_.c_str(), nullptr);
  GErrorPtr error(raw);
  // Nothing to delete gives FALSE without an error; only a real failure is reported.
  if (error) {
    throw Error(Error::Kind::auth,
                "could not remove the sign-in from the desktop keyring: " + reason(error))
        .with_code("store");
  }
}

}  // namespace trailvex
