/*
 * Checks the transfer crypto helpers against expected values in a JSON file that is loaded once
 * per suite from the folder named by SV_SOURCE_DIR. The Vectors fixture parses that file in
 * SetUpTestSuite and keeps it behind a static pointer, which TearDownTestSuite frees. Its
 * accessors pull strings, base64 bytes and derived task keys out of the file. The tests cover
 * label constants, key round trips, the shared secret from both sides, task keys, chunk open and
 * seal, LAN proofs, tampered chunks and refused keys. Two tests outside the fixture use freshly
 * generated identities and SHA-256 digests of fixed inputs.
 */
#include "transfer/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/keys.h"

namespace sv {
namespace {

// Values computed by an independent implementation from fixed key seeds.
class Vectors : public ::testing::Test {
 protected:
  // Runs once before the fixture's first test. A failed ASSERT here only returns from this
  // function, which leaves v_ null, so every later v() call relies on the file having loaded.
  static void SetUpTestSuite() {
    const char* src = std::getenv("SV_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "SV_SOURCE_DIR is not set";
    std::ifstream in(std::string(src) + "/tests/data/crypto.json");
    ASSERT_TRUE(in) << "tests/data/crypto.json is missing";
    // The document lives on the heap behind a static pointer so all tests in the suite share a
    // single parse. The parse call throws on malformed JSON.
    v_ = new nlohmann::json(nlohmann::json::parse(in));
  }
  static void TearDownTestSuite() {
    delete v_;
    v_ = nullptr;
  }

  // Dereferences v_ without a check, so it is valid only between SetUpTestSuite and
  // TearDownTestSuite.
  static const nlohmann::json& v() { return *v_; }
  static std::string S(const nlohmann::json& j) { return j.get<std::string>(); }
  // A decoding failure is recorded as a non-fatal failure and yields empty Bytes. The calling test
  // then keeps running and fails on its comparison instead of crashing.
  static Bytes B64(const nlohmann::json& j) {
    auto b = Base64Decode(j.get<std::string>());
    EXPECT_TRUE(b.ok());
    return b.ok() ? *b : Bytes{};
  }
  static std::string RecvPriv() { return S(v()["receiver"]["priv"]); }
  static std::string PhonePub() { return S(v()["phone"]["pub"]); }
  // Derives a task key from the receiver's private key and the phone's public key. On error it
  // records a failure and returns a default Key32, so the test continues to its comparisons.
  static Key32 TaskKeyOf(std::string_view nonce, std::string_view taskId) {
    auto k = TaskKey(RecvPriv(), PhonePub(), nonce, taskId);
    EXPECT_TRUE(k.ok()) << k.error().message();
    return k.ok() ? *k : Key32{};
  }

  // Owned by the suite. It is allocated in SetUpTestSuite, then deleted and reset to null in
  // TearDownTestSuite.
  static nlohmann::json* v_;
};
nlohmann::json* Vectors::v_ = nullptr;

// Pins each label constant to the string recorded in the vectors file, so a change on either side
// fails here.
TEST_F(Vectors, LabelsAreThePhonesOwn) {
  EXPECT_EQ(kTaskKeyInfoPrefix, S(v()["labels"]["taskKeyInfoPrefix"]));
  EXPECT_EQ(kLanVerifyInfo, S(v()["labels"]["lanVerifyInfo"]));
  EXPECT_EQ(kRegisterProofPrefix, S(v()["labels"]["registerProofPrefix"]));
  EXPECT_EQ(kChunkProofPrefix, S(v()["labels"]["chunkProofPrefix"]));
}

// For each party, the private text must parse and re-encode to the same text. The public key
// derived from it must equal the stored public text, and the public text parsed alone must also
// re-encode unchanged.
TEST_F(Vectors, KeysParseAndEncodeBackToTheSameText) {
  for (const char* who : {"receiver", "phone"}) {
    auto priv = parsePriv(S(v()[who]["priv"]));
    ASSERT_TRUE(priv.ok()) << who << ": " << priv.error().message();
    EXPECT_EQ(EncodePriv(priv->get()).value(), S(v()[who]["priv"])) << who;
    EXPECT_EQ(EncodePub(priv->get()).value(), S(v()[who]["pub"])) << who;
    auto pub = parsePub(S(v()[who]["pub"]));
    ASSERT_TRUE(pub.ok()) << who << ": " << pub.error().message();
    EXPECT_EQ(EncodePub(pub->get()).value(), S(v()[who]["pub"])) << who;
  }
}

// The secret is computed once as the receiver (receiver private, phone public) and once as the
// phone (phone private, receiver public). Both results must equal the single stored hex value.
TEST_F(Vectors, SharedSecretIsTheSameFromBothSides) {
  const std::string want = S(v()["sharedSecretHex"]);
  auto ours = SharedSecret(RecvPriv(), PhonePub());
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  EXPECT_EQ(HexLower(*ours), want);
  auto theirs = SharedSecret(S(v()["phone"]["priv"]), S(v()["receiver"]["pub"]));
  ASSERT_TRUE(theirs.ok()) << theirs.error().message();
  EXPECT_EQ(HexLower(*theirs), want);
}

// Checks the stored task key, that an empty nonce is accepted and gives its own stored key, and
// that changing only the task id changes the key.
TEST_F(Vectors, TaskKeys) {
  const auto& task = v()["task"];
  EXPECT_EQ(HexLower(TaskKeyOf(S(task["nonce"]), S(task["taskId"]))), S(task["taskKeyHex"]));
  EXPECT_EQ(HexLower(TaskKeyOf("", S(task["taskId"]))), S(v()["emptyNonceTaskKeyHex"]));
  EXPECT_NE(TaskKeyOf(S(task["nonce"]), "t-other"), TaskKeyOf(S(task["nonce"]), S(task["taskId"])));
}

// Each stored chunk is opened with the task key and must yield the stored plaintext. The plaintext
// is then resealed with the same nonce and must reproduce the sealed bytes exactly, so sealing is
// deterministic once the nonce is fixed. The opened plaintexts, joined in file order, must hash to
// the stored SHA-256.
TEST_F(Vectors, ChunksOpenSealAndDigest) {
  const auto& task = v()["task"];
  const std::string taskId = S(task["taskId"]);
  const Key32 key = TaskKeyOf(S(task["nonce"]), taskId);
  Bytes joined;
  for (const auto& c : task["chunks"]) {
    const int64_t index = c["index"].get<int64_t>();
    const Bytes sealed = B64(c["sealedB64"]), plain = B64(c["plainB64"]);
    auto opened = OpenChunk(key, taskId, index, sealed);
    ASSERT_TRUE(opened.ok()) << "chunk " << index << ": " << opened.error().message();
    EXPECT_EQ(*opened, plain) << "chunk " << index;
    joined.insert(joined.end(), opened->begin(), opened->end());

    // The nonce is taken from the first 12 bytes of the sealed chunk, so the sealed layout starts
    // with the nonce and each stored chunk must be at least 12 bytes long.
    auto resealed = SealChunk(key, taskId, index, std::span<const uint8_t, 12>(sealed.data(), 12), plain);
    ASSERT_TRUE(resealed.ok());
    EXPECT_EQ(*resealed, sealed) << "chunk " << index;
  }
  EXPECT_EQ(SHA256Hex(joined), S(task["sha256"]));
}

// Derives the LAN verify key from the same key pair, compares it with the stored hex, then checks
// proofs over three messages: the hello nonce, a register message and a chunk message.
TEST_F(Vectors, LanVerifyKeyAndProofs) {
  auto key = LANVerifyKey(RecvPriv(), PhonePub());
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(HexLower(*key), S(v()["lanVerifyKeyHex"]));

  const std::string taskId = S(v()["task"]["taskId"]);
  // Both messages are built here as a prefix plus the task id, with ":1" added for chunk index 1.
  // They are asserted equal to the file's message text before any proof is compared, so a mismatch
  // points at message building rather than at the proof.
  const std::string registerMsg = std::string(kRegisterProofPrefix) + taskId;
  const std::string chunkMsg = std::string(kChunkProofPrefix) + taskId + ":1";
  ASSERT_EQ(registerMsg, S(v()["registerProof"]["message"]));
  ASSERT_EQ(chunkMsg, S(v()["chunkProof"]["message"]));

  struct Case {
    const char* name;
    Bytes message;
    // A reference into the JSON document. It stays valid because v_ outlives the test body.
    const nlohmann::json& want;
  };
  const Bytes registerBytes(registerMsg.begin(), registerMsg.end());
  const Bytes chunkBytes(chunkMsg.begin(), chunkMsg.end());
  for (const auto& tc : {Case{"hello", B64(v()["hello"]["nonceB64"]), v()["hello"]["proofB64"]},
                         Case{"register", registerBytes, v()["registerProof"]["proofB64"]},
                         Case{"chunk", chunkBytes, v()["chunkProof"]["proofB64"]}}) {
    EXPECT_EQ(Base64Encode(LANProof(*key, tc.message)), S(tc.want)) << tc.name;
  }
}

// Chunk 1 must open unchanged. A wrong index, another task id, one flipped bit in the nonce, tag
// or ciphertext, or a chunk one byte short must each fail with the authentication error. Inputs of
// 27 bytes or none fail earlier with a length error.
TEST_F(Vectors, ChunkBoundToItsTaskPositionAndBytes) {
  const auto& task = v()["task"];
  const std::string taskId = S(task["taskId"]);
  const Key32 key = TaskKeyOf(S(task["nonce"]), taskId);
  const Bytes sealed = B64(task["chunks"][1]["sealedB64"]);
  ASSERT_TRUE(OpenChunk(key, taskId, 1, sealed).ok());

  // Copies the sealed chunk and flips the lowest bit at one offset. By the case names, offset 0
  // lies in the nonce and offset 12 in the tag.
  auto flipped = [&](size_t at) {
    Bytes b = sealed;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* name;
    std::string taskId;
    int64_t index;
    Bytes chunk;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"index of another chunk", taskId, 0, sealed, "cipher: message authentication failed"},
      {"index with another task id", "t-7f3a9d", 1, sealed, "cipher: message authentication failed"},
      {"nonce byte changed", taskId, 1, flipped(0), "cipher: message authentication failed"},
      {"tag byte changed", taskId, 1, flipped(12), "cipher: message authentication failed"},
      {"ciphertext byte changed", taskId, 1, flipped(sealed.size() - 1), "cipher: message authentication failed"},
      {"ciphertext cut short", taskId, 1, Bytes(sealed.begin(), sealed.end() - 1),
       "cipher: message authentication failed"},
      {"27 bytes", taskId, 1, Bytes(sealed.begin(), sealed.begin() + 27), "chunk too short"},
      {"empty", taskId, 1, Bytes{}, "chunk too short"},
  };
  for (const auto& tc : cases) {
    auto got = OpenChunk(key, tc.taskId, tc.index, tc.chunk);
    ASSERT_FALSE(got.ok()) << tc.name;
    EXPECT_EQ(got.error().message(), tc.want) << tc.name;
  }
  // A key that differs by one bit must also fail. Only the failure is checked here, not its
  // message.
  Key32 otherKey = key;
  otherKey[0] ^= 0x80;
  EXPECT_FALSE(OpenChunk(otherKey, taskId, 1, sealed).ok());
}

// Generates a fresh P-256 key and returns its DER encoding in base64: PKCS#8 for the private form,
// SubjectPublicKeyInfo for the public form. The result is well formed but is not an X25519 key.
std::string P256Text(bool priv) {
  PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  unsigned char* der = nullptr;
  int n = 0;
  if (priv) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k.get());
    n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
  } else {
    n = i2d_PUBKEY(k.get(), &der);
  }
  std::string text = Base64Encode({der, static_cast<size_t>(n)});
  OPENSSL_free(der);
  return text;
}

