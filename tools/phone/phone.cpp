/*
 * Carries out the phone's side of pairing and sending, with one HTTP Client per call. Pair stores
 * the receiver and relay in the shared PhoneState and saves it; every later operation reads that
 * receiver back through Receiver() and fails when none is paired. Both send paths examine the
 * file, build a Plan with a task id and a random nonce, derive the task key from the phone's
 * private key, the receiver's public key, the nonce and the id, and upload chunks sealed one at a
 * time by ChunkSource. The LAN path also puts a proof from the LAN verify key on each request and
 * records unfinished tasks in the state, so a later run can resume them.
 */
#include "phone/phone.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/task.h"
#include "client.h"
#include "config/keys.h"
#include "phone/sealer.h"
#include "transfer/crypto.h"

namespace sv::phone {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kJson = "application/json";

// Parses without exceptions: malformed text comes back discarded, and that or any non-object
// answer becomes an error that names what.
Result<json> ParseObject(const std::string& body, std::string_view what) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::format("{}: answer is not a JSON object", what);
  return j;
}

// A missing key and a non-string value both yield an empty string, which callers treat as absent.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The base64 of LANProof over the message, sent in the X-SV-Proof header.
std::string ProofHeader(const Key32& verifyKey, const std::string& message) {
  auto proof = LANProof(verifyKey, AsBytes(message));
  return Base64Encode(proof);
}

// Gives one spelling for a file reached through different relative paths, so it matches its
// pending entry; on any filesystem error the path is returned as given.
std::string AbsolutePath(const std::string& file) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec);
  return ec ? file : p.string();
}

std::string BaseName(const std::string& file) { return std::filesystem::path(file).filename().string(); }

// What the phone needs to seal a file's chunks.
struct Plan {
  Task task;
  int64_t chunkSize = 0;
};

// An empty taskId gets a fresh one. The nonce is always a fresh random 16-byte salt in base64,
// which resuming callers overwrite. The chunk count is a ceiling: a 2621440-byte file in
// 1048576-byte chunks gives 3.
Result<Plan> NewPlan(const std::string& file, const FileFacts& facts, const SendOptions& options,
                     const std::string& from, std::string taskId) {
  if (taskId.empty()) {
    auto id = NewTaskId();
    if (!id) return id.error();
    taskId = std::move(*id);
  }
  auto salt = RandomBytes(16);
  if (!salt) return salt.error();
  Plan plan;
  plan.chunkSize = options.chunkSize;
  plan.task = Task{std::move(taskId),
                   ChunkCount(facts.size, options.chunkSize),
                   facts.size,
                   Base64Encode(*salt),
                   facts.sha256,
                   from,
                   options.name.empty() ? BaseName(file) : options.name};
  return plan;
}

}  // namespace

// 8 random bytes give 16 lower-case hex digits, so an id is 18 characters with the prefix.
Result<std::string> NewTaskId() {
  auto raw = RandomBytes(8);
  if (!raw) return raw.error();
  return "t-" + HexLower(*raw);
}

