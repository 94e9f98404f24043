/*
 * Implements task cryptography on OpenSSL: X25519 agreement from key texts, HKDF-SHA-256
 * derivation, AES-256-GCM chunk opening and sealing, SHA-256 hashing and HMAC-SHA-256 proofs.
 * SharedSecret feeds TaskKey and LANVerifyKey, whose 32-byte keys go on to OpenChunk, SealChunk or
 * LANProof. Each OpenSSL object is held in a unique_ptr with a matching free functor, and library
 * failures go through Fail. Sha256 keeps one digest context across Update calls until HexDigest
 * finalizes it.
 */
#include "transfer/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <fmt/format.h>

#include <memory>

#include "config/keys.h"

namespace sv {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The chunk layout constant in the header must equal nonce plus tag; this is checked at compile
// time.
static_assert(kChunkOverhead == kNonceSize + kTagSize);

// These deleters free each OpenSSL handle on every early return.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Drops whatever OpenSSL queued on this thread, so a later unrelated call doesn't see it.
Error Fail(const char* text) {
  ERR_clear_error();
  return Error(text);
}

Result<Key32> Agree(const EVP_PKEY* priv, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(priv), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return Fail("x25519: key agreement failed");
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1) return Fail("x25519: bad peer key");
  Key32 secret{};
  size_t len = secret.size();
  // X25519 fails here when the peer's key has low order (the secret would be all zero).
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
    return Fail("x25519: bad peer key");
  }
  return secret;
}

Result<Key32> Hkdf(const Key32& secret, std::span<const uint8_t> salt, std::string_view info) {
  // HKDF is fetched from the default library context on each call.
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Fail("hkdf: unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail("hkdf: unavailable");
  char digest[] = "SHA256";
  // Five slots: digest, key, optional salt, info and the end marker.
  OSSL_PARAM params[5];
  size_t n = 0;
  // A size of 0 for a UTF-8 parameter makes OpenSSL take the string's length.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                                  secret.size());
  // HKDF without a salt uses a block of zeros, which gives the same key as an empty
  // salt; the parameter is left out because OpenSSL rejects a zero-length one.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                                    salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Key32 out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Fail("hkdf: derive failed");
  return out;
}

// For task "t1" and index 3 the AAD is "t1:3", so a chunk replayed at another index or for another
// task fails authentication.
std::string Aad(std::string_view taskId, int64_t index) { return fmt::format("{}:{}", taskId, index); }

// Initialization takes three steps: cipher and direction first, then the nonce length, then key
// and nonce, where -1 keeps the direction already set.
CipherCtx GcmContext(bool encrypt, const Key32& key, std::span<const uint8_t> nonce) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1) {
    return nullptr;
  }
  return ctx;
}

bool AddAad(EVP_CIPHER_CTX* ctx, std::string_view aad) {
  // An update with a null output buffer feeds AAD, which must come before any ciphertext.
  int outl = 0;
  return EVP_CipherUpdate(ctx, nullptr, &outl, reinterpret_cast<const uint8_t*>(aad.data()),
                          static_cast<int>(aad.size())) == 1;
}

}  // namespace

Result<Key32> SharedSecret(std::string_view privText, std::string_view peerPubText) {
  auto priv = parsePriv(privText);
  if (!priv) return priv.error();
  auto pub = parsePub(peerPubText);
  if (!pub) return pub.error();
  // Parse errors of either key are returned before any agreement is attempted.
  return Agree(priv->get(), pub->get());
}

Result<Key32> TaskKey(std::string_view privText, std::string_view peerPubText, std::string_view nonceText,
                      std::string_view taskId) {
  auto secret = SharedSecret(privText, peerPubText);
  if (!secret) return secret.error();
  // The decoded nonce becomes the HKDF salt; if it decodes to nothing, Hkdf omits the salt.
  auto salt = Base64Decode(nonceText);
  if (!salt) return salt.error();
  std::string info(kTaskKeyInfoPrefix);
  // For example, taskId "t1" gives the 10-byte info "sv-task:t1", so every task gets its own key.
  info += taskId;
  return Hkdf(*secret, *salt, info);
}

