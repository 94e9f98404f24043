// The development relay's memory: devices, pairing codes, tasks with their sealed
// chunks, LAN address reports, open event streams, injected faults and the request log.
//
// Everything lives in one RelayState guarded by one mutex (mu_), which is never held
// while a socket is read or written: callers copy out what they need (chunks are shared
// immutable strings) and do their I/O afterwards. A condition variable (cv_) wakes the
// event streams when an event is queued for them and every waiter when the relay stops.
//
// Invariants:
//  - a task is complete once every one of its chunks has been uploaded (at once for a
//    task of 0 chunks); it is announced on its receiver's streams exactly once, at that
//    moment, and afterwards only through Announce;
//  - the inbox lists complete tasks without a receipt; a receipt drops the chunks;
//  - a pairing code is claimed at most once, and only within its lifetime;
//  - the request log holds at most `requestLog` entries, the newest ones.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/task.h"

namespace sv::devrelay {

struct RelayLimits {
  std::chrono::seconds pairCodeLife{900};  // as long as a receiver keeps polling one code
  size_t requestLog = 10000;
  int64_t maxChunks = 1 << 20;
};

// A refusal as the relay answers it: a status and a short plain-text message.
struct Refusal {
  int status = 0;
  std::string message;
};

// A value, or the refusal that stands for it.
template <typename T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Outcome(Refusal refusal) : v_(std::move(refusal)) {}  // NOLINT: implicit by design
  bool ok() const { return std::holds_alternative<T>(v_); }
  T& value() { return std::get<T>(v_); }
  T* operator->() { return &value(); }
  const Refusal& refusal() const { return std::get<Refusal>(v_); }

 private:
  std::variant<T, Refusal> v_;
};

struct Done {};

struct PairStartAnswer {
  std::string deviceId;
  std::string pairCode;
  int64_t expiresIn = 0;
};

struct Party {
  std::string deviceId;
  std::string pub;
  std::string deviceName;
};

struct PairStatusAnswer {
  bool paired = false;
  std::optional<Party> peer;  // the phone, once it claimed the code
};

struct UploadAnswer {
  int64_t have = 0;
  bool complete = false;
};

enum class FaultKind { kDrop, kServerError, kStall };

// What a chunk request gets: the stored bytes, and the fault to apply instead of a
// plain answer, if one is armed for this chunk.
struct ChunkServe {
  std::shared_ptr<const std::string> data;
  std::optional<FaultKind> fault;
};

class RelayState;

// One open event stream of a receiver. Registered while the object lives.
class EventStream {
 public:
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  enum class Wake { kEvent, kIdle, kStopped };
  // Waits up to `idle` for the next queued event; on kEvent, *text holds the event's
  // lines, ready to write.
  Wake Next(std::chrono::milliseconds idle, std::string* text);

 private:
  friend class RelayState;
  EventStream(RelayState* state, std::string deviceId) : state_(state), deviceId_(std::move(deviceId)) {}

  RelayState* const state_;
  const std::string deviceId_;
  std::deque<std::string> pending_;  // guarded by state_->mu_
};

class RelayState {
 public:
  explicit RelayState(RelayLimits limits = {});
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  // Receiver side.
  Outcome<PairStartAnswer> PairStart(const std::string& pub, const std::string& deviceName);
  Outcome<PairStatusAnswer> PairStatus(const std::string& deviceId);
  std::vector<Task> Inbox(const std::string& deviceId);
  Outcome<ChunkServe> Chunk(const std::string& taskId, int64_t index);
  Outcome<Done> Receipt(const std::string& taskId);
  void ReportLAN(const std::string& deviceId, std::vector<std::string> addresses);
  std::shared_ptr<EventStream> Subscribe(const std::string& deviceId);

  // Phone side.
  Outcome<Party> Claim(const std::string& pairCode, const Party& phone);
  Outcome<Done> CreateTask(const std::string& to, const Task& task);
  Outcome<UploadAnswer> Upload(const std::string& taskId, int64_t index, std::string data);
  std::vector<std::string> LAN(const std::string& deviceId);

  // Development controls.
  Outcome<Done> ArmFault(const std::string& taskId, std::optional<int64_t> index, FaultKind kind, int times);
  Outcome<int> Announce(const std::string& taskId);  // the number of streams reached
  void FailPairStarts(int times);
  void Record(const std::string& method, const std::string& path, const std::string& body);
  nlohmann::json Requests(uint64_t since) const;
  nlohmann::json Streams() const;
  nlohmann::json Tasks() const;

  // Wakes every stream and every stalled request for good.
  void Stop();
  bool Stopped() const;
  // Sleeps until Stop; used by the stall fault.
  void WaitForStop();

 private:
  friend class EventStream;

  struct Code {
    std::string deviceId;
    std::chrono::steady_clock::time_point expires;
    bool claimed = false;
  };
  struct Receiver {
    Party self;
    std::optional<Party> peer;
  };
  struct TaskEntry {
    uint64_t seq = 0;  // creation order, for the inbox
    std::string to;
    Task task;
    std::vector<std::shared_ptr<const std::string>> chunks;  // null until uploaded
    int64_t have = 0;
    bool receipted = false;
    bool complete() const { return have == task.chunks; }
  };
  struct Fault {
    std::string taskId;
    std::optional<int64_t> index;  // none: any chunk of the task
    FaultKind kind;
    int times;
  };
  struct Request {
    uint64_t seq;
    std::string method;
    std::string path;
    std::string body;
    size_t bytes;
  };

  std::string NewPairCodeLocked();
  int AnnounceLocked(const TaskEntry& t);

  const RelayLimits limits_;

  mutable std::mutex mu_;  // guards everything below, and every EventStream's queue
  std::condition_variable cv_;
  bool stopped_ = false;
  std::map<std::string, Receiver> receivers_;
  std::map<std::string, Code> codes_;
  std::map<std::string, TaskEntry> tasks_;
  uint64_t taskSeq_ = 0;
  std::map<std::string, std::vector<std::string>> lan_;
  std::multimap<std::string, EventStream*> streams_;
  std::vector<Fault> faults_;
  int failPairStarts_ = 0;
  std::deque<Request> requests_;
  uint64_t requestSeq_ = 0;
};

}  // namespace sv::devrelay
