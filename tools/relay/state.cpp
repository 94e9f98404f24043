/*
 * Keeps all relay data in memory behind one mutex, mu_: receivers and pair codes, tasks with their
 * chunk slots, armed faults, LAN reports, the request log and the open event streams. Each public
 * method takes mu_ and answers with a value or a Refusal carrying an HTTP status. A task reaches
 * its receiver through AnnounceLocked, which appends event text to every EventStream registered
 * for the recipient and signals cv_. EventStream::Next and WaitForStop wait on the same cv_, which
 * Stop also signals. Chunks are shared pointers, so a download in progress keeps its bytes after
 * Receipt clears the slot.
 */
#include "relay/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace sv::devrelay {
namespace {

// Pairing codes are read off a screen and typed or scanned into a URL path: no 0/O,
// 1/I/L, and nothing that needs escaping.
constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
constexpr size_t kCodeLength = 8;

// Joins two 32-bit draws into one 64-bit word. Being thread_local, the device is never shared
// between worker threads.
uint64_t RandomWord() {
  thread_local std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) | device();
}

// Always 16 lowercase hex digits, zero-padded, so receiver ids are "rcv-" plus 16 characters.
std::string RandomHex() { return fmt::format("{:016x}", RandomWord()); }

// The receiver places task ids into request paths without escaping them, so the relay
// only takes ids that need none and can't be dot segments.
bool SafeTaskId(const std::string& id) {
  // ".hidden" and ".." fail on the first character. "a.b-1_c" passes. Only ASCII letters count, so
  // no byte of a multibyte character gets through.
  if (id.empty() || id.size() > 128 || id[0] == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// One server-sent-event frame. Compact dump keeps the task on a single data line, and the blank
// line ends the frame.
std::string EventText(const Task& t) { return fmt::format("event: task\ndata: {}\n\n", TaskToJson(t).dump()); }

// The names match the kind strings /dev/fault accepts, so /dev/tasks shows what was armed.
const char* KindName(FaultKind k) {
  switch (k) {
    case FaultKind::kDrop: return "drop";
    case FaultKind::kServerError: return "500";
    case FaultKind::kStall: return "stall";
  }
  return "";
}

}  // namespace

EventStream::~EventStream() {
  std::lock_guard lock(state_->mu_);
  // A device may have several streams under the same key. Only the entry pointing at this object
  // is removed, and it is found while holding mu_.
  auto [first, last] = state_->streams_.equal_range(deviceId_);
  for (auto it = first; it != last; ++it) {
    if (it->second == this) {
      state_->streams_.erase(it);
      break;
    }
  }
}

EventStream::Wake EventStream::Next(std::chrono::milliseconds idle, std::string* text) {
  std::unique_lock lock(state_->mu_);
  // Stop is checked before events, so once stopped, any event still queued is never delivered.
  state_->cv_.wait_for(lock, idle, [this] { return state_->stopped_ || !pending_.empty(); });
  if (state_->stopped_) return Wake::kStopped;
  if (pending_.empty()) return Wake::kIdle;
  *text = std::move(pending_.front());
  pending_.pop_front();
  return Wake::kEvent;
}

RelayState::RelayState(RelayLimits limits) : limits_(limits) {}

// The caller must hold mu_. Each of the 8 characters is RandomWord() % 31, and the loop redraws on
// a collision. Claimed and expired codes stay in codes_, so a code is never reissued.
std::string RelayState::NewPairCodeLocked() {
  for (;;) {
    std::string code;
    for (size_t i = 0; i < kCodeLength; ++i) code += kCodeAlphabet[RandomWord() % kCodeAlphabet.size()];
    if (!codes_.contains(code)) return code;
  }
}

Outcome<PairStartAnswer> RelayState::PairStart(const std::string& pub, const std::string& deviceName) {
  if (pub.empty()) return Refusal{400, "missing pub"};
  std::lock_guard lock(mu_);
  // A pending injected failure is spent before anything is created, so a refused start leaves no
  // receiver or code behind.
  if (failPairStarts_ > 0) {
    --failPairStarts_;
    return Refusal{503, "busy"};
  }
  PairStartAnswer a{"rcv-" + RandomHex(), NewPairCodeLocked(), limits_.pairCodeLife.count()};
  // Each start creates a new receiver, and earlier receivers and their codes stay.
  receivers_[a.deviceId] = Receiver{Party{a.deviceId, pub, deviceName}, std::nullopt};
  codes_[a.pairCode] = Code{a.deviceId, std::chrono::steady_clock::now() + limits_.pairCodeLife, false};
  return a;
}

Outcome<PairStatusAnswer> RelayState::PairStatus(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  auto it = receivers_.find(deviceId);
  if (it == receivers_.end()) return Refusal{404, "unknown device"};
  return PairStatusAnswer{it->second.peer.has_value(), it->second.peer};
}

Outcome<Party> RelayState::Claim(const std::string& pairCode, const Party& phone) {
  if (phone.deviceId.empty() || phone.pub.empty()) return Refusal{400, "missing deviceId or pub"};
  std::string code = pairCode;
  // Uppercasing lets "abcd2345" match the issued "ABCD2345".
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return Refusal{404, "unknown pair code"};
  // Checks run in the order unknown, claimed, expired, so a code that is both claimed and expired
  // gets 409.
  if (it->second.claimed) return Refusal{409, "already claimed"};
  if (std::chrono::steady_clock::now() > it->second.expires) return Refusal{410, "pair code expired"};
  it->second.claimed = true;
  // The receiver always exists, since PairStart creates it together with its code. A later claim
  // attempt replaces nothing, because the code is now marked claimed.
  auto& receiver = receivers_.at(it->second.deviceId);
  receiver.peer = phone;
  return receiver.self;
}

Outcome<Done> RelayState::CreateTask(const std::string& to, const Task& task) {
  if (to.empty()) return Refusal{400, "missing to"};
  if (!SafeTaskId(task.taskId)) return Refusal{400, "bad task id"};
  // Zero chunks passes. A task with no chunks is complete on creation and is announced below.
  if (task.chunks < 0 || task.chunks > limits_.maxChunks) return Refusal{400, "bad chunk count"};
  std::lock_guard lock(mu_);
  if (tasks_.contains(task.taskId)) return Refusal{409, "task exists"};
  auto& t = tasks_[task.taskId];
  // seq records creation order. Inbox and /dev/tasks sort by it, since the task map's own order is
  // by id at best.
  t.seq = ++taskSeq_;
  t.to = to;
  t.task = task;
  t.chunks.resize(static_cast<size_t>(task.chunks));
  if (t.complete()) AnnounceLocked(t);
  return Done{};
}

Outcome<UploadAnswer> RelayState::Upload(const std::string& taskId, int64_t index, std::string data) {
  // The shared buffer is built before taking mu_, so the move and allocation happen outside the
  // lock.
  auto shared = std::make_shared<const std::string>(std::move(data));
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) return Refusal{404, "unknown task"};
  auto& t = it->second;
  // A receipted task is refused before the index check, so every upload to it gets 410.
  if (t.receipted) return Refusal{410, "task receipted"};
  if (index < 0 || index >= t.task.chunks) return Refusal{400, "index out of range"};
  auto& slot = t.chunks[static_cast<size_t>(index)];
  bool was_complete = t.complete();
  // have counts distinct filled slots. For 3 chunks, uploads of 0, 1, 1 and 2 give have 1, 2, 2
  // and 3, and the announce fires only at the step that first reaches 3.
  if (!slot) ++t.have;
  slot = std::move(shared);
  // was_complete stops a re-upload into an already complete task from announcing it twice.
  if (t.complete() && !was_complete) AnnounceLocked(t);
  return UploadAnswer{t.have, t.complete()};
}

