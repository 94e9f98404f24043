// Task cryptography: every key comes from one static X25519 agreement between the
// receiver's identity and the paired phone's key.
//
//   task key   = HKDF-SHA-256(secret, salt = base64-decoded nonce, info = kTaskKeyInfoPrefix + taskId)
//   verify key = HKDF-SHA-256(secret, no salt, info = kLanVerifyInfo)
//   chunk      = 12-byte GCM nonce | 16-byte tag | ciphertext, AAD "taskId:index"
//
// The labels are the ones the phone app uses. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace sv {

inline constexpr std::string_view kTaskKeyInfoPrefix = "sv-task:";    // 8 bytes
inline constexpr std::string_view kLanVerifyInfo = "sv-lan-verify";   // 13 bytes
inline constexpr std::string_view kRegisterProofPrefix = "sv-lan-r:"; // 9 bytes
inline constexpr std::string_view kChunkProofPrefix = "sv-ck:";       // 6 bytes

inline constexpr size_t kChunkOverhead = 28;  // nonce + tag

using Key32 = std::array<uint8_t, 32>;

Result<Key32> TaskKey(std::string_view privText, std::string_view peerPubText, std::string_view nonceText,
                      std::string_view taskId);

// Errors: "chunk too short" below 28 bytes; an authentication failure otherwise.
Result<Bytes> OpenChunk(const Key32& key, std::string_view taskId, int64_t index,
                        std::span<const uint8_t> chunk);

// The sender's side of OpenChunk: 12-byte nonce given, output in the chunk layout.
// Used by the phone simulator and tests.
Result<Bytes> SealChunk(const Key32& key, std::string_view taskId, int64_t index,
                        std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain);

std::string SHA256Hex(std::span<const uint8_t> data);

// SHA-256 of data that is kept or read in pieces (a file held as its chunks, a file
// read block by block), without joining them: HexDigest equals SHA256Hex of the
// pieces joined. One object per digest; not shared between threads.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const uint8_t> data);
  // Lower-case hex. Fails ("sha256: digest failed") only when the library does.
  Result<std::string> HexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Result<Key32> LANVerifyKey(std::string_view privText, std::string_view peerPubText);

Key32 LANProof(const Key32& key, std::span<const uint8_t> message);

// The raw X25519 shared secret (exposed for the vectors test and the phone simulator).
Result<Key32> SharedSecret(std::string_view privText, std::string_view peerPubText);

}  // namespace sv
