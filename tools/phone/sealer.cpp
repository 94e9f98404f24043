/*
 * Reads files for their size and SHA-256 digest and makes sealed chunks on demand. ExamineFile
 * makes one pass in 64 KiB blocks; ChunkSource then keeps the file open and, for each requested
 * index, seeks, reads that chunk into a reused buffer and seals it with a fresh random 12-byte
 * nonce, so sealing the same chunk twice gives different output.
 */
#include "phone/sealer.h"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace sv::phone {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Error Sys(std::string_view what, const std::string& path) {
  return Error::format("{} {}: {}", what, path, std::strerror(errno));
}

}  // namespace

Result<FileFacts> ExamineFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return Sys("open", path);
  Sha256 sha;
  std::array<uint8_t, 64 * 1024> block;
  FileFacts facts;
  for (;;) {
    size_t n = std::fread(block.data(), 1, block.size(), f.get());
    if (n > 0) {
      sha.Update({block.data(), n});
      facts.size += static_cast<int64_t>(n);
    }
    // A short read means end of file or an error; ferror tells the two apart.
    if (n < block.size()) {
      if (std::ferror(f.get())) return Sys("read", path);
      break;
    }
  }
  auto digest = sha.HexDigest();
  if (!digest) return digest.error();
  facts.sha256 = std::move(*digest);
  return facts;
}

// Ceiling division: 0 bytes give 0 chunks, and 1048577 bytes in 1048576-byte chunks give 2.
int64_t ChunkCount(int64_t size, int64_t chunkSize) { return (size + chunkSize - 1) / chunkSize; }

Result<Bytes> RandomBytes(size_t count) {
  Bytes out(count);
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) return Error("random source failed");
  return out;
}

Result<ChunkSource> ChunkSource::Open(const std::string& path, int64_t size, int64_t chunkSize) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Sys("open", path);
  return ChunkSource(f, path, size, chunkSize);
}

Result<Bytes> ChunkSource::Sealed(const Key32& key, const std::string& taskId, int64_t index) {
  if (index < 0 || index >= Count()) return Error::format("chunk {} out of range", index);
  int64_t offset = index * chunkSize_;
  // The last chunk is shorter: for size 2621440 and chunkSize 1048576, index 2 starts at 2097152
  // and reads 524288 bytes.
  auto length = static_cast<size_t>(std::min(chunkSize_, size_ - offset));
  plain_.resize(length);
  if (fseeko(file_.get(), offset, SEEK_SET) != 0) return Sys("seek", path_);
  // A short read without an error means the file is now shorter than when it was examined.
  if (std::fread(plain_.data(), 1, length, file_.get()) != length) {
    if (std::ferror(file_.get())) return Sys("read", path_);
    return Error::format("read {}: the file shrank while being sent", path_);
  }
  auto nonce = RandomBytes(12);
  if (!nonce) return nonce.error();
  return SealChunk(key, taskId, index, std::span<const uint8_t, 12>(nonce->data(), 12), plain_);
}

}  // namespace sv::phone
