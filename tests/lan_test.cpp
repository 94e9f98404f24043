// The LAN server spoken to as the phone would: over HTTP on a loopback port, with
// proofs and sealed chunks made on the phone's side of the pairing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/task.h"
#include "base/waiter.h"
#include "config/config.h"
#include "lan/addresses.h"
#include "lan/chunk_path.h"
#include "lan/reporter.h"
#include "lan/server.h"
#include "relay/relay.h"
#include "relay/route.h"
#include "transfer/crypto.h"

namespace sv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The pairing of tests/data/crypto.json: the receiver's and the phone's keys.
struct Vectors {
  // Parsed crypto.json: both sides' keys and the hello and task vectors.
  json j;
  Vectors() {
    // SV_SOURCE_DIR points at the source tree; without it the file is looked up from the working
    // directory.
    const char* src = std::getenv("SV_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/tests/data/crypto.json");
    j = json::parse(in);
  }
  // Reads the string at j[a][b], e.g. str("receiver", "pub").
  std::string str(const char* a, const char* b) const { return j[a][b].get<std::string>(); }
};
// Loaded on first use and shared by every test in this file.
const Vectors& V() {
  static const Vectors v;
  return v;
}

constexpr const char* kDesk = "desk-1";
constexpr const char* kPhone = "phone-1";

// Decodes base64 text that the test knows to be valid.
Bytes B64(const std::string& s) { return Base64Decode(s).value(); }

// A private folder, removed with its content at the end.
class TempDir {
 public:
  // mkdtemp replaces XXXXXX in place with a unique suffix and creates the folder readable only by
  // its owner.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lan-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Removes the folder and everything below it.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Records each notification as "title|path" under a mutex, so tests can read the list while the
// server may be adding to it.
class RecordingDesktop : public Desktop {
 public:
  Result<std::string> hostName() override { return std::string("test"); }
  void openBrowser(const std::string&) override {}
  Result<void> enableAutostart() override { return Ok(); }
  void notify(const std::string& title, const std::string& path) override {
    std::lock_guard lock(mu_);
    notes_.push_back(title + "|" + path);
  }
  std::vector<std::string> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  // mutable so that the const notes() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
};

// Polls every 10 ms for up to 2000 tries, about 20 seconds, then checks one last time.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A receiver paired with the phone of the vectors, saving into saveDir.
Config PairedConfig(const std::string& saveDir) {
  Config c;
  c.relay = "http://127.0.0.1:1";
  c.identity = {V().str("receiver", "pub"), V().str("receiver", "priv")};
  c.deviceId = kDesk;
  c.peer = Peer{kPhone, V().str("phone", "pub"), "Test Phone", {}};
  c.saveDir = saveDir;
  return c;
}

// The phone's side of the pairing.
std::string PhoneProof(std::string_view message) {
  // The proof is LANProof over the message with the key the phone derives from its private key and
  // the receiver's public key; the server accepts it only if its own side of the pairing gives the
  // same key.
  auto key = LANVerifyKey(V().str("phone", "priv"), V().str("receiver", "pub")).value();
  return Base64Encode(LANProof(key, AsBytes(message)));
}

// A task sealed by the phone: its plaintext parts become chunks 0, 1, ...
struct Sent {
  Task task;
  std::vector<Bytes> sealed;
  std::string plain;
};

Sent Seal(const std::string& id, const std::vector<std::string>& parts, const std::string& name = "scan") {
  // Builds the task fields and seals each part as one chunk; bytes and sha256 describe the joined
  // plaintext, which the receiver checks when it finishes.
  Sent s;
  s.task.taskId = id;
  s.task.chunks = static_cast<int64_t>(parts.size());
  s.task.nonce = "AAECAwQFBgcICQoLDA0ODw==";
  s.task.from = kPhone;
  s.task.name = name;
  auto key = TaskKey(V().str("phone", "priv"), V().str("receiver", "pub"), s.task.nonce, id).value();
  // Only the first byte of each chunk's 12-byte nonce is set, to the chunk index, so nonces differ
  // for up to 256 chunks.
  std::array<uint8_t, 12> nonce{};
  for (size_t i = 0; i < parts.size(); ++i) {
    nonce[0] = static_cast<uint8_t>(i);
    // SealChunk also takes the id and the index, so a chunk placed at another index does not open
    // (see the "chunk of another index" case).
    s.sealed.push_back(SealChunk(key, id, static_cast<int64_t>(i), nonce, AsBytes(parts[i])).value());
    s.plain += parts[i];
  }
  s.task.bytes = static_cast<int64_t>(s.plain.size());
  s.task.sha256 = SHA256Hex(AsBytes(s.plain));
  return s;
}

// Status, body and Content-Type of one answer; status -1 marks a request that got no answer.
struct Answer {
  int status = 0;
  std::string body;
  std::string type;
};

Answer From(const httplib::Result& r) {
  // No response at all: status -1, with the library's error text as the body.
  if (!r) return {-1, httplib::to_string(r.error()), ""};
  return {r->status, r->body, r->get_header_value("Content-Type")};
}

// One receiver with its server on a free loopback port, and the phone's client.
class Rig {
 public:
  // Listens on port 0 so the system picks a free port; the server's clock is base_ plus offset_
  // seconds, which advance moves forward without sleeping.
  explicit Rig(bool paired = true, std::string spoolRoot = "", Timings timings = {})
      : cfg_(dir_.path() + "/config.json", MakeConfig(paired)) {
    spool_ = spoolRoot.empty() ? dir_.path() + "/spool" : spoolRoot;
    fs::create_directory(dir_.path() + "/spool");
    LanOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.clock = [this] { return base_ + std::chrono::seconds(offset_.load()); };
    o.spoolRoot = spool_;
    server_ = std::make_unique<LANServer>(LanDeps{cfg_, claims, board, desktop, timings}, o);
    serving_ = std::thread([this] { server_->Serve(); });
    // The client is made only after the server listens, so the first request cannot race the bind.
    EXPECT_TRUE(server_->WaitUntilListening());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // With URL encoding off, paths and queries go out exactly as written, which the
    // percent-encoding and raw "+" tests rely on.
    client_->set_url_encode(false);
  }
  ~Rig() { Stop(); }

