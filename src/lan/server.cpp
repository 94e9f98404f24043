/*
 * Runs the HTTP listener the phone uses on the local network: a hello that proves the pairing key,
 * task registration, and chunk uploads stored as sent in a spool folder per task. registerTask
 * creates a LanTask in jobs_ under mu_. chunk writes each piece to that task's folder, and when
 * the count reaches the task's chunk total, startFinish runs finish on its own thread; finish
 * decrypts, checks the SHA-256 and lands the file, or calls drop. Serve, Stop and
 * WaitUntilListening coordinate through lifeMu_ and lifeCv_, and a sweeper thread removes tasks
 * older than lanTaskMaxAge. Refusals carry a one-line plain-text body.
 */
#include "lan/server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/listen.h"
#include "base/log.h"
#include "lan/chunk_path.h"
#include "lan/spool.h"
#include "transfer/naming.h"

namespace sv {
namespace {

constexpr size_t kRegisterBodyLimit = 8192;
constexpr size_t kChunkBodyLimit = 2 * 1024 * 1024;
// Past a body's limit, up to this many more bytes are read and thrown away so the
// connection stays usable; a body longer still is left unread and the connection closed.
constexpr size_t kDrainLimit = 256 * 1024;
// When this many tasks are open at once, a new registration is answered with 429.
constexpr size_t kMaxTasks = 8;
// A task may have between 1 and this many chunks, so one task holds at most 4096 × 2 MiB = 8 GiB.
constexpr int64_t kMaxChunks = 4096;
// The nonce bounds apply to its length in bytes after base64 decoding.
constexpr size_t kNonceMin = 16;
constexpr size_t kNonceMax = 64;
constexpr size_t kWorkers = 16;

constexpr const char* kPlain = "text/plain; charset=utf-8";

void Fail(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(fmt::format("{}\n", text), kPlain);
}

std::string JsonLine(const nlohmann::ordered_json& j) {
  // The dump is compact and on one line; invalid UTF-8 in a string is replaced instead of making
  // dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool HasBody(const httplib::Request& req) {
  // A missing or zero Content-Length counts as no body unless a Transfer-Encoding header is
  // present.
  return req.has_header("Transfer-Encoding") || req.get_header_value<uint64_t>("Content-Length") > 0;
}

// A handler that answers without reading a body closes the connection, so that the
// unread bytes are never taken for the next request.
void CloseIfUnread(const httplib::Request& req, httplib::Response& res) {
  if (HasBody(req)) res.set_header("Connection", "close");
}

// The body's first `limit` bytes; the rest is dropped. A request without a length or a
// chunked encoding has no body (rather than one that runs to the end of the connection).
Result<std::string> ReadLimited(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader, size_t limit) {
  std::string body;
  if (!HasBody(req)) return body;
  size_t dropped = 0;
  bool gaveUp = false;
  // Each block keeps what still fits under limit and counts the rest as dropped; returning false
  // stops the library from reading. For example, with limit 8192, reading goes on until more than
  // 262144 bytes past the first 8192 have been dropped.
  bool ok = reader([&](const char* data, size_t n) {
    size_t keep = std::min(n, limit - body.size());
    body.append(data, keep);
    dropped += n - keep;
    if (dropped > kDrainLimit) {
      gaveUp = true;
      return false;
    }
    return true;
  });
  // The kept prefix is still returned, but the connection is marked to close because the rest of
  // the body is left unread.
  if (gaveUp) {
    res.set_header("Connection", "close");
    return body;
  }
  if (!ok) return Error("read failed");
  return body;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 413: return "payload too large";
    case 414: return "uri too long";
    case 415: return "unsupported media type";
    case 416: return "range not satisfiable";
    case 500: return "internal server error";
    default: return "error";
  }
}

using Handler = std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader*)>;

}  // namespace

// Delegates with kLanHost and an empty spool root; registerTask falls back to TempRoot when the
// root is empty.
LANServer::LANServer(LanDeps deps, int port, SteadyClock clock)
    : LANServer(deps, LanOptions{kLanHost, port, std::move(clock), ""}) {}

