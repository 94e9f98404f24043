// LANServer: the receiver's own HTTP server on the local network, through which the
// paired phone sends a task straight to this computer instead of through the relay.
//
// Routes (every method reaches its handler, which answers for the wrong ones):
//   /v1/hello            hello: proves to the phone that it reached its paired receiver
//   /v1/task             register: POST of a Task; gives it a spool folder, or reports
//                        the progress of a task registered before
//   /v1/task/<anything>  chunk: PUT /v1/task/<id>/chunk/<index> stores one sealed chunk
// Any other path is 404. Registration and uploads carry "X-SV-Proof", the base64 of
// LANProof(verify key, message) with the messages kRegisterProofPrefix + id and
// kChunkProofPrefix + "id:index".
//
// A task lives from its first registration until it lands, fails, or is swept: when
// the last missing chunk is stored, finish (on a thread of its own, started after the
// answer has been written) claims the id, opens the chunks in order, checks the digest
// and lands the file with LandFile, the landing shared with the relay path. A failure
// is logged and the task forgotten (drop); the phone then starts over. The sweep removes
// every task registered longer ago than timings.lanTaskMaxAge, whatever its progress.
//
// Limits: 8 tasks, 1..4096 chunks, registration bodies read up to 8192 bytes, chunk
// bodies up to 2 MiB (longer ones are cut, not refused), hello nonces of 16..64 bytes.
//
// Threads and locks:
//   mu_      guards jobs_ and every task's `have`. Held only for lookups and updates,
//            never while a chunk file is written or read, with two exceptions: register
//            holds it from the lookup through the spool folder's creation to the built
//            answer (so two registrations of one new task make one folder), and the
//            sweep holds it for its whole pass, folder removals included.
//   lifeMu_  guards the serving state, stopped_ and finishers_. Never held across I/O.
//   A task's meta and dir never change after registration and are read without mu_.
//   The configuration is read through ConfigStore snapshots.
//   The HTTP server runs requests on its own worker pool; the sweep and every finish
//   run on threads owned here, and Stop() joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>

#include "base/result.h"
#include "base/task.h"
#include "base/timings.h"
#include "base/waiter.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "transfer/claims.h"
#include "transfer/crypto.h"
#include "ui/board.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace sv {

inline constexpr int kLanPort = 17646;
inline constexpr const char* kLanHost = "0.0.0.0";  // every interface

struct LanDeps {
  ConfigStore& cfg;
  ClaimRegistry& claims;
  UI& board;
  Desktop& desktop;
  Timings timings;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct LanOptions {
  std::string host = kLanHost;
  int port = kLanPort;  // 0: any free port (see LANServer::port)
  SteadyClock clock = std::chrono::steady_clock::now;
  std::string spoolRoot;  // where spool folders are made; "" = TempRoot()
};

class LANServer {
 public:
  explicit LANServer(LanDeps deps, int port = kLanPort, SteadyClock clock = std::chrono::steady_clock::now);
  LANServer(LanDeps deps, LanOptions options);
  // Stops and joins everything (see Stop).
  ~LANServer();

  LANServer(const LANServer&) = delete;
  LANServer& operator=(const LANServer&) = delete;

  // Starts the sweep, then listens and serves until the listener fails or Stop() is
  // called. A failure other than a stop is logged "lan listener: <error>" and not
  // retried; the sweep keeps running. Call once.
  void Serve();
  // Stops the listener and the sweep and waits for them, for the requests in flight
  // and for every finish under way. No finish starts afterwards. Final.
  void Stop();
  // Waits until Serve is listening (true) or has failed or been stopped (false).
  bool WaitUntilListening();
  // The port listened on (the chosen one when built with port 0); valid once listening.
  int port() const;

  // One pass of the sweep, at the injected clock's now.
  void sweepOnce();

  // The proof of message under the pairing's verify key; fails when not paired or when
  // the key cannot be derived.
  Result<Key32> proofFor(std::string_view message) const;
  // True when headerValue is the strict base64 of proofFor(message); compared in
  // constant time.
  bool checkProof(std::string_view headerValue, std::string_view message) const;

 private:
  struct LanTask {
    Task meta;    // of the first registration, never changed
    std::string dir;
    std::set<int64_t> have;  // guarded by mu_
    std::chrono::steady_clock::time_point started;
  };

  // A finish run; done is set as its last step, so the thread can be joined at once.
  struct Finisher {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void route();
  void hello(const httplib::Request& req, httplib::Response& res) const;
  void registerTask(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body);
  void chunk(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body);
  bool checkProof(const httplib::Request& req, std::string_view message) const;

  void startFinish(const std::string& taskId);
  void finish(const std::string& taskId);
  void drop(const std::string& taskId, const Error& err);
  void sweep();

  LanDeps deps_;
  const LanOptions options_;
  const std::unique_ptr<httplib::Server> srv_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<LanTask>> jobs_;  // guarded by mu_

  enum class Listen { pending, listening, failed };
  mutable std::mutex lifeMu_;
  std::condition_variable lifeCv_;
  Listen listen_ = Listen::pending;  // guarded by lifeMu_
  bool serving_ = false;             // guarded by lifeMu_: Serve is running
  bool stopped_ = false;             // guarded by lifeMu_
  int boundPort_ = 0;                // guarded by lifeMu_
  std::thread sweeper_;              // started by Serve, joined by Stop
  Waiter sweepWaiter_;
  std::list<Finisher> finishers_;    // guarded by lifeMu_
};

}  // namespace sv