  // Stops the server and waits for every finish under way.
  void Stop() {
    // The destructor calls Stop again after tests that already stopped; the joinable check keeps
    // it from joining twice.
    server_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  LANServer& server() { return *server_; }
  httplib::Client& client() { return *client_; }
  std::string saveDir() const { return dir_.path() + "/save"; }
  std::string spool() const { return spool_; }
  void advance(std::chrono::seconds s) { offset_ += s.count(); }

  size_t spoolFolders() const {
    size_t n = 0;
    // Counts only spool entries whose names start with sarvonel-lan-, one per task folder still
    // present.
    for (auto& e : fs::directory_iterator(spool_)) n += e.path().filename().string().starts_with("sarvonel-lan-");
    return n;
  }

  Answer Hello(const std::string& query) { return From(client_->Get("/v1/hello" + query)); }

  Answer Register(const Task& t, std::string proof = "") {
    std::string body = TaskToJson(t).dump();
    // By default proves kRegisterProofPrefix followed by the task id, the message the server
    // checks for that task.
    return RegisterRaw(body, proof.empty() ? PhoneProof(std::string(kRegisterProofPrefix) + t.taskId) : proof);
  }
  Answer RegisterRaw(const std::string& body, const std::string& proof) {
    return From(client_->Post("/v1/task", {{"X-SV-Proof", proof}}, body, "application/json"));
  }

  // PUT of body to index text; the proof covers provedIndex (the index text by default).
  Answer Put(const std::string& id, const std::string& index, const Bytes& body, std::string provedIndex = "") {
    // For chunk 2 of t1 the proof covers the prefix, then "t1:2"; provedIndex lets a test send the
    // index as "+2" while proving "2".
    std::string proof = PhoneProof(fmt::format("{}{}:{}", kChunkProofPrefix, id, provedIndex.empty() ? index : provedIndex));
    return From(client_->Put("/v1/task/" + id + "/chunk/" + index, {{"X-SV-Proof", proof}},
                             std::string(AsText(body)), "application/octet-stream"));
  }

  // Registers and uploads every chunk; returns the last answer.
  Answer Send(const Sent& s) {
    // Returns a failed registration as is; otherwise the last chunk's answer, whose have count
    // shows whether every chunk arrived.
    auto r = Register(s.task);
    if (r.status != 200) return r;
    for (size_t i = 0; i < s.sealed.size(); ++i) r = Put(s.task.taskId, std::to_string(i), s.sealed[i]);
    return r;
  }

  ClaimRegistry claims;
  UI board{0};
  RecordingDesktop desktop;

 private:
  // An unpaired rig keeps its identity and device id and drops only the peer.
  Config MakeConfig(bool paired) {
    Config c = PairedConfig(dir_.path() + "/save");
    if (!paired) c.peer.reset();
    return c;
  }

  TempDir dir_;
  ConfigStore cfg_;
  std::string spool_;
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
  std::unique_ptr<LANServer> server_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
};

// Plain-text answers end with a line feed.
std::string Plain(std::string_view text) { return std::string(text) + "\n"; }

json Body(const Answer& a) { return json::parse(a.body); }

// The have list of a register answer as a set, so its order does not matter.
std::set<int64_t> Have(const Answer& a) {
  auto v = Body(a)["have"].get<std::vector<int64_t>>();
  return {v.begin(), v.end()};
}

// ---- hello ----

TEST(LanHello, AcceptsNoncesOf16To64BytesAndProvesThePairing) {
  Rig rig;
  struct Case {
    std::string name;
    std::string query;
    int status;
  };
  // 15 and 65 bytes lie just outside the accepted 16 to 64; the fill bytes only make each nonce
  // different.
  std::string n15 = Base64Encode(Bytes(15, 1)), n16 = Base64Encode(Bytes(16, 2));
  std::string n64 = Base64Encode(Bytes(64, 3)), n65 = Base64Encode(Bytes(65, 4));
  // Only the first n counts, and it must be padded base64 of 16 to 64 bytes: 16 bytes encode as 24
  // characters ending in "==", and the unpadded case keeps only the first 22.
  std::vector<Case> cases = {
      {"15 bytes", "?n=" + PercentEncode(n15), 400},
      {"16 bytes", "?n=" + PercentEncode(n16), 200},
      {"64 bytes", "?n=" + PercentEncode(n64), 200},
      {"65 bytes", "?n=" + PercentEncode(n65), 400},
      {"absent", "", 400},
      {"empty", "?n=", 400},
      {"not base64", "?n=%21%21%21%21", 400},
      {"unpadded", "?n=" + n16.substr(0, 22), 400},
      {"second value ignored", "?n=" + PercentEncode(n16) + "&n=x", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = rig.Hello(c.query);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      // Every refused nonce gets the same plain-text answer.
      EXPECT_EQ(a.body, Plain("bad nonce"));
      EXPECT_EQ(a.type, "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(a.type, "application/json");
    // JSON answers end with a line feed too.
    EXPECT_EQ(a.body.back(), '\n');
    auto nonce = B64(Body(a)["proof"].get<std::string>());
    EXPECT_EQ(Body(a)["deviceId"], kDesk);
  }
}

TEST(LanHello, ProofMatchesTheVectorAndNeedsThePlusPercentEncoded) {
  Rig rig;
  const std::string nonce = V().str("hello", "nonceB64");
  // The vector nonce contains "+", which reaches the server intact only when sent as %2B.
  ASSERT_NE(nonce.find('+'), std::string::npos);
  auto a = rig.Hello("?n=" + PercentEncode(nonce));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["proof"], V().str("hello", "proofB64"));
  // The proof matches the one the phone side makes over the raw nonce bytes.
  EXPECT_EQ(Body(a)["proof"], PhoneProof(AsText(B64(nonce))));
  // A raw "+" is a space once the query is decoded, and no longer base64.
  auto raw = rig.Hello("?n=" + nonce);
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(raw.body, Plain("bad nonce"));
}

TEST(LanHello, AnswersEveryMethodAndRefusesBeforePairing) {
  Rig paired;
  std::string q = "/v1/hello?n=" + PercentEncode(Base64Encode(Bytes(16, 9)));
  // The hello route also answers POST and DELETE.
  EXPECT_EQ(From(paired.client().Post(q, "", "text/plain")).status, 200);
  EXPECT_EQ(From(paired.client().Delete(q)).status, 200);

  Rig unpaired(false);
  Sent s = Seal("t-unpaired", {"x"});
  // substr(9) drops "/v1/hello" because Hello adds the path itself.
  EXPECT_EQ(unpaired.Hello(q.substr(9)).body, Plain("not paired"));
  EXPECT_EQ(unpaired.Hello(q.substr(9)).status, 403);
  // Before pairing, register answers 403 "no" and a chunk 403 "unknown sender", and no spool
  // folder is made.
  auto reg = unpaired.Register(s.task);
  EXPECT_EQ(reg.status, 403);
  EXPECT_EQ(reg.body, Plain("no"));
  auto put = unpaired.Put(s.task.taskId, "0", s.sealed[0]);
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.body, Plain("unknown sender"));
  EXPECT_EQ(unpaired.spoolFolders(), 0u);
}

// ---- register ----

TEST(LanRegister, RefusesWhatIsNotAProvedTaskOfThePairedPhone) {
  Rig rig;
  Sent good = Seal("t-reg", {"a", "b"});
  // A register body built from the good task with one field changed.
  auto variant = [&](const std::function<void(Task&)>& change) {
    Task t = good.task;
    change(t);
    return TaskToJson(t).dump();
  };
  const std::string proof = PhoneProof(std::string(kRegisterProofPrefix) + "t-reg");
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::string proof;
    int status;
    std::string text;
  };
  // Each case is right in all but one point, so its answer shows which check refuses it. The
  // 9000-byte name is valid JSON but does not close within 8192 bytes; "other sender" carries a
  // valid proof for t-reg but names phone-2; and the 0, 4097 and -1 chunk counts carry good proofs
  // and still fail, so the count must be 1 to 4096.
  std::vector<Case> cases = {
      {"GET", "GET", "", proof, 403, "no"},
      {"PUT", "PUT", TaskToJson(good.task).dump(), proof, 403, "no"},
      {"not JSON", "POST", "task please", proof, 400, "bad task"},
      {"not an object", "POST", "[1,2]", proof, 400, "bad task"},
      {"empty task id", "POST", variant([](Task& t) { t.taskId = ""; }), PhoneProof(kRegisterProofPrefix), 400,
       "bad task"},
      {"chunks not a number", "POST", R"({"taskId":"t-reg","chunks":"2","from":"phone-1"})", proof, 400, "bad task"},
      {"object not closed within 8192 bytes", "POST", variant([](Task& t) { t.name = std::string(9000, 'n'); }),
       proof, 400, "bad task"},
      {"other sender, good proof", "POST", variant([](Task& t) { t.from = "phone-2"; }), proof, 403,
       "unknown sender"},
      {"proof of another task", "POST", TaskToJson(good.task).dump(),
       PhoneProof(std::string(kRegisterProofPrefix) + "t-other"), 403, "unknown sender"},
      {"no proof", "POST", TaskToJson(good.task).dump(), "", 403, "unknown sender"},
      {"proof not base64", "POST", TaskToJson(good.task).dump(), "@@@@", 403, "unknown sender"},
      {"0 chunks", "POST", variant([](Task& t) { t.chunks = 0; }), proof, 400, "bad chunk count"},
      {"4097 chunks", "POST", variant([](Task& t) { t.chunks = 4097; }), proof, 400, "bad chunk count"},
      {"-1 chunks", "POST", variant([](Task& t) { t.chunks = -1; }), proof, 400, "bad chunk count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h{{"X-SV-Proof", c.proof}};
    Answer a;
    if (c.method == "GET") a = From(rig.client().Get("/v1/task", h));
    if (c.method == "PUT") a = From(rig.client().Put("/v1/task", h, c.body, "application/json"));
    if (c.method == "POST") a = From(rig.client().Post("/v1/task", h, c.body, "application/json"));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, Plain(c.text));
  }
  // No refused registration created a spool folder.
  EXPECT_EQ(rig.spoolFolders(), 0u);
}

TEST(LanRegister, AcceptsChunkCountsAtTheLimitsAndIgnoresWhatFollowsTheObject) {
  Rig rig;
  // 1 and 4096 are the edges of the accepted count; a new task answers with an empty have list.
  for (int64_t chunks : {1, 4096}) {
    Task t = Seal("t-" + std::to_string(chunks), {"x"}).task;
    t.chunks = chunks;
    auto a = rig.Register(t);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.type, "application/json");
    EXPECT_EQ(a.body, Plain(R"({"taskId":")" + t.taskId + R"(","have":[]})"));
  }
  Task t = Seal("t-trailing", {"x"}).task;
  // Whatever follows the closing brace, here 9000 spaces and then text that is not JSON, is not
  // parsed, since the object alone fits in 8192 bytes.
  auto a = rig.RegisterRaw(TaskToJson(t).dump() + std::string(9000, ' ') + "not json",
                           PhoneProof(std::string(kRegisterProofPrefix) + t.taskId));
  EXPECT_EQ(a.status, 200) << a.body;
  // Three folders: one for each of the two counts and one for the trailing-text task.
  EXPECT_EQ(rig.spoolFolders(), 3u);
}

