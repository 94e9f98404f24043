// Reads a file chunk by chunk and seals each chunk for the receiver, so that a file of
// any size needs only about two chunks of memory.
//
// A chunk is `chunkSize` bytes of the file (the last one shorter), sealed with
// SealChunk under the task key with a fresh random 12-byte GCM nonce and bound to
// "taskId:index". A file of 0 bytes has 0 chunks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/result.h"
#include "transfer/crypto.h"

namespace sv::phone {

struct FileFacts {
  int64_t size = 0;
  std::string sha256;  // lower-case hex
};

// Reads the whole file once, in blocks, for its size and digest.
Result<FileFacts> ExamineFile(const std::string& path);

// The number of chunks of a file of `size` bytes.
int64_t ChunkCount(int64_t size, int64_t chunkSize);

// `count` random bytes from the system's secure source.
Result<Bytes> RandomBytes(size_t count);

class ChunkSource {
 public:
  // The file must still be `size` bytes long (as examined) when its chunks are read.
  static Result<ChunkSource> Open(const std::string& path, int64_t size, int64_t chunkSize);

  int64_t Count() const { return ChunkCount(size_, chunkSize_); }

  // Reads chunk `index` (any order) and seals it.
  Result<Bytes> Sealed(const Key32& key, const std::string& taskId, int64_t index);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  ChunkSource(std::FILE* f, std::string path, int64_t size, int64_t chunkSize)
      : file_(f), path_(std::move(path)), size_(size), chunkSize_(chunkSize) {}

  std::unique_ptr<std::FILE, Closer> file_;
  std::string path_;
  int64_t size_;
  int64_t chunkSize_;
  Bytes plain_;  // reused for every chunk
};

}  // namespace sv::phone
