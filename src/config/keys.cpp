/*
 * Creates X25519 key pairs and converts them between OpenSSL key objects and the base64 DER text
 * stored in Identity. NewIdentity generates a key and encodes it through EncodePub and EncodePriv.
 * parsePriv and parsePub reverse that: they decode the base64, parse the DER structure, and
 * require it to use every byte and name the X25519 algorithm before building a PKey. The small
 * deleter structs let unique_ptr free each OpenSSL object on every return path.
 */
#include "config/keys.h"

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "base/encoding.h"

namespace sv {
namespace {

// The encoded sizes the phone exchanges: 44 bytes of DER become 60 base64 characters (15 groups of
// 4), and 48 bytes become 64.
constexpr size_t kPubDerSize = 44;
constexpr size_t kPrivDerSize = 48;

struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct X509PubkeyFree {
  void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// OpenSSL keeps a per-thread error queue; a failed parse must not leave entries behind
// for an unrelated later call to trip over.
Error Fail(const char* text) {
  // Called even where no OpenSSL call failed, such as trailing data; clearing an empty queue does
  // no harm.
  ERR_clear_error();
  return Error(text);
}

bool IsX25519(const ASN1_OBJECT* oid) { return oid != nullptr && OBJ_obj2nid(oid) == NID_X25519; }

}  // namespace

Result<Identity> NewIdentity() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return Fail("x25519: key generation failed");
  auto pub = EncodePub(key.get());
  if (!pub) return pub.error();
  auto priv = EncodePriv(key.get());
  if (!priv) return priv.error();
  return Identity{std::move(*pub), std::move(*priv)};
}

Result<std::string> EncodePub(const EVP_PKEY* key) {
  // A null key or one of another type is refused before any OpenSSL call, so nothing is queued and
  // a plain Error is enough.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_X25519) return Error("not an x25519 public key");
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return Fail("x25519: public key encoding failed");
  // Ownership is taken at once so the size check's early return still frees the buffer.
  std::unique_ptr<unsigned char, OpenSslFree> owned(der);
  if (static_cast<size_t>(n) != kPubDerSize) return Error("x25519: unexpected public key encoding");
  return Base64Encode({der, static_cast<size_t>(n)});
}

Result<std::string> EncodePriv(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_X25519) return Error("not an x25519 private key");
  // PrivateKeyInfo (PKCS #8 v0) rather than OneAsymmetricKey: the phone expects the
  // 48-byte form without the optional public key.
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
  // A context can be created yet hold no encoder for this output type, so an empty encoder list is
  // treated as a failure too.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return Fail("x25519: no private key encoder");
  unsigned char* der = nullptr;
  size_t n = 0;
  // With der null on entry, the call allocates the output buffer itself and reports its length in
  // n; OPENSSL_free releases it.
  if (OSSL_ENCODER_to_data(ctx.get(), &der, &n) != 1) return Fail("x25519: private key encoding failed");
  std::unique_ptr<unsigned char, OpenSslFree> owned(der);
  if (n != kPrivDerSize) return Error("x25519: unexpected private key encoding");
  return Base64Encode({der, n});
}

Result<PKey> parsePriv(std::string_view text) {
  auto der = Base64Decode(text);
  if (!der) return der.error();
  const unsigned char* p = der->data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
  if (!info) return Fail("asn1: structure error");
  // d2i advances p past what it parsed, so a valid key followed by extra bytes stops short of the
  // end and is refused.
  if (p != der->data() + der->size()) return Fail("asn1: trailing data");
  const ASN1_OBJECT* oid = nullptr;
  if (PKCS8_pkey_get0(&oid, nullptr, nullptr, nullptr, info.get()) != 1) return Fail("asn1: structure error");
  // Checking the algorithm before conversion gives a key of another kind its own message instead
  // of a generic conversion failure.
  if (!IsX25519(oid)) return Fail("not an x25519 private key");
  PKey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return Fail("x25519: invalid private key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_X25519) return Fail("not an x25519 private key");
  return key;
}

Result<PKey> parsePub(std::string_view text) {
  auto der = Base64Decode(text);
  if (!der) return der.error();
  const unsigned char* p = der->data();
  std::unique_ptr<X509_PUBKEY, X509PubkeyFree> spki(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!spki) return Fail("asn1: structure error");
  if (p != der->data() + der->size()) return Fail("asn1: trailing data");
  ASN1_OBJECT* oid = nullptr;
  if (X509_PUBKEY_get0_param(&oid, nullptr, nullptr, nullptr, spki.get()) != 1) return Fail("asn1: structure error");
  if (!IsX25519(oid)) return Fail("not an x25519 public key");
  // X509_PUBKEY_get returns a reference the caller must free, so the PKey outlives spki.
  PKey key(X509_PUBKEY_get(spki.get()));
  if (!key) return Fail("x25519: invalid public key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_X25519) return Fail("not an x25519 public key");
  return key;
}

}  // namespace sv