TEST(LanRegister, HoldsEightTasksAndStillReportsTheProgressOfEach) {
  Rig rig;
  std::vector<Sent> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(Seal("t-many-" + std::to_string(i), {"a", "b"}));
    ASSERT_EQ(rig.Register(tasks.back().task).status, 200);
  }
  // Task 3 gets chunk 1 so that its progress can be checked once the limit is reached.
  ASSERT_EQ(rig.Put("t-many-3", "1", tasks[3].sealed[1]).status, 200);

  // A ninth distinct task is refused with 429 while eight are held.
  auto ninth = rig.Register(Seal("t-many-8", {"a"}).task);
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, Plain("too many tasks"));

  // Registering a held task again does not count as a new one, so the limit does not apply, and
  // the answer lists its stored chunk.
  auto again = rig.Register(tasks[3].task);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Have(again), (std::set<int64_t>{1}));
  EXPECT_EQ(rig.spoolFolders(), 8u);
}

TEST(LanRegister, SpoolFolderFailureIsReported) {
  TempDir missing;
  // The spool root lies under a path that does not exist, so making the task folder fails.
  Rig rig(true, missing.path() + "/gone");
  auto a = rig.Register(Seal("t-spool", {"a"}).task);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Plain("spool failed"));
}

// ---- chunk ----

