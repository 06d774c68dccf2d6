// Fuzzes the signed-manifest checks and safe_path. Input: the signature text, a line break,
// then the manifest bytes (the seeds are real builds made with trailvex-publish).
//
// Each input is checked as it stands against the key that signed the seeds (the
// signature and base64 paths), and signed afresh with a key made here, so that
// mutated manifests still reach the JSON, form and path checks behind the
// signature.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "release.h"

namespace {

// The public half of the throwaway key that signed the seed builds.
const char* const SEED_KEY = "i+jA1i7utfq4zRDb/a2tDzz1xn/427dOCgc87GTglXc=";

// A key made once per process; signing goes straight through OpenSSL with the parsed key,
// since reading a PEM key for every input would cost more than the checks under test.
struct FuzzKey {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string public_key() const {
    unsigned char raw[32];
    size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &length);
    unsigned char text[64] = {0};
    EVP_EncodeBlock(text, raw, static_cast<int>(length));
    return reinterpret_cast<const char*>(text);
  }
  std::string sign(const std::string& data) const {
    unsigned char signature[64];
    size_t length = sizeof signature;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    EVP_MD_CTX_free(context);
    unsigned char text[96] = {0};
    EVP_EncodeBlock(text, signature, static_cast<int>(length));
    return reinterpret_cast<const char*>(text);
  }
};

const FuzzKey& fuzz_key() {
  static const FuzzKey key;
  return key;
}

template <typename F>
void refused_or_accepted(F&& call) {
  try {
    call();
  } catch (const trailvex::Error&) {
    // A refusal with the player's message is the expected outcome for most inputs.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trailvex;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string signature = newline == std::string::npos ? input : input.substr(0, newline);
  const std::string manifest = newline == std::string::npos ? "" : input.substr(newline + 1);

  refused_or_accepted(
      [&] { verify_manifest(manifest, signature, std::vector<std::string>{SEED_KEY}); });
  static const std::vector<std::string> keys = {fuzz_key().public_key()};
  const std::string fresh = fuzz_key().sign(manifest);
  refused_or_accepted(
      [&] { verify_manifest(manifest, fresh, keys, std::string("tolvane-coach")); });
  refused_or_accepted([&] {
    const Manifest checked = verify_manifest(manifest, fresh, keys);
    // A manifest that passed may be handed to unpack; an archive that is not
    // there is refused.
    unpack(checked, signature);
  });

  const std::string name = input.substr(0, 300);
  for (const char* package : {"tolvane-coach", "companion", "no-such-package"})
    refused_or_accepted([&] { safe_path(name, package); });
  return 0;
}
