// Definitions that the app's portable sources refer to but whose real home needs libraries
// the Windows test build does not have (OpenSSL, libcurl). The tests never reach the HTTP
// stand-ins; if one is reached, it fails loudly instead of doing something else.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "openssl/rand.h"
#include "http.h"

extern "C" int RAND_bytes(unsigned char* buf, int num) {
  if (num < 0) return 0;
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buf, static_cast<ULONG>(num),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))
             ? 1
             : 0;
}

namespace trailvex {

HttpResponse http_send(const HttpRequest&) {
  throw std::logic_error("the Windows test build has no HTTP client");
}

bool http::local(const std::string&) {
  throw std::logic_error("the Windows test build has no HTTP client");
}

}  // namespace trailvex