// A raw exchange, for a request the library's client will not make: gives the status
// and body of the answer.
Answer RawExchange(int port, const std::string& request) {
  // Sends the request bytes exactly as written on a plain socket, so a Content-Length larger than
  // the body can be declared.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Reads until the headers are complete and the body has reached its Content-Length, or until
    // the server closes; e.g. headers ending at 80 with a length of 12 stop once 96 bytes are in.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
      size_t head = out.find("\r\n\r\n");
      size_t length = out.find("Content-Length: ");
      if (head != std::string::npos && length != std::string::npos &&
          out.size() >= head + 4 + std::stoul(out.substr(length + 16))) {
        break;
      }
    }
  }
  ::close(fd);
  size_t head = out.find("\r\n\r\n");
  // The status code is the three characters after "HTTP/1.1 " (9 characters).
  if (out.size() < 12 || head == std::string::npos) return {-1, out, ""};
  return {std::stoi(out.substr(9, 3)), out.substr(head + 4), ""};
}

TEST(LanChunk, RefusesInTheOrderOfItsChecks) {
  Timings quick;
  quick.lanReadHeader = Millis(300);  // for the body that stops coming
  // A 300 ms header read limit, so the body that stops short fails quickly.
  Rig rig(true, "", quick);
  Sent s = Seal("t-chunk", {"a", "b", "c"});
  ASSERT_EQ(rig.Register(s.task).status, 200);
  const Bytes body = s.sealed[0];
  auto put = [&](const std::string& path, const std::string& proof) {
    return From(rig.client().Put(path, {{"X-SV-Proof", proof}}, std::string(AsText(body)), "application/octet-stream"));
  };
  // Proves the index as a number, e.g. sv-ck:t-chunk:0.
  auto proof = [](const std::string& id, int64_t i) { return PhoneProof(fmt::format("sv-ck:{}:{}", id, i)); };
  struct Case {
    std::string name;
    std::function<Answer()> send;
    int status;
    std::string text;
  };
  // The cases follow the server's order of checks: method, path shape, index syntax, proof, task,
  // range and body. Each breaks one rule while passing those before it; an index of "one" with a
  // bad proof gets "bad index", so the index is parsed before the proof is checked. For /01 the
  // proof must cover 1, so a proof of "01" is refused. Indexes run from 0 to chunks - 1, so with 3
  // chunks both 3 and -1 are out of range.
  std::vector<Case> cases = {
      {"GET", [&] { return From(rig.client().Get("/v1/task/t-chunk/chunk/0", {{"X-SV-Proof", proof("t-chunk", 0)}})); },
       405, "no"},
      {"POST", [&] { return From(rig.client().Post("/v1/task/t-chunk/chunk/0", "x", "text/plain")); }, 405, "no"},
      {"below /v1/task/ only", [&] { return put("/v1/task/", proof("", 0)); }, 400, "bad path"},
      {"no index", [&] { return put("/v1/task/t-chunk/chunk/", proof("t-chunk", 0)); }, 400, "bad path"},
      {"six parts", [&] { return put("/v1/task/t-chunk/chunk/0/x", proof("t-chunk", 0)); }, 400, "bad path"},
      {"not chunk", [&] { return put("/v1/task/t-chunk/part/0", proof("t-chunk", 0)); }, 400, "bad path"},
      {"index not a number, bad proof", [&] { return put("/v1/task/t-chunk/chunk/one", "x"); }, 400, "bad index"},
      {"index beyond int64", [&] { return put("/v1/task/t-chunk/chunk/9223372036854775808", ""); }, 400,
       "bad index"},
      {"no proof", [&] { return put("/v1/task/t-chunk/chunk/0", ""); }, 403, "unknown sender"},
      {"proof of another index", [&] { return put("/v1/task/t-chunk/chunk/0", proof("t-chunk", 1)); }, 403,
       "unknown sender"},
      {"proof of the index text, not its value",
       [&] { return put("/v1/task/t-chunk/chunk/01", PhoneProof("sv-ck:t-chunk:01")); }, 403, "unknown sender"},
      {"unknown task", [&] { return put("/v1/task/t-none/chunk/0", proof("t-none", 0)); }, 404, "unknown task"},
      {"index = chunks", [&] { return put("/v1/task/t-chunk/chunk/3", proof("t-chunk", 3)); }, 400,
       "index out of range"},
      {"negative index", [&] { return put("/v1/task/t-chunk/chunk/-1", proof("t-chunk", -1)); }, 400,
       "index out of range"},
      {"body cut short",
       [&] {
         // Declares 100 body bytes, sends 11 and keeps the connection open, so the server's read
         // times out.
         return RawExchange(rig.server().port(), "PUT /v1/task/t-chunk/chunk/0 HTTP/1.1\r\nHost: x\r\nX-SV-Proof: " +
                                                     proof("t-chunk", 0) +
                                                     "\r\nContent-Length: 100\r\n\r\nonly a part");
       },
       400, "read failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.send();
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, Plain(c.text));
  }
  // None of them stored anything.
  EXPECT_TRUE(Have(rig.Register(s.task)).empty());
}