std::vector<Task> RelayState::Inbox(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  std::vector<const TaskEntry*> waiting;
  for (const auto& [id, t] : tasks_) {
    if (t.to == deviceId && t.complete() && !t.receipted) waiting.push_back(&t);
  }
  std::sort(waiting.begin(), waiting.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
  std::vector<Task> out;
  for (const auto* t : waiting) out.push_back(t->task);
  return out;
}

Outcome<ChunkServe> RelayState::Chunk(const std::string& taskId, int64_t index) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) return Refusal{404, "unknown task"};
  const auto& t = it->second;
  // A slot not yet uploaded, or cleared by Receipt, also gives 404.
  if (index < 0 || index >= t.task.chunks || !t.chunks[static_cast<size_t>(index)]) {
    return Refusal{404, "unknown chunk"};
  }
  ChunkServe serve{t.chunks[static_cast<size_t>(index)], std::nullopt};
  // The first armed fault that matches wins. If a task-wide fault was armed before one for index
  // 2, a download of chunk 2 takes the task-wide one.
  auto fault = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
    return f.taskId == taskId && (!f.index || *f.index == index);
  });
  if (fault != faults_.end()) {
    serve.fault = fault->kind;
    // Each download uses up one count, and the fault is removed when its count runs out.
    if (--fault->times <= 0) faults_.erase(fault);
  }
  return serve;
}

Outcome<Done> RelayState::Receipt(const std::string& taskId) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) return Refusal{404, "unknown task"};
  auto& t = it->second;
  // The entry stays, so its id remains taken, Inbox skips it and later uploads get 410. A repeated
  // receipt succeeds again.
  t.receipted = true;
  for (auto& c : t.chunks) c.reset();
  return Done{};
}

void RelayState::ReportLAN(const std::string& deviceId, std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  // Replaces the device's earlier list entirely.
  lan_[deviceId] = std::move(addresses);
}