LANServer::LANServer(LanDeps deps, LanOptions options)
    : deps_(deps), options_(std::move(options)), srv_(std::make_unique<httplib::Server>()) {
  // Routes are set up in the constructor, so Serve only has to bind and accept.
  route();
}

LANServer::~LANServer() { Stop(); }

void LANServer::route() {
  auto& srv = *srv_;
  // Every method of a route goes to its handler. Methods that carry a body use content
  // readers, so no body is ever buffered whole before a handler has looked at it.
  auto add = [&srv](const std::string& pattern, Handler h) {
    // Get and Options routes have no content reader, so their handlers receive a null body.
    auto plain = [h](const httplib::Request& req, httplib::Response& res) { h(req, res, nullptr); };
    auto withBody = [h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
      h(req, res, &body);
    };
    srv.Get(pattern, plain);
    srv.Options(pattern, plain);
    srv.Post(pattern, withBody);
    srv.Put(pattern, withBody);
    srv.Patch(pattern, withBody);
    srv.Delete(pattern, withBody);
  };
  // Patterns are tried in the order added, so "/v1/task" and "/v1/task/.*" must come before the
  // ".*" catch-all.
  add("/v1/hello", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
    hello(req, res);
    CloseIfUnread(req, res);
  });
  add("/v1/task", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body) {
    registerTask(req, res, body);
  });
  add("/v1/task/.*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body) {
    chunk(req, res, body);
  });
  add(".*", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
    Fail(res, 404, "not found");
    CloseIfUnread(req, res);
  });

  // Methods the router has no table for (TRACE, CONNECT, ...) still reach the handlers.
  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The methods in this set go on to the router; only the others are answered here.
    static const std::set<std::string> routed{"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE"};
    if (routed.count(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.path == "/v1/hello") {
      hello(req, res);
    } else if (req.path == "/v1/task") {
      // Any other method on /v1/task gets 403 and on a chunk path gets 405, matching what
      // registerTask and chunk answer for a wrong method.
      Fail(res, 403, "no");
    } else if (req.path.starts_with("/v1/task/")) {
      Fail(res, 405, "no");
    } else {
      Fail(res, 404, "not found");
    }
    CloseIfUnread(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Answers the library makes itself (malformed requests) get a plain-text body too.
  srv.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // Only an answer the library left without a body is filled in; one that already has content is
    // left as it is.
    if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
    Fail(res, res.status, StatusText(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));

  // Every connection is served from a pool of kWorkers threads.
  srv.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  srv.set_socket_options(ReuseAddressOnly);
  // The library's read limit applies to every read, not to the header as a whole; it
  // bounds how long a silent client can hold a worker.
  srv.set_read_timeout(deps_.timings.lanReadHeader);
  // An idle connection between requests is given as long, in whole seconds.
  auto idle = std::chrono::duration_cast<std::chrono::seconds>(deps_.timings.lanReadHeader).count();
  // A lanReadHeader under one second casts to 0 seconds, so the idle timeout is held to at least
  // 1.
  srv.set_keep_alive_timeout(std::max<time_t>(1, idle));
}

void LANServer::Serve() {
  {
    std::lock_guard lock(lifeMu_);
    // A second Serve, or one after Stop, returns at once; the sweeper thread is started only once.
    if (stopped_ || serving_) return;
    serving_ = true;
    if (!sweeper_.joinable()) sweeper_ = std::thread([this] { sweep(); });
  }

  int port = options_.port;
  bool bound = false;
  // errno is cleared so that a nonzero value after the bind comes from the bind itself.
  errno = 0;
  if (port == 0) {
    // With port 0 the library picks a free port and returns it, or a value of 0 or below on
    // failure.
    port = srv_->bind_to_any_port(options_.host);
    bound = port > 0;
  } else {
    bound = srv_->bind_to_port(options_.host, port);
  }
  int err = errno;
  {
    std::lock_guard lock(lifeMu_);
    // Wakes WaitUntilListening with the result of the bind.
    listen_ = bound ? Listen::listening : Listen::failed;
    if (bound) boundPort_ = port;
    lifeCv_.notify_all();
  }

  if (!bound) {
    // The log names the configured port, which is 0 when any port was asked for.
    Log("lan listener: listen tcp {}:{}: {}", options_.host, options_.port,
        err != 0 ? std::strerror(err) : "cannot bind");
  } else {
    errno = 0;
    bool clean = srv_->listen_after_bind();
    err = errno;
    bool stopping;
    {
      std::lock_guard lock(lifeMu_);
      stopping = stopped_;
    }
    // An accept loop that ends because Stop was called is expected and is not logged.
    if (!clean && !stopping) Log("lan listener: accept: {}", err != 0 ? std::strerror(err) : "failed");
  }

  std::lock_guard lock(lifeMu_);
  // Clearing serving_ and notifying ends Stop's retry loop.
  serving_ = false;
  lifeCv_.notify_all();
}

void LANServer::Stop() {
  std::unique_lock lock(lifeMu_);
  // Once stopped_ is set, a later Serve returns at once and startFinish starts no new thread.
  stopped_ = true;
  lifeCv_.notify_all();
  sweepWaiter_.Stop();
  // The library only stops a listener that has begun its accept loop, so a stop that
  // lands between the bind and that moment is repeated until Serve has returned.
  while (serving_) {
    lock.unlock();
    srv_->stop();
    lock.lock();
    // Each round waits at most 20 ms before repeating stop.
    lifeCv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !serving_; });
  }
  // The sweeper and finisher threads are taken out under the lock and joined after unlocking, so
  // nothing that needs lifeMu_ waits behind these joins.
  std::thread sweeper = std::move(sweeper_);
  std::list<Finisher> finishers;
  finishers.splice(finishers.end(), finishers_);
  lock.unlock();

  if (sweeper.joinable()) sweeper.join();
  for (auto& f : finishers) f.thread.join();
}