TEST(LanChunk, OtherPathsAreNotFound) {
  Rig rig;
  // Paths other than hello and the task routes, another API version included, get a plain-text
  // 404.
  for (auto path : {"/", "/v1", "/v1/tasks", "/v2/task/x/chunk/0"}) {
    auto a = From(rig.client().Get(path));
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, Plain("not found")) << path;
  }
}

TEST(LanChunk, CountsDistinctChunksAndKeepsTheFirstRegistration) {
  Rig rig;
  Sent s = Seal("t-progress", {"first ", "second ", "third"}, "Progress report");
  ASSERT_EQ(rig.Register(s.task).status, 200);

  auto a = rig.Put("t-progress", "0", s.sealed[0]);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.type, "application/json");
  EXPECT_EQ(a.body, Plain(R"({"ok":true,"have":1})"));
  EXPECT_EQ(Body(rig.Put("t-progress", "0", s.sealed[0]))["have"], 1);  // again: replaced, not counted
  // "+2" parses as 2 and is proved as 2, filling chunk 2.
  EXPECT_EQ(Body(rig.Put("t-progress", "+2", s.sealed[2], "2"))["have"], 2);

  // A second registration with another count and name changes nothing: have still lists 0 and 2,
  // and index 4 is refused because the first count, 3, is kept.
  Task changed = s.task;
  changed.chunks = 5;
  changed.name = "other";
  auto again = rig.Register(changed);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Have(again), (std::set<int64_t>{0, 2}));
  EXPECT_EQ(rig.Put("t-progress", "4", s.sealed[0]).body, Plain("index out of range"));

  // The last missing chunk, with its index written with a leading zero.
  auto last = rig.Put("t-progress", "01", s.sealed[1], "1");
  EXPECT_EQ(last.body, Plain(R"({"ok":true,"have":3})"));
  ASSERT_TRUE(WaitFor([&] { return !rig.board.Snapshot().last.empty(); }));
  // The saved file takes the first registration's name, not "other".
  EXPECT_EQ(fs::path(rig.board.Snapshot().last).filename(), "Progress report.pdf");
}