// The unsigned char cast keeps std::isalnum defined for bytes above 127; such bytes and any other
// punctuation fail.
bool ValidTaskId(std::string_view id) {
  if (id.empty() || id.size() > 128 || id[0] == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

Result<void> Phone::Save() { return SavePhoneState(state_, statePath_); }

// The pointer aims into state_, so it stays valid only until the receiver is replaced, as Pair
// does.
Result<const PairedReceiver*> Phone::Receiver() const {
  if (!state_.receiver) return Error("not paired: run \"pair CODE -relay URL\" first");
  return &*state_.receiver;
}

Result<std::string> Phone::Pair(const devtools::HttpBase& relay, const std::string& code, const std::string& name) {
  Client http(relay.at, relay.prefix);
  ordered_json body{{"deviceId", state_.deviceId}, {"deviceName", name}, {"pairCode", code}, {"pub", state_.identity.pub}};
  auto answer = http.Expect(200, "POST", "/v1/pair/claim", {}, body.dump(), kJson);
  if (!answer) return answer.error();
  auto j = ParseObject(*answer, "pair claim");
  if (!j) return j.error();
  PairedReceiver receiver{Str(*j, "receiverDeviceId"), Str(*j, "receiverPub"), Str(*j, "receiverName")};
  // Only the device id is required here; the name may be empty.
  if (receiver.deviceId.empty()) return Error("pair claim: no receiverDeviceId in the answer");
  // A key that doesn't parse would only fail later, at the first send.
  if (auto key = parsePub(receiver.pub); !key) return Error::wrap("pair claim: receiverPub", key.error());
  state_.receiver = std::move(receiver);
  // Remembered so that later commands given without -relay reach the same relay.
  state_.relay = relay.Display();
  state_.pending.clear();  // they belong to the previous receiver
  if (auto saved = Save(); !saved) return saved.error();
  return state_.receiver->deviceId;
}

Result<std::string> Phone::SendViaRelay(const devtools::HttpBase& relay, const std::string& file,
                                        const SendOptions& options) {
  auto receiver = Receiver();
  if (!receiver) return receiver.error();
  auto facts = ExamineFile(file);
  if (!facts) return facts.error();
  // The relay path always makes a new task and stores nothing locally, so an interrupted relay
  // send starts anew the next time.
  auto plan = NewPlan(file, *facts, options, state_.deviceId, "");
  if (!plan) return plan.error();
  const Task& task = plan->task;
  auto key = TaskKey(state_.identity.priv, (*receiver)->pub, task.nonce, task.taskId);
  if (!key) return Error::wrap("derive key", key.error());
  auto source = ChunkSource::Open(file, facts->size, plan->chunkSize);
  if (!source) return source.error();

  Client http(relay.at, relay.prefix);
  ordered_json body{{"task", TaskToJson(task)}, {"to", (*receiver)->deviceId}};
  if (auto r = http.Expect(201, "POST", "/v1/task", {}, body.dump(), kJson); !r) return r.error();
  // Chunks go up in index order, each read and sealed just before its PUT.
  for (int64_t i = 0; i < task.chunks; ++i) {
    auto sealed = source->Sealed(*key, task.taskId, i);
    if (!sealed) return Error::wrap(fmt::format("seal chunk {}", i), sealed.error());
    auto path = fmt::format("/v1/task/{}/upload/{}", task.taskId, i);
    if (auto r = http.Expect(200, "PUT", path, {}, AsText(*sealed)); !r) return r.error();
  }
  return task.taskId;
}

Result<void> Phone::Hello(const devtools::HostPort& lan) {
  auto receiver = Receiver();
  if (!receiver) return receiver.error();
  auto nonce = RandomBytes(32);
  if (!nonce) return nonce.error();
  Client http(lan, "");
  // Base64 may contain '+', '/' and '=', so it is percent-encoded for the query string.
  auto answer = http.Expect(200, "GET", "/v1/hello?n=" + PercentEncode(Base64Encode(*nonce)), {});
  if (!answer) return answer.error();
  auto j = ParseObject(*answer, "hello");
  if (!j) return j.error();
  auto verifyKey = LANVerifyKey(state_.identity.priv, (*receiver)->pub);
  if (!verifyKey) return Error::wrap("verify key", verifyKey.error());
  auto want = LANProof(*verifyKey, *nonce);
  auto got = Base64Decode(Str(*j, "proof"));
  // The length is compared first because CRYPTO_memcmp reads want.size() bytes from both buffers;
  // an undecodable proof fails too.
  if (!got || got->size() != want.size() || CRYPTO_memcmp(got->data(), want.data(), want.size()) != 0) {
    return Error("receiver proof mismatch");
  }
  if (Str(*j, "deviceId") != (*receiver)->deviceId) return Error("wrong receiver");
  return Ok();
}

Result<LanSent> Phone::SendViaLAN(const devtools::HostPort& lan, const std::string& file, const LanOptions& options,
                                  int64_t& budget) {
  auto receiver = Receiver();
  if (!receiver) return receiver.error();
  auto facts = ExamineFile(file);
  if (!facts) return facts.error();
  const auto absolute = AbsolutePath(file);

  // Resume the pending task of this file (or of the given id) with its id, nonce and
  // chunk size: the receiver keeps a task as it was first registered.
  auto pending = std::find_if(state_.pending.rbegin(), state_.pending.rend(), [&](const PendingLAN& p) {
    return options.taskId.empty() ? p.file == absolute && p.sha256 == facts->sha256 : p.taskId == options.taskId;
  });
  Plan plan;
  if (pending != state_.pending.rend()) {
    SendOptions resumed = options.send;
    // The stored chunk size replaces -chunk-size, so the chunk boundaries match those of the
    // registered task.
    resumed.chunkSize = pending->chunkSize;
    auto p = NewPlan(file, *facts, resumed, state_.deviceId, pending->taskId);
    if (!p) return p.error();
    plan = std::move(*p);
    // NewPlan drew a fresh salt; the stored nonce replaces it, so TaskKey derives the same key as
    // in the earlier run.
    plan.task.nonce = pending->nonce;
  } else {
    auto p = NewPlan(file, *facts, options.send, state_.deviceId, options.taskId);
    if (!p) return p.error();
    plan = std::move(*p);
  }
  const Task& task = plan.task;
  // Drops every older entry for this path or this id before adding the current one, so each file
  // and each id appears at most once.
  std::erase_if(state_.pending,
                [&](const PendingLAN& p) { return p.file == absolute || p.taskId == task.taskId; });
  state_.pending.push_back(PendingLAN{task.taskId, task.nonce, absolute, facts->sha256, plan.chunkSize});
  // Saved before any network call, so a run that dies during registration or upload still leaves
  // the task resumable.
  if (auto saved = Save(); !saved) return saved.error();

  auto verifyKey = LANVerifyKey(state_.identity.priv, (*receiver)->pub);
  if (!verifyKey) return Error::wrap("verify key", verifyKey.error());
  auto key = TaskKey(state_.identity.priv, (*receiver)->pub, task.nonce, task.taskId);
  if (!key) return Error::wrap("derive key", key.error());
  auto source = ChunkSource::Open(file, facts->size, plan.chunkSize);
  if (!source) return source.error();

  Client http(lan, "");
  // The registration proof covers kRegisterProofPrefix followed by the task id.
  auto registered = http.Expect(200, "POST", "/v1/task",
                                {{"X-SV-Proof", ProofHeader(*verifyKey, std::string(kRegisterProofPrefix) + task.taskId)}},
                                TaskToJson(task).dump(), kJson);
  if (!registered) return registered.error();
  auto j = ParseObject(*registered, "register");
  if (!j) return j.error();
  // Chunk indexes the receiver already holds; a missing or non-array "have" leaves the set empty
  // so every chunk is sent, and non-integer entries are ignored.
  std::set<int64_t> have;
  if (auto it = j->find("have"); it != j->end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_number_integer()) have.insert(v.get<int64_t>());
    }
  }

  LanSent sent{task.taskId};
  for (int64_t i = 0; i < task.chunks; ++i) {
    if (have.contains(i)) continue;
    // A budget of -1 never reaches 0, since it is decremented only while positive. Example: budget
    // 2, five chunks, have {0}: chunks 1 and 2 are sent, then chunk 3 meets budget 0 and the send
    // stops with uploaded 2 and the task still pending.
    if (budget == 0) {
      sent.stopped = true;
      return sent;
    }
    auto sealed = source->Sealed(*key, task.taskId, i);
    if (!sealed) return Error::wrap(fmt::format("seal chunk {}", i), sealed.error());
    // Each chunk proof binds the task id and the index: the chunk prefix, the id, ':' and the
    // index.
    auto proof = ProofHeader(*verifyKey, fmt::format("{}{}:{}", kChunkProofPrefix, task.taskId, i));
    auto path = fmt::format("/v1/task/{}/chunk/{}", task.taskId, i);
    if (auto r = http.Expect(200, "PUT", path, {{"X-SV-Proof", proof}}, AsText(*sealed)); !r) return r.error();
    ++sent.uploaded;
    if (budget > 0) --budget;
  }
  // Reached only when every chunk is held or uploaded; a budget that hits 0 on the last upload
  // still completes, since it is checked only before an upload.
  std::erase_if(state_.pending, [&](const PendingLAN& p) { return p.taskId == task.taskId; });
  if (auto saved = Save(); !saved) return saved.error();
  return sent;
}

Result<std::vector<std::string>> Phone::LanAddresses(const devtools::HttpBase& relay) {
  auto receiver = Receiver();
  if (!receiver) return receiver.error();
  Client http(relay.at, relay.prefix);
  auto answer = http.Expect(200, "GET", "/v1/device/lan?deviceId=" + PercentEncode((*receiver)->deviceId), {});
  if (!answer) return answer.error();
  auto j = ParseObject(*answer, "lan addresses");
  if (!j) return j.error();
  std::vector<std::string> out;
  // Non-string entries are skipped, and a missing list gives an empty result rather than an error.
  if (auto it = j->find("addresses"); it != j->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) out.push_back(a.get<std::string>());
    }
  }
  return out;
}

}  // namespace sv::phone