// Returns false when the bind failed or when Stop came before the bind finished.
bool LANServer::WaitUntilListening() {
  std::unique_lock lock(lifeMu_);
  lifeCv_.wait(lock, [this] { return listen_ != Listen::pending || stopped_; });
  return listen_ == Listen::listening;
}

int LANServer::port() const {
  std::lock_guard lock(lifeMu_);
  return boundPort_;
}

Result<Key32> LANServer::proofFor(std::string_view message) const {
  auto cfg = deps_.cfg.Get();
  if (!cfg->peer) return Error("not paired");
  // The verify key is derived anew from this side's private key and the peer's public key on every
  // call.
  auto key = LANVerifyKey(cfg->identity.priv, cfg->peer->pub);
  if (!key) return key.error();
  return LANProof(*key, AsBytes(message));
}

bool LANServer::checkProof(std::string_view headerValue, std::string_view message) const {
  auto expected = proofFor(message);
  if (!expected) return false;
  auto got = Base64Decode(headerValue);
  if (!got || got->size() != expected->size()) return false;
  // The lengths are checked first; CRYPTO_memcmp then compares in time that does not depend on
  // where the bytes differ.
  return CRYPTO_memcmp(got->data(), expected->data(), expected->size()) == 0;
}

bool LANServer::checkProof(const httplib::Request& req, std::string_view message) const {
  return checkProof(req.get_header_value("X-SV-Proof"), message);
}

void LANServer::hello(const httplib::Request& req, httplib::Response& res) const {
  auto cfg = deps_.cfg.Get();
  if (!cfg->Paired()) return Fail(res, 403, "not paired");
  auto nonce = Base64Decode(req.get_param_value("n"));
  // The nonce comes from the query parameter "n" and must decode to between 16 and 64 bytes.
  if (!nonce || nonce->size() < kNonceMin || nonce->size() > kNonceMax) return Fail(res, 400, "bad nonce");
  auto key = LANVerifyKey(cfg->identity.priv, cfg->peer->pub);
  if (!key) return Fail(res, 500, "key error");
  Key32 proof = LANProof(*key, *nonce);
  nlohmann::ordered_json answer;
  // The answer is one JSON line: {"proof":"<base64>","deviceId":"<id>"}.
  answer["proof"] = Base64Encode(proof);
  answer["deviceId"] = cfg->deviceId;
  res.set_content(JsonLine(answer), "application/json");
}