TEST(LanChunk, WriteFailureIsReported) {
  Rig rig;
  Sent s = Seal("t-write", {"a"});
  ASSERT_EQ(rig.Register(s.task).status, 200);
  // Deleting the task's spool folder after registration makes storing the chunk fail.
  for (auto& e : fs::directory_iterator(rig.spool())) fs::remove_all(e.path());
  auto a = rig.Put("t-write", "0", s.sealed[0]);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Plain("write failed"));
}

// ---- finish ----

TEST(LanFinish, LandsTheVectorTaskOnceAndForgetsIt) {
  // Declared before the rig, so it is destroyed after the server stops and sees every line the
  // server writes.
  LogCapture log;
  Rig rig;
  const auto& t = V().j["task"];
  Sent s;
  s.task.taskId = t["taskId"];
  s.task.chunks = 3;
  s.task.nonce = t["nonce"];
  s.task.sha256 = t["sha256"];
  s.task.from = kPhone;
  // A name with a path part and a colon; it lands inside the save folder as "Quarterly_
  // report.pdf".
  s.task.name = "../Quarterly: report";
  // Chunks and plaintext come from the vector file rather than from Seal.
  for (const auto& c : t["chunks"]) {
    s.sealed.push_back(B64(c["sealedB64"]));
    s.plain += std::string(AsText(B64(c["plainB64"])));
  }

  auto last = rig.Send(s);
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(Body(last)["have"], 3);
  // Finishing runs after the last PUT has been answered, so the test waits for the notification.
  ASSERT_TRUE(WaitFor([&] { return !rig.desktop.notes().empty(); }));

  const std::string path = rig.saveDir() + "/Quarterly_ report.pdf";
  EXPECT_EQ(rig.board.Snapshot().last, path);
  EXPECT_EQ(rig.desktop.notes(), std::vector<std::string>{"File received|" + path});
  EXPECT_TRUE(log.Contains("landed via lan: " + path));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), s.plain);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; the file mode
  // must be 0644 without the umask bits, e.g. 0644 under umask 022.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  // The task's spool folder is removed after landing.
  EXPECT_EQ(rig.spoolFolders(), 0u);

  auto later = rig.Put(s.task.taskId, "0", s.sealed[0]);
  // A landed task is forgotten, so later chunks get 404 "unknown task".
  EXPECT_EQ(later.status, 404);
  EXPECT_EQ(later.body, Plain("unknown task"));

  // The id stays claimed: a second upload is accepted but never lands again.
  auto repeat = rig.Send(s);
  // The repeat upload makes a new folder and collects all three chunks, but its finish finds the
  // id claimed and lands nothing, leaving that folder in the spool.
  EXPECT_EQ(Body(repeat)["have"], 3);
  rig.Stop();  // waits for the finish this upload started
  EXPECT_EQ(rig.desktop.notes().size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(rig.saveDir()), {}), 1);
  EXPECT_EQ(rig.spoolFolders(), 1u);
}

TEST(LanFinish, ATaskThatDoesNotOpenIsDroppedAndCanBeSentAgain) {
  struct Case {
    std::string name;
    std::function<void(Sent&)> spoil;
    std::string failure;
  };
  // Each spoil breaks one thing: a flipped byte, a chunk at the wrong index, a wrong digest, the
  // right digest in upper case (which also fails, so only lower-case hex matches), or a task nonce
  // that is not base64.
  std::vector<Case> cases = {
      {"tampered chunk", [](Sent& s) { s.sealed[1][30] ^= 1; }, "decrypt chunk 1: "},
      {"chunk of another index", [](Sent& s) { s.sealed[2] = s.sealed[0]; }, "decrypt chunk 2: "},
      {"wrong digest", [](Sent& s) { s.task.sha256 = std::string(64, '0'); }, "checksum mismatch"},
      {"digest in upper case",
       [](Sent& s) { std::transform(s.task.sha256.begin(), s.task.sha256.end(), s.task.sha256.begin(), ::toupper); },
       "checksum mismatch"},
      {"nonce not base64", [](Sent& s) { s.task.nonce = "%%%"; }, "illegal base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the rig in each pass, so it outlives that pass's server.
    LogCapture log;
    Rig rig;
    Sent good = Seal("t-bad", {"one", "two", "three"});
    Sent bad = good;
    c.spoil(bad);
    ASSERT_EQ(rig.Send(bad).status, 200);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("lan task t-bad failed: "); }));
    EXPECT_TRUE(log.Contains("lan task t-bad failed: " + c.failure)) << ::testing::PrintToString(log.Lines());
    // A failed task's folder is removed and the task forgotten, and no error is put on the board.
    ASSERT_TRUE(WaitFor([&] { return rig.spoolFolders() == 0; }));
    EXPECT_EQ(rig.Put("t-bad", "0", good.sealed[0]).body, Plain("unknown task"));
    EXPECT_TRUE(rig.board.Snapshot().error.empty());

    // The claim was released: the whole task sent again lands.
    ASSERT_EQ(rig.Send(good).status, 200);
    ASSERT_TRUE(WaitFor([&] { return !rig.board.Snapshot().last.empty(); }));
  }
}

