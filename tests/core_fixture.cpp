/*
 * Builds the core test setup: a temporary folder holding the configuration and save folder, a
 * configuration store, a fake relay, and an App with a relay client pointed at that relay.
 * SealTask encrypts a payload into chunks with the phone's key, and ServeTask registers relay
 * handlers that serve those chunks and count each request under mu_. Tests call SealTask, then
 * ServeTask, then read ChunkFetches while the App fetches.
 */
#include "core_fixture.h"

#include <unistd.h>

#include <thread>

#include "base/encoding.h"
#include "config/keys.h"
#include "transfer/crypto.h"

namespace sv {

// Loop intervals are milliseconds so tests cycle quickly; the route probe and relay exchange
// limits stay at seconds.
Timings FastTimings() {
  Timings t;
  t.pairRetry = Millis(20);
  t.pairPoll = Millis(10);
  t.pairPolls = 5;
  t.unpairedCheck = Millis(10);
  t.inboxPoll = Millis(50);
  t.backoffStart = Millis(5);
  t.backoffDoubleBelow = Millis(20);
  t.onceExitDelay = Millis(1);
  t.routeProbe = Seconds(2);
  t.relayExchange = Seconds(10);
  return t;
}

// The predicate is checked again every 5 ms; it returns false once the limit has passed with the
// predicate still false.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

CoreFixture::CoreFixture(bool paired, Timings timings) {
  char tmpl[] = "/tmp/sv-core-XXXXXX";
  dir = mkdtemp(tmpl);
  saveDir = (dir / "saved").string();
  Config cfg;
  cfg.relay = relay.Base();
  cfg.saveDir = saveDir;
  // Fresh key pairs for the receiver and the phone on every fixture.
  cfg.identity = *NewIdentity();
  phone = *NewIdentity();
  // When paired, the stored peer's key is the phone's public key, matching the private key
  // SealTask seals with.
  if (paired) {
    cfg.deviceId = "rcv-1";
    cfg.peer = Peer{"phone-1", phone.pub, "Test Phone", {}};
  }
  store = std::make_unique<ConfigStore>((dir / "config.json").string(), cfg);
  // The health route answers 204 before the App and its relay client are created.
  relay.Handle("GET", "/v1/health", FakeRelay::Status(204));
  app = std::make_unique<App>(*store, routes, desktop, ui, timings);
  app->setRelay(NewRelay(relay.Base(), routes, timings.relayExchange));
}

CoreFixture::~CoreFixture() {
  // The App is stopped and destroyed before the folder is removed, so none of its loops can still
  // write into the folder.
  app->Stop();
  app.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

SealedTask CoreFixture::SealTask(const std::string& taskId, const std::string& name, const std::string& plain,
                                 size_t chunkSize) const {
  SealedTask t;
  t.plain = plain;
  t.task.taskId = taskId;
  t.task.name = name;
  t.task.from = "phone-1";
  t.task.bytes = static_cast<int64_t>(plain.size());
  // A fixed nonce text makes the task key depend only on the keys and the task id.
  t.task.nonce = Base64Encode(AsBytes("0123456789abcdef"));
  t.task.sha256 = SHA256Hex(AsBytes(plain));
  auto key = TaskKey(phone.priv, store->Get()->identity.pub, t.task.nonce, taskId);
  // For example, 2500 bytes with chunkSize 1024 give offsets 0, 1024 and 2048, so 3 chunks with
  // 452 bytes in the last; an empty payload gives no chunks.
  for (size_t off = 0; off < plain.size(); off += chunkSize) {
    std::array<uint8_t, 12> nonce{};
    // The chunk nonce holds the chunk index in its first byte, with the other bytes left zero.
    nonce[0] = static_cast<uint8_t>(t.chunks.size());
    auto sealed = SealChunk(*key, taskId, static_cast<int64_t>(t.chunks.size()), nonce,
                            AsBytes(std::string_view(plain).substr(off, chunkSize)));
    t.chunks.emplace_back(AsText(*sealed));
  }
  // The count is set from the chunks actually sealed.
  t.task.chunks = static_cast<int64_t>(t.chunks.size());
  return t;
}

void CoreFixture::ServeTask(const SealedTask& t, int failChunkOnce) {
  for (size_t i = 0; i < t.chunks.size(); ++i) {
    // The flag is shared by every copy of the handler, and exchange(true) lets only the first
    // request for that index see false, so only one request fails.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    relay.Handle("GET", "/v1/task/" + t.task.taskId + "/chunk/" + std::to_string(i),
                 [this, body = t.chunks[i], id = t.task.taskId, fail = int(i) == failChunkOnce, failed](
                     const httplib::Request&, httplib::Response& res) {
                   {
                     std::lock_guard lock(mu_);
                     // Every request is counted, the failed one included, so a retry raises the
                     // count.
                     ++fetches_[id];
                   }
                   if (fail && !failed->exchange(true)) {
                     res.status = 500;
                     return;
                   }
                   res.set_content(body, "application/octet-stream");
                 });
  }
  relay.Handle("POST", "/v1/task/" + t.task.taskId + "/receipt", FakeRelay::Status(200));
}

// A task with no chunk requests yet gives 0.
int CoreFixture::ChunkFetches(const std::string& taskId) const {
  std::lock_guard lock(mu_);
  auto it = fetches_.find(taskId);
  return it == fetches_.end() ? 0 : it->second;
}

}  // namespace sv