Result<Key32> LANVerifyKey(std::string_view privText, std::string_view peerPubText) {
  auto secret = SharedSecret(privText, peerPubText);
  if (!secret) return secret.error();
  // With no salt and a fixed info, this key is the same for every task between the same two keys.
  return Hkdf(*secret, {}, kLanVerifyInfo);
}

Result<Bytes> OpenChunk(const Key32& key, std::string_view taskId, int64_t index, std::span<const uint8_t> chunk) {
  // Exactly 28 bytes is a valid chunk with empty plaintext.
  if (chunk.size() < kChunkOverhead) return Error("chunk too short");
  auto nonce = chunk.first(kNonceSize);
  auto tag = chunk.subspan(kNonceSize, kTagSize);
  auto ciphertext = chunk.subspan(kChunkOverhead);
  // The limit is needed because OpenSSL update calls take int lengths.
  if (ciphertext.size() > static_cast<size_t>(INT32_MAX)) return Error("chunk too large");

  CipherCtx ctx = GcmContext(false, key, nonce);
  if (!ctx || !AddAad(ctx.get(), Aad(taskId, index))) return Fail("cipher: setup failed");
  Bytes plain(ciphertext.size());
  int outl = 0;
  // Empty ciphertext skips the update; the tag still covers the nonce and the AAD.
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &outl, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    return Fail("cipher: message authentication failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<uint8_t*>(tag.data())) != 1) {
    return Fail("cipher: setup failed");
  }
  int finl = 0;
  // The final call compares the computed tag with the one set above.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + outl, &finl) != 1) {
    // Nothing of an unauthenticated chunk leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail("cipher: message authentication failed");
  }
  // GCM produces no bytes at final, so the size stays the ciphertext length.
  plain.resize(static_cast<size_t>(outl + finl));
  return plain;
}

Result<Bytes> SealChunk(const Key32& key, std::string_view taskId, int64_t index, std::span<const uint8_t, 12> nonce,
                        std::span<const uint8_t> plain) {
  // The bound keeps the whole output, with its 28-byte overhead, within int.
  if (plain.size() > static_cast<size_t>(INT32_MAX) - kChunkOverhead) return Error("chunk too large");
  CipherCtx ctx = GcmContext(true, key, nonce);
  if (!ctx || !AddAad(ctx.get(), Aad(taskId, index))) return Fail("cipher: setup failed");
  // The output is built in place: nonce at offset 0, tag at 12 (written after final), ciphertext
  // at 28.
  Bytes out(kChunkOverhead + plain.size());
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int outl = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kChunkOverhead, &outl, plain.data(), static_cast<int>(plain.size())) != 1) {
    return Fail("cipher: encryption failed");
  }
  int finl = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kChunkOverhead + outl, &finl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + kNonceSize) != 1) {
    return Fail("cipher: encryption failed");
  }
  return out;
}

std::string SHA256Hex(std::span<const uint8_t> data) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  // data() of an empty span may be null, so empty input hashes from a one-byte address with length
  // 0.
  EVP_Digest(data.empty() ? &kEmpty : data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return HexLower({digest, len});
}

struct Sha256::Ctx {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
  // ok is false if allocation or init fails; Update then does nothing and HexDigest reports the
  // failure.
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;

void Sha256::Update(std::span<const uint8_t> data) {
  // Once a library call fails, ok stays false, so the error surfaces at HexDigest.
  if (ctx_->ok && !data.empty()) ctx_->ok = EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()) == 1;
}

Result<std::string> Sha256::HexDigest() {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx_->ok || EVP_DigestFinal_ex(ctx_->md.get(), digest, &len) != 1) return Error("sha256: digest failed");
  ctx_->ok = false;  // a context is final after its digest
  return HexLower({digest, len});
}

Key32 LANProof(const Key32& key, std::span<const uint8_t> message) {
  Key32 tag{};
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  // As in SHA256Hex, an empty message gets a non-null pointer with length 0; the tag is the
  // 32-byte HMAC-SHA-256.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.empty() ? &kEmpty : message.data(),
       message.size(), tag.data(), &len);
  return tag;
}

}  // namespace sv
