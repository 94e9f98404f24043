#include "transfer/receive.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "transfer/crypto.h"
#include "transfer/naming.h"

namespace sv {
namespace {

// The per-task working state: one plaintext slot and one error slot per chunk index.
// A worker takes the next index from `next_` and writes only that index's slots; the
// slots are read by the caller after every worker has been joined.
class Download {
 public:
  Download(const Task& task, const Key32& key, Relay& relay, int64_t chunks)
      : task_(task), key_(key), relay_(relay), plain_(size_t(chunks)), errors_(size_t(chunks)) {}

  // Runs up to kChunkWorkers workers and returns when every chunk has been attempted.
  void run() {
    const int64_t chunks = int64_t(plain_.size());
    const int64_t workers = std::min<int64_t>(kChunkWorkers, chunks);
    {
      std::vector<std::jthread> pool;
      pool.reserve(size_t(workers));
      try {
        for (int64_t w = 0; w < workers; ++w) pool.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No more threads to be had: this thread takes a worker's place, so the limit
        // of concurrent steps still holds and the task still completes.
        work();
      }
    }  // joins the pool
  }

  // The error of the lowest failing index, if any.
  const Error* firstError() const {
    for (const auto& e : errors_) {
      if (e) return e.get();
    }
    return nullptr;
  }

  // The plaintexts in index order: the file, in pieces.
  std::span<const Bytes> pieces() const { return plain_; }

 private:
  void work() {
    const int64_t chunks = int64_t(plain_.size());
    for (;;) {
      const int64_t i = next_.fetch_add(1);
      if (i >= chunks) return;
      fetchAndOpen(i);
    }
  }

  void fetchAndOpen(int64_t i) {
    auto& err = errors_[size_t(i)];
    try {
      auto sealed = relay_.Chunk(task_.taskId, i);
      if (!sealed) {
        err = std::make_unique<Error>(Error::wrap(fmt::format("fetch chunk {}", i), sealed.error()));
        return;
      }
      auto plain = OpenChunk(key_, task_.taskId, i, *sealed);
      if (!plain) {
        err = std::make_unique<Error>(Error::wrap(fmt::format("decrypt chunk {}", i), plain.error()));
        return;
      }
      plain_[size_t(i)] = std::move(*plain);
    } catch (const std::exception& e) {
      // Typically an allocation failure for an oversized chunk; it fails this chunk,
      // never the process.
      err = std::make_unique<Error>(Error::format("fetch chunk {}: {}", i, e.what()));
    }
  }

  const Task& task_;
  const Key32& key_;
  Relay& relay_;
  std::atomic<int64_t> next_{0};
  std::vector<Bytes> plain_;
  std::vector<std::unique_ptr<Error>> errors_;
};

}  // namespace

Result<std::string> Receive(const Task& task, const ReceiveKeys& keys, Relay& relay) {
  auto key = TaskKey(keys.priv, keys.peerPub, task.nonce, task.taskId);
  if (!key) return Error::wrap("derive key", key.error());

  if (task.chunks < 0) return Error::format("bad chunk count: {}", task.chunks);
  if (task.chunks > kMaxChunks) return Error::format("too many chunks: {}", task.chunks);

  std::unique_ptr<Download> download;
  try {
    download = std::make_unique<Download>(task, *key, relay, task.chunks);
  } catch (const std::bad_alloc&) {
    return Error::format("too many chunks: {}", task.chunks);
  }
  download->run();
  if (const Error* err = download->firstError()) return *err;

  Sha256 sha;
  for (const Bytes& piece : download->pieces()) sha.Update(piece);
  auto digest = sha.HexDigest();
  if (!digest) return digest.error();
  if (*digest != task.sha256) return Error::format("checksum mismatch: {} != {}", *digest, task.sha256);

  auto path = LandFile(keys.saveDir, task.name, download->pieces());
  if (!path) return path.error();
  download.reset();  // the file is on disk; its memory is not needed during the receipt

  if (auto r = relay.Receipt(task.taskId); !r) Log("receipt failed for {}: {}", task.taskId, r.error().message());
  return path;
}

}  // namespace sv