std::vector<std::string> RelayState::LAN(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  auto it = lan_.find(deviceId);
  return it == lan_.end() ? std::vector<std::string>{} : it->second;
}

std::shared_ptr<EventStream> RelayState::Subscribe(const std::string& deviceId) {
  // Built outside the lock. Only the raw pointer is registered, and the returned owner's
  // destructor takes it out again.
  std::shared_ptr<EventStream> stream(new EventStream(this, deviceId));
  std::lock_guard lock(mu_);
  streams_.emplace(deviceId, stream.get());
  return stream;
}

int RelayState::AnnounceLocked(const TaskEntry& t) {
  auto text = EventText(t.task);
  int reached = 0;
  auto [first, last] = streams_.equal_range(t.to);
  // Each open stream gets its own copy of the text. When no stream is open the event is not kept,
  // and the task remains visible through Inbox.
  for (auto it = first; it != last; ++it, ++reached) it->second->pending_.push_back(text);
  // notify_all also wakes WaitForStop waiters, but their predicate sends them back to waiting.
  cv_.notify_all();
  return reached;
}

Outcome<Done> RelayState::ArmFault(const std::string& taskId, std::optional<int64_t> index, FaultKind kind,
                                   int times) {
  if (taskId.empty()) return Refusal{400, "missing taskId"};
  if (times < 1) return Refusal{400, "bad times"};
  std::lock_guard lock(mu_);
  // Re-arming the same task and index, with nullopt counting as one index, replaces the earlier
  // fault. The task does not have to exist yet.
  std::erase_if(faults_, [&](const Fault& f) { return f.taskId == taskId && f.index == index; });
  faults_.push_back(Fault{taskId, index, kind, times});
  return Done{};
}

Outcome<int> RelayState::Announce(const std::string& taskId) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) return Refusal{404, "unknown task"};
  if (!it->second.complete()) return Refusal{409, "task not complete"};
  return AnnounceLocked(it->second);
}

void RelayState::FailPairStarts(int times) {
  std::lock_guard lock(mu_);
  // A negative count is stored as 0.
  failPairStarts_ = std::max(times, 0);
}

void RelayState::Record(const std::string& method, const std::string& path, const std::string& body) {
  // Keep small bodies (every JSON body of the protocol); of a chunk, only its size.
  // A small binary chunk may be kept too: the listing replaces what is not UTF-8.
  constexpr size_t kKeptBody = 4096;
  std::lock_guard lock(mu_);
  requests_.push_back(
      Request{++requestSeq_, method, path, body.size() <= kKeptBody ? body : std::string(), body.size()});
  while (requests_.size() > limits_.requestLog) requests_.pop_front();
}

nlohmann::json RelayState::Requests(uint64_t since) const {
  std::lock_guard lock(mu_);
  auto out = nlohmann::json::array();
  for (const auto& r : requests_) {
    if (r.seq <= since) continue;
    out.push_back({{"seq", r.seq}, {"method", r.method}, {"path", r.path}, {"body", r.body}, {"bytes", r.bytes}});
  }
  return out;
}

nlohmann::json RelayState::Streams() const {
  std::lock_guard lock(mu_);
  auto out = nlohmann::json::object();
  // Counts the entries per device, so three streams for one receiver show as 3.
  for (const auto& [device, stream] : streams_) out[device] = out.value(device, 0) + 1;
  return out;
}

nlohmann::json RelayState::Tasks() const {
  std::lock_guard lock(mu_);
  std::vector<const TaskEntry*> all;
  for (const auto& [id, t] : tasks_) all.push_back(&t);
  // Sorted by creation order to match the order tasks were created.
  std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
  auto out = nlohmann::json::array();
  for (const auto* t : all) {
    auto armed = nlohmann::json::array();
    for (const auto& f : faults_) {
      if (f.taskId != t->task.taskId) continue;
      armed.push_back({{"index", f.index ? nlohmann::json(*f.index) : nlohmann::json()},
                       {"kind", KindName(f.kind)},
                       {"times", f.times}});
    }
    out.push_back({{"taskId", t->task.taskId},
                   {"to", t->to},
                   {"chunks", t->task.chunks},
                   {"have", t->have},
                   {"complete", t->complete()},
                   {"receipted", t->receipted},
                   {"faults", armed}});
  }
  return out;
}

void RelayState::Stop() {
  {
    std::lock_guard lock(mu_);
    // stopped_ is set under mu_ and never cleared, so every predicate waiter sees it once
    // notified.
    stopped_ = true;
  }
  cv_.notify_all();
}

bool RelayState::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void RelayState::WaitForStop() {
  std::unique_lock lock(mu_);
  // Blocks the caller for as long as the relay runs, however long that is.
  cv_.wait(lock, [this] { return stopped_; });
}

}  // namespace sv::devrelay