void LANServer::registerTask(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* body) {
  auto cfg = deps_.cfg.Get();
  // Only a POST with a body reader, while paired, may register a task.
  if (req.method != "POST" || !cfg->Paired() || body == nullptr) {
    Fail(res, 403, "no");
    return CloseIfUnread(req, res);
  }
  auto text = ReadLimited(req, res, *body, kRegisterBodyLimit);
  // A read failure is turned into a task error, so it is answered as "bad task".
  auto task = text ? ParseTask(*text) : Result<Task>(text.error());
  if (!task || task->taskId.empty()) return Fail(res, 400, "bad task");
  const std::string& id = task->taskId;
  // The sender must name the paired peer and prove kRegisterProofPrefix followed by the task id.
  if (task->from != cfg->peer->deviceId || !checkProof(req, fmt::format("{}{}", kRegisterProofPrefix, id))) {
    return Fail(res, 403, "unknown sender");
  }
  if (task->chunks < 1 || task->chunks > kMaxChunks) return Fail(res, 400, "bad chunk count");

  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  // Registering a known id again creates nothing; it returns the indexes already held, so the
  // sender can resume.
  if (it == jobs_.end()) {
    if (jobs_.size() >= kMaxTasks) return Fail(res, 429, "too many tasks");
    auto dir = MakeSpoolDir(options_.spoolRoot.empty() ? TempRoot() : options_.spoolRoot);
    if (!dir) return Fail(res, 500, "spool failed");
    // started is taken from the clock here; sweepOnce measures a task's age from this moment.
    auto job = std::make_shared<LanTask>(LanTask{*task, *dir, {}, options_.clock()});
    it = jobs_.emplace(id, std::move(job)).first;
  }
  nlohmann::ordered_json answer;
  answer["taskId"] = id;
  answer["have"] = nlohmann::ordered_json::array();
  for (int64_t i : it->second->have) answer["have"].push_back(i);
  res.set_content(JsonLine(answer), "application/json");
}

void LANServer::chunk(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body) {
  // Only PUT with a body reader is accepted on a chunk path.
  if (req.method != "PUT" || body == nullptr) {
    Fail(res, 405, "no");
    return CloseIfUnread(req, res);
  }
  auto target = ParseChunkPath(req.path);
  if (!target) {
    Fail(res, 400, target.error().message());
    return CloseIfUnread(req, res);
  }
  const std::string& id = target->taskId;
  const int64_t index = target->index;
  // The proof covers kChunkProofPrefix followed by "<id>:<index>"; for id "ab" and index 3 the
  // suffix is "ab:3".
  if (!checkProof(req, fmt::format("{}{}:{}", kChunkProofPrefix, id, index))) {
    Fail(res, 403, "unknown sender");
    return CloseIfUnread(req, res);
  }
  // The proof is checked before any body is read, and a refused request closes the connection
  // instead of reading the body.
  auto data = ReadLimited(req, res, *body, kChunkBodyLimit);
  if (!data) return Fail(res, 400, "read failed");

  std::shared_ptr<LanTask> job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return Fail(res, 404, "unknown task");
    // The index range can be checked only now, against the chunk count the task registered with.
    if (index < 0 || index >= it->second->meta.chunks) return Fail(res, 400, "index out of range");
    job = it->second;
  }
  // The write happens outside mu_, and the shared_ptr keeps the task's data alive even if the
  // sweeper or drop erases it meanwhile.
  if (!WriteChunkFile(job->dir, index, AsBytes(*data))) return Fail(res, 500, "write failed");

  size_t have;
  {
    std::lock_guard lock(mu_);
    job->have.insert(index);
    have = job->have.size();
  }
  nlohmann::ordered_json answer;
  answer["ok"] = true;
  answer["have"] = have;
  std::string text = JsonLine(answer);
  // Two uploads that finish at about the same time may both see the count complete; finish goes on
  // only when deps_.claims.claim accepts the task id.
  bool complete = static_cast<int64_t>(have) == job->meta.chunks;
  // The library calls the releaser when the response is done with, after its answer has
  // been written; so finish starts only once the phone has its answer.
  res.set_content_provider(
      text.size(), "application/json",
      [text](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(text.data() + offset, length);
      },
      [this, complete, id](bool) {
        // The releaser runs after the answer has been written, so the phone gets its reply before
        // finish begins.
        if (complete) startFinish(id);
      });
}

