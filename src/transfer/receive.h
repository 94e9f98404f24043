// The relay download of one task: derive the task key, fetch and open every chunk
// through the relay client, check the whole file's digest, land it (LandFile) and
// confirm receipt to the relay.
//
// Work of one call: a fixed pool of at most three worker threads takes chunk indexes
// from a shared counter, so at most three fetch-and-open steps of a task run at once
// however many chunks it has. Every chunk is attempted exactly once: a failure stops
// nobody, and the error of the lowest failing index is the one returned. Each worker
// writes only the slots of the indexes it took; the slots are read after all workers
// have been joined. Several calls may run at once, each with its own pool.
//
// Memory: the plaintexts are held until every chunk is in; they are then hashed in
// one pass and written one after another, never joined, so the peak stays near one
// file size plus the chunks in flight.
//
// Errors, in the order the steps run:
//   "derive key: <cause>"
//   "bad chunk count: <n>" (negative) / "too many chunks: <n>" (tables that cannot be held)
//   "fetch chunk <i>: <cause>" / "decrypt chunk <i>: <cause>"
//   "checksum mismatch: <computed> != <expected>"
//   LandFile's "save dir: ...", "write: ...", "rename: ..."
// A failed receipt is only logged ("receipt failed for <taskId>: <cause>"): the file
// has landed, so the path is returned. Nothing else is logged here.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "relay/relay.h"

namespace sv {

// The keys and folder a download uses, read from the configuration when it starts.
struct ReceiveKeys {
  std::string priv;     // the receiver's identity private key text
  std::string peerPub;  // the paired phone's public key text
  std::string saveDir;
};

// Concurrent fetch-and-open steps of one task.
inline constexpr int kChunkWorkers = 3;
// The most chunks one task may announce (about four million): the per-chunk tables
// then take 128 MiB before any data arrives, and no sender splits a file that finely.
inline constexpr int64_t kMaxChunks = int64_t(1) << 22;

// Blocks until the task has landed or failed; returns the landed file's full path.
Result<std::string> Receive(const Task& task, const ReceiveKeys& keys, Relay& relay);

}  // namespace sv
