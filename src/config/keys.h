// X25519 identity keys and their text form (RFC 8410 DER, standard padded base64).
//
// Public: SubjectPublicKeyInfo, 44 bytes -> 60 characters.
// Private: PKCS #8 v0 PrivateKeyInfo without public key or attributes, 48 bytes -> 64 characters.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"

namespace sv {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// A fresh key pair from the system's secure random source.
Result<Identity> NewIdentity();

// Errors: the base64 decoder's, the DER parser's, or "not an x25519 private key" /
// "not an x25519 public key" for a well-formed key of another kind.
Result<PKey> parsePriv(std::string_view text);
Result<PKey> parsePub(std::string_view text);

// The text form of a public key (used by the phone simulator and tests).
Result<std::string> EncodePub(const EVP_PKEY* key);
Result<std::string> EncodePriv(const EVP_PKEY* key);

}  // namespace sv