TEST(LanFinish, AnOversizedBodyIsCutAt2MiBAndTheTaskDropped) {
  // Declared before the rig, so it catches the server's failure line.
  LogCapture log;
  Rig rig;
  constexpr size_t kLimit = 2 * 1024 * 1024;
  // Chunk 0's plaintext is sized so that its sealed form is kLimit + 1 bytes, kChunkOverhead being
  // what sealing adds.
  Sent s = Seal("t-big", {std::string(kLimit - kChunkOverhead + 1, 'p'), "tail"});
  ASSERT_EQ(s.sealed[0].size(), kLimit + 1);
  ASSERT_EQ(rig.Register(s.task).status, 200);

  // The PUT still succeeds; only the first 2 MiB are stored, one byte short of the sealed chunk.
  auto a = rig.Put("t-big", "0", s.sealed[0]);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["have"], 1);
  size_t stored = 0;
  // Only one task folder exists, so the loop reads the size of its chunk 0.
  for (auto& e : fs::directory_iterator(rig.spool())) stored = fs::file_size(e.path() / "0");
  EXPECT_EQ(stored, kLimit);

  ASSERT_EQ(rig.Put("t-big", "1", s.sealed[1]).status, 200);
  // The cut chunk no longer opens, so finishing fails at chunk 0 and the task is dropped.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("lan task t-big failed: decrypt chunk 0: "); }));
  ASSERT_TRUE(WaitFor([&] { return rig.spoolFolders() == 0; }));
  EXPECT_EQ(rig.Put("t-big", "1", s.sealed[1]).status, 404);
}

// ---- sweep ----

TEST(LanSweep, RemovesTasksRegisteredMoreThanTenMinutesAgo) {
  Rig rig;
  Sent old = Seal("t-old", {"a", "b"});
  Sent young = Seal("t-young", {"a", "b"});
  ASSERT_EQ(rig.Register(old.task).status, 200);
  rig.advance(std::chrono::minutes(10));
  ASSERT_EQ(rig.Register(young.task).status, 200);
  ASSERT_EQ(rig.Register(old.task).status, 200);  // progress only: its age still counts from the first

  rig.server().sweepOnce();  // exactly 10 minutes: kept
  EXPECT_EQ(rig.Put("t-old", "0", old.sealed[0]).status, 200);

  // One more second puts t-old past ten minutes, while t-young is one second old.
  rig.advance(std::chrono::seconds(1));
  rig.server().sweepOnce();
  auto a = rig.Put("t-old", "1", old.sealed[1]);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, Plain("unknown task"));
  EXPECT_EQ(rig.Put("t-young", "0", young.sealed[0]).status, 200);
  // Only t-young's folder remains.
  EXPECT_EQ(rig.spoolFolders(), 1u);
}

// ---- pure pieces ----