// An X25519 SubjectPublicKeyInfo around the given 32 key bytes.
std::string X25519Spki(uint8_t first) {
  // The 12 fixed bytes come first. The argument becomes the first key byte, and resize pads with
  // zeros to 44 bytes, which leaves 32 key bytes.
  Bytes der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x6e, 0x03, 0x21, 0x00};
  der.push_back(first);
  der.resize(44, 0);
  return Base64Encode(der);
}

// For each bad pair, TaskKey must fail with a message that starts with the expected prefix.
// LANVerifyKey must fail with an equal error, so both derivations reject the same inputs the same
// way.
TEST_F(Vectors, BadKeysAreRefused) {
  const std::string p256Pub = P256Text(false), p256Priv = P256Text(true);
  const std::string recvPub = S(v()["receiver"]["pub"]);
  // The phone's public key DER with one extra byte appended, to check that trailing data is
  // refused.
  Bytes trailing = B64(PhonePub());
  trailing.push_back(0);
  struct Case {
    const char* name;
    std::string priv, pub;
    const char* want;  // prefix of the error
  };
  const std::vector<Case> cases = {
      {"P-256 peer key", RecvPriv(), p256Pub, "not an x25519 public key"},
      {"P-256 identity key", p256Priv, PhonePub(), "not an x25519 private key"},
      {"peer key not base64", RecvPriv(), "not base64!", "illegal base64 data at input byte"},
      {"identity key not base64", "MC4C*AAw", PhonePub(), "illegal base64 data at input byte"},
      {"public key given as private", recvPub, PhonePub(), "asn1: "},
      {"private key given as public", RecvPriv(), RecvPriv(), "asn1: "},
      {"peer key with trailing bytes", RecvPriv(), Base64Encode(trailing), "asn1: "},
      {"empty peer key", RecvPriv(), "", "asn1: "},
      {"all-zero peer key", RecvPriv(), X25519Spki(0), "x25519: "},
      {"peer key of order one", RecvPriv(), X25519Spki(1), "x25519: "},
  };
  for (const auto& tc : cases) {
    auto got = TaskKey(tc.priv, tc.pub, "AAAA", "t");
    ASSERT_FALSE(got.ok()) << tc.name;
    // rfind with position 0 returns 0 only when the message starts with the prefix, which makes
    // this a starts-with test.
    EXPECT_EQ(got.error().message().rfind(tc.want, 0), 0u) << tc.name << ": " << got.error().message();
    auto verify = LANVerifyKey(tc.priv, tc.pub);
    ASSERT_FALSE(verify.ok()) << tc.name;
    EXPECT_EQ(verify.error(), got.error()) << tc.name;
  }
  // The key pair is valid here. "AAA" is three base64 characters, which is not a whole group,
  // while "AAAA" above decodes, so the nonce alone causes this error.
  auto badNonce = TaskKey(RecvPriv(), PhonePub(), "AAA", "t");
  ASSERT_FALSE(badNonce.ok());
  EXPECT_EQ(badNonce.error().message().rfind("illegal base64 data at input byte", 0), 0u);
}

// Two generated identities must differ and have text lengths of 60 (public) and 64 (private). Each
// must round-trip through parse and encode, and both must reach the same secret from either side.
TEST(Keys, FreshIdentitiesAgree) {
  auto a = NewIdentity(), b = NewIdentity();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->priv, b->priv);
  for (const auto* id : {&*a, &*b}) {
    EXPECT_EQ(id->pub.size(), 60u);
    EXPECT_EQ(id->priv.size(), 64u);
    auto priv = parsePriv(id->priv);
    ASSERT_TRUE(priv.ok()) << priv.error().message();
    EXPECT_EQ(EncodePriv(priv->get()).value(), id->priv);
    EXPECT_EQ(EncodePub(priv->get()).value(), id->pub);
  }
  auto ab = SharedSecret(a->priv, b->pub), ba = SharedSecret(b->priv, a->pub);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(*ab, *ba);
}

// Digests of the empty input and of "abc" must come out as lowercase hex.
TEST(Digest, LowerCaseHex) {
  EXPECT_EQ(SHA256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex(AsBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace sv