void LANServer::startFinish(const std::string& taskId) {
  std::lock_guard lock(lifeMu_);
  if (stopped_) return;
  // Threads that have finished are joined and pruned here, so the list does not grow with every
  // task.
  finishers_.remove_if([](Finisher& f) {
    if (!f.done) return false;
    f.thread.join();
    return true;
  });
  Finisher& f = finishers_.emplace_back();
  // The thread keeps a reference to its own Finisher; std::list never moves its nodes, so the
  // reference stays valid until the node is removed.
  f.thread = std::thread([this, &f, taskId] {
    finish(taskId);
    f.done = true;
  });
}

void LANServer::finish(const std::string& taskId) {
  std::shared_ptr<LanTask> job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(taskId);
    if (it == jobs_.end()) return;
    job = it->second;
  }
  if (!deps_.claims.claim(taskId)) return;

  const Task& meta = job->meta;
  auto cfg = deps_.cfg.Get();
  // When no peer is set, an empty public key is passed, and any error from TaskKey drops the task.
  auto key = TaskKey(cfg->identity.priv, cfg->peer ? cfg->peer->pub : "", meta.nonce, taskId);
  if (!key) return drop(taskId, key.error());

  // The file stays in its chunks, as the relay path keeps it: no joined second copy.
  std::vector<Bytes> pieces;
  pieces.reserve(size_t(meta.chunks));
  Sha256 sha;
  for (int64_t i = 0; i < meta.chunks; ++i) {
    auto sealed = ReadChunkFile(job->dir, i);
    if (!sealed) return drop(taskId, Error::wrap(fmt::format("read chunk {}", i), sealed.error()));
    auto plain = OpenChunk(*key, taskId, i, *sealed);
    if (!plain) return drop(taskId, Error::wrap(fmt::format("decrypt chunk {}", i), plain.error()));
    sha.Update(*plain);
    pieces.push_back(std::move(*plain));
  }
  auto digest = sha.HexDigest();
  if (!digest) return drop(taskId, digest.error());
  // The hex digest of the decrypted data, in chunk order, must equal the sha256 text from
  // registration.
  if (*digest != meta.sha256) return drop(taskId, Error("checksum mismatch"));

  auto path = LandFile(cfg->saveDir, meta.name, std::span<const Bytes>(pieces));
  if (!path) return drop(taskId, path.error());

  {
    std::lock_guard lock(mu_);
    // The task is erased before the spool folder is removed and before anyone is notified.
    jobs_.erase(taskId);
  }
  RemoveSpoolDir(job->dir);
  Log("landed via lan: {}", *path);
  deps_.board.SetLanded(*path);
  deps_.desktop.notify("File received", *path);
}

void LANServer::drop(const std::string& taskId, const Error& err) {
  Log("lan task {} failed: {}", taskId, err.message());
  // Releasing the claim lets a later finish for the same id claim it again.
  deps_.claims.release(taskId);
  std::lock_guard lock(mu_);
  auto it = jobs_.find(taskId);
  if (it == jobs_.end()) return;
  RemoveSpoolDir(it->second->dir);
  jobs_.erase(it);
}

// Sleep returns false after Stop calls sweepWaiter_.Stop, which ends the loop.
void LANServer::sweep() {
  while (sweepWaiter_.Sleep(deps_.timings.lanSweep)) sweepOnce();
}

void LANServer::sweepOnce() {
  std::lock_guard lock(mu_);
  auto now = options_.clock();
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    // Age is counted from registration, not from the last chunk, so an upload still in progress is
    // removed once it passes lanTaskMaxAge.
    if (now - it->second->started > deps_.timings.lanTaskMaxAge) {
      RemoveSpoolDir(it->second->dir);
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sv