TEST(ChunkPath, SplitsAndParsesStrictly) {
  struct Case {
    std::string path;
    std::string error;  // empty: parses
    std::string id;
    int64_t index;
  };
  // Leading and trailing slashes are ignored, but inner empty segments count: an empty id parses,
  // while chunk//1 has an extra part and fails. The index takes an optional sign and leading
  // zeros, must fit int64 exactly (both ends are accepted, one past either end is not), and allows
  // no spaces, no bare sign and no hex.
  std::vector<Case> cases = {
      {"/v1/task/t1/chunk/7", "", "t1", 7},
      {"//v1/task/t1/chunk/7//", "", "t1", 7},
      {"/v1/task//chunk/0", "", "", 0},
      {"/v1/task/t1/chunk/007", "", "t1", 7},
      {"/v1/task/t1/chunk/+3", "", "t1", 3},
      {"/v1/task/t1/chunk/-0", "", "t1", 0},
      {"/v1/task/t1/chunk/-9223372036854775808", "", "t1", INT64_MIN},
      {"/v1/task/t1/chunk/9223372036854775807", "", "t1", INT64_MAX},
      {"/v1/task/t1/chunk/9223372036854775808", "bad index", "", 0},
      {"/v1/task/t1/chunk/-9223372036854775809", "bad index", "", 0},
      {"/v1/task/t1/chunk/ 1", "bad index", "", 0},
      {"/v1/task/t1/chunk/1 ", "bad index", "", 0},
      {"/v1/task/t1/chunk/+", "bad index", "", 0},
      {"/v1/task/t1/chunk/0x1", "bad index", "", 0},
      {"/v1/task/t1/chunk/", "bad path", "", 0},
      {"/v1/task/t1/chunk//1", "bad path", "", 0},
      {"/v1/task/t1/chunks/1", "bad path", "", 0},
      {"/v2/task/t1/chunk/1", "bad path", "", 0},
      {"", "bad path", "", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseChunkPath(c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
    EXPECT_EQ(*r, (ChunkTarget{c.id, c.index})) << c.path;
  }
}

TEST(LanAddresses, KeepsPrivateIPv4OfInterfacesThatAreUpInSystemOrder) {
  // lo is left out as loopback even with a 10.x address, and down0 as down; IPv6 and IPv4-mapped
  // texts, public addresses and the edges just outside 172.16/12 and 192.168/16 are dropped, while
  // a repeat on another interface stays, in interface order.
  std::vector<NetInterface> nics = {
      {"lo", true, true, {"127.0.0.1", "10.1.1.1"}},
      {"down0", false, false, {"192.168.9.9"}},
      {"en0", true, false, {"192.168.1.20", "fe80::1", "8.8.8.8", "fd00::5", "10.0.0.7"}},
      {"en1", true, false, {"172.15.255.255", "172.16.0.1", "172.31.255.254", "172.32.0.1", "192.169.0.1"}},
      {"en2", true, false, {"192.168.1.20", "11.0.0.1", "::ffff:10.0.0.9"}},
  };
  EXPECT_EQ(FilterLANAddresses(nics, 17646),
            (std::vector<std::string>{"192.168.1.20:17646", "10.0.0.7:17646", "172.16.0.1:17646",
                                      "172.31.255.254:17646", "192.168.1.20:17646"}));
  // Only loopback gives an empty list.
  EXPECT_TRUE(FilterLANAddresses(std::vector<NetInterface>{{"lo", true, true, {"127.0.0.1"}}}, 17646).empty());
  // Whatever this machine has, only private IPv4 texts with the LAN port come back.
  for (const auto& a : LANAddresses()) EXPECT_TRUE(a.ends_with(":17646")) << a;
}

// ---- reporter ----

// A relay that answers the route probe and records LAN reports.
class FakeRelay {
 public:
  // Answers the health probe with "ok", records each LAN report body and replies with the status
  // last set.
  FakeRelay() {
    srv_.Get("/v1/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    srv_.Post("/v1/device/lan", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      res.status = status_;
      res.set_content(status_ == 200 ? "{}" : "relay broke", "text/plain");
    });
    // The port is bound before the listening thread starts, so base() is valid as soon as the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FakeRelay() {
    // stop makes listen_after_bind return so that the thread can be joined.
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void setStatus(int s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  int status_ = 200;
  std::vector<std::string> bodies_;
};

// Members are built in declaration order: the relay before the client pointed at it, and dir
// before the config stored in it.
struct ReporterRig {
  FakeRelay relay;
  RouteCache routes;
  std::shared_ptr<Relay> client = NewRelay(relay.base(), routes);
  TempDir dir;
  ConfigStore cfg{dir.path() + "/config.json", PairedConfig(dir.path())};
};

TEST(ReportLAN, SendsTheAddressesEveryCycleAndLogsFailures) {
  ReporterRig rig;
  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    int status;
    int reports;  // requests the relay sees over three cycles
    bool logged;
  };
  // Failed reports are logged with "report lan: " and reporting goes on every cycle; with no
  // addresses, nothing is sent.
  std::vector<Case> cases = {
      {"addresses", {"192.168.1.20:17646", "10.0.0.7:17646"}, 200, 3, false},
      {"relay fails", {"10.0.0.7:17646"}, 500, 3, true},
      {"no addresses", {}, 200, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.relay.setStatus(c.status);
    // The relay is shared by all cases, so each case counts only the bodies added after this
    // point.
    size_t before = rig.relay.bodies().size();
    LogCapture log;
    Waiter waiter;
    int cycles = 0;
    // reportLAN runs on this thread until the waiter is stopped, calling the address source once
    // per cycle; Millis(1) keeps cycles short.
    reportLAN(
        rig.cfg, [&] { return rig.client; }, waiter, Millis(1),
        [&] {
          if (++cycles == 3) waiter.Stop();  // the third cycle is the last
          return c.addresses;
        });
    auto bodies = rig.relay.bodies();
    ASSERT_EQ(bodies.size() - before, static_cast<size_t>(c.reports));
    if (c.reports > 0) {
      // The body carries the addresses and this receiver's device id.
      EXPECT_EQ(json::parse(bodies.back()), (json{{"addresses", c.addresses}, {"deviceId", kDesk}}));
    }
    EXPECT_EQ(log.Contains("report lan: "), c.logged) << ::testing::PrintToString(log.Lines());
  }
}

TEST(ReportLAN, ReportsNothingUntilPaired) {
  ReporterRig rig;
  (void)rig.cfg.Update([](Config& k) { k.deviceId.clear(); });
  Waiter waiter;
  std::thread reporter([&] {
    reportLAN(
        rig.cfg, [&] { return rig.client; }, waiter, Millis(1),
        [&] {
          waiter.Stop();
          return std::vector<std::string>{"10.0.0.7:17646"};
        });
  });
  // Let unpaired cycles run (the first one runs at once); then pair.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (void)rig.cfg.Update([](Config& k) { k.deviceId = kDesk; });
  // Once paired, the next cycle reads the addresses, stops the waiter and sends one report, which
  // ends reportLAN.
  reporter.join();
  auto bodies = rig.relay.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The one report carries the device id set after pairing.
  EXPECT_EQ(json::parse(bodies[0])["deviceId"], kDesk);
}

}  // namespace
}  // namespace sv
