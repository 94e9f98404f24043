// The relay download of one task, against the in-process fake relay: how many chunk
// fetches run at once, which error wins when several chunks fail, the digest check,
// what a failed landing leaves on disk, and what a failing receipt does.
#include "transfer/receive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/keys.h"
#include "peers/fake_relay.h"
#include "relay/route.h"
#include "transfer/crypto.h"

namespace sv {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> listing(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A task as the phone sends it: its record and its sealed chunks.
struct Sealed {
  Task task;
  std::vector<std::string> chunks;
  std::string plain;
};

// What a chunk request answers instead of the chunk.
enum class Fault {
  kStatus500,  // 500 "boom"
  kCorrupt,    // the chunk with one ciphertext byte flipped
  kDrop,       // half of the chunk, then the connection closes
};

// Serves the chunks and receipts of the tasks given to Serve, counts every chunk
// request, and keeps track of how many requests of each task are in the relay at once.
class ChunkRelay {
 public:
  ChunkRelay() {
    relay.Handle("GET", "/v1/health", FakeRelay::Status(204));
    relay.HandleAll([this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
  }

  void Serve(const Sealed& t, int receiptStatus = 200) {
    {
      std::lock_guard lock(mu_);
      tasks_[t.task.taskId] = t.chunks;
    }
    relay.Handle("POST", "/v1/task/" + t.task.taskId + "/receipt", FakeRelay::Status(receiptStatus, "nope"));
  }
  void Break(const std::string& taskId, int64_t index, Fault f) {
    std::lock_guard lock(mu_);
    faults_[{taskId, index}] = f;
  }
  // Runs inside every chunk request, before it is answered, off the lock.
  void OnRequest(std::function<void(const std::string& taskId, int64_t index)> f) {
    std::lock_guard lock(mu_);
    onRequest_ = std::move(f);
  }

  int Fetches(const std::string& taskId, int64_t index) const {
    std::lock_guard lock(mu_);
    auto it = fetches_.find({taskId, index});
    return it == fetches_.end() ? 0 : it->second;
  }
  int FetchesOf(const std::string& taskId) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [key, count] : fetches_) n += key.first == taskId ? count : 0;
    return n;
  }
  // The most chunk requests of one task, or of all tasks, in the relay at one time.
  int MostInFlight(const std::string& taskId) const {
    std::lock_guard lock(mu_);
    auto it = mostInFlight_.find(taskId);
    return it == mostInFlight_.end() ? 0 : it->second;
  }
  int MostInFlight() const {
    std::lock_guard lock(mu_);
    return mostInFlightAll_;
  }
  size_t Receipts(const std::string& taskId) const {
    return relay.RequestsTo("/v1/task/" + taskId + "/receipt").size();
  }

  FakeRelay relay;

 private:
  void Answer(const httplib::Request& req, httplib::Response& res) {
    // "/v1/task/<id>/chunk/<index>"
    static const std::string kPrefix = "/v1/task/";
    const std::string path = req.target.substr(0, req.target.find('?'));
    const size_t mark = path.find("/chunk/");
    if (path.rfind(kPrefix, 0) != 0 || mark == std::string::npos) {
      res.status = 404;
      return;
    }
    const std::string taskId = path.substr(kPrefix.size(), mark - kPrefix.size());
    const int64_t index = std::stoll(path.substr(mark + 7));

    std::string body;
    std::optional<Fault> fault;
    std::function<void(const std::string&, int64_t)> hook;
    {
      std::lock_guard lock(mu_);
      ++fetches_[{taskId, index}];
      int& now = inFlight_[taskId];
      ++now;
      mostInFlight_[taskId] = std::max(mostInFlight_[taskId], now);
      mostInFlightAll_ = std::max(mostInFlightAll_, ++inFlightAll_);
      auto t = tasks_.find(taskId);
      if (t != tasks_.end() && index >= 0 && index < int64_t(t->second.size())) body = t->second[size_t(index)];
      if (auto f = faults_.find({taskId, index}); f != faults_.end()) fault = f->second;
      hook = onRequest_;
    }
    if (hook) hook(taskId, index);
    {
      std::lock_guard lock(mu_);
      --inFlight_[taskId];
      --inFlightAll_;
    }

    if (!fault) {
      res.set_content(body, "application/octet-stream");
    } else if (*fault == Fault::kStatus500) {
      res.status = 500;
      res.set_content("boom", "text/plain");
    } else if (*fault == Fault::kCorrupt) {
      body.back() ^= 0x01;
      res.set_content(body, "application/octet-stream");
    } else {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size() / 2);
                                 return false;  // ends the answer, and the connection, here
                               });
    }
  }

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::vector<std::string>> tasks_;
  std::map<std::pair<std::string, int64_t>, Fault> faults_;
  std::map<std::pair<std::string, int64_t>, int> fetches_;
  std::map<std::string, int> inFlight_;
  std::map<std::string, int> mostInFlight_;
  int inFlightAll_ = 0;
  int mostInFlightAll_ = 0;
  std::function<void(const std::string&, int64_t)> onRequest_;
};

class ReceiveTest : public ::testing::Test {
 protected:
  ReceiveTest() {
    std::string tmpl = (fs::temp_directory_path() / "sv-receive-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    me_ = *NewIdentity();
    phone_ = *NewIdentity();
    keys_ = ReceiveKeys{me_.priv, phone_.pub, dir_ + "/saved"};
    client_ = NewRelay(net_.relay.Base(), routes_, seconds(10));
  }
  ~ReceiveTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The phone's side: `pieces` become the chunks, in order.
  Sealed Seal(const std::string& taskId, const std::string& name, const std::vector<std::string>& pieces) const {
    Sealed t;
    t.task.taskId = taskId;
    t.task.name = name;
    t.task.from = "phone-1";
    t.task.nonce = Base64Encode(AsBytes("salt of " + taskId));
    auto key = TaskKey(phone_.priv, me_.pub, t.task.nonce, taskId);
    for (const auto& piece : pieces) {
      std::array<uint8_t, 12> nonce{};
      const uint32_t i = uint32_t(t.chunks.size());
      for (int k = 0; k < 4; ++k) nonce[size_t(k)] = uint8_t(i >> (8 * k));
      auto sealed = SealChunk(*key, taskId, int64_t(i), nonce, AsBytes(piece));
      t.chunks.emplace_back(AsText(*sealed));
      t.plain += piece;
    }
    t.task.chunks = int64_t(t.chunks.size());
    t.task.bytes = int64_t(t.plain.size());
    t.task.sha256 = SHA256Hex(AsBytes(t.plain));
    return t;
  }
  // A task of n chunks of a few distinct bytes each.
  Sealed SealN(const std::string& taskId, int n) const {
    std::vector<std::string> pieces;
    for (int i = 0; i < n; ++i) pieces.push_back("part " + std::to_string(i) + ";");
    return Seal(taskId, taskId, pieces);
  }

  Result<std::string> Run(const Task& task) { return Receive(task, keys_, *client_); }
  std::string saveDir() const { return keys_.saveDir; }

  std::string dir_;
  Identity me_;
  Identity phone_;
  ReceiveKeys keys_;
  ChunkRelay net_;
  RouteCache routes_{RouteOptions{seconds(2), {}}};
  std::shared_ptr<Relay> client_;
};

TEST_F(ReceiveTest, LandsTheFileAndConfirmsReceiptAfterwards) {
  auto t = Seal("t-ok", "../Report", {"%PDF-1.4\n", "", "body", std::string(70000, 'z')});
  net_.Serve(t);
  auto path = Run(t.task);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, saveDir() + "/Report.pdf");
  EXPECT_EQ(readFile(*path), t.plain);
  EXPECT_EQ(listing(saveDir()), std::set<std::string>{"Report.pdf"});
  EXPECT_EQ(net_.FetchesOf("t-ok"), 4);
  EXPECT_EQ(net_.Receipts("t-ok"), 1u);
}

// Two tasks run at once. The first six chunk requests are held in the relay until all
// six are there: only three fetches of each task, each on its own, can make six.
TEST_F(ReceiveTest, EachTaskKeepsThreeChunkFetchesInFlightAndNeverMore) {
  constexpr int kChunks = 12;
  const std::vector<Sealed> tasks = {SealN("t-a", kChunks), SealN("t-b", kChunks)};
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  net_.OnRequest([&](const std::string&, int64_t) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, seconds(5), [&] { return arrived >= 2 * kChunkWorkers; });
  });
  for (const auto& t : tasks) net_.Serve(t);

  std::vector<Result<std::string>> results(tasks.size(), Error("not run"));
  {
    std::vector<std::jthread> runs;
    for (size_t k = 0; k < tasks.size(); ++k) runs.emplace_back([&, k] { results[k] = Run(tasks[k].task); });
  }
  EXPECT_EQ(net_.MostInFlight(), 2 * kChunkWorkers);
  for (size_t k = 0; k < tasks.size(); ++k) {
    const auto& id = tasks[k].task.taskId;
    ASSERT_TRUE(results[k].ok()) << results[k].error().message();
    EXPECT_EQ(readFile(*results[k]), tasks[k].plain);
    EXPECT_EQ(net_.MostInFlight(id), kChunkWorkers) << id;
    EXPECT_EQ(net_.FetchesOf(id), kChunks) << id;
  }
}

// A held chunk is answered only after every other chunk has been asked for, so the
// error reported is chosen by index, not by arrival.
TEST_F(ReceiveTest, TheLowestFailingChunkIsReportedAndEveryChunkIsTriedOnce) {
  struct Case {
    const char* name;
    std::map<int64_t, Fault> faults;
    int64_t held;      // -1: none
    std::string want;  // the whole error, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"500 at 2 and 5", {{2, Fault::kStatus500}, {5, Fault::kStatus500}}, 2, "fetch chunk 2: chunk 2: 500"},
      {"corrupt at 2, 500 at 5",
       {{2, Fault::kCorrupt}, {5, Fault::kStatus500}},
       2,
       "decrypt chunk 2: cipher: message authentication failed"},
      {"500 at 2, corrupt at 5", {{2, Fault::kStatus500}, {5, Fault::kCorrupt}}, 2, "fetch chunk 2: chunk 2: 500"},
      {"dropped at 2, corrupt at 5", {{2, Fault::kDrop}, {5, Fault::kCorrupt}}, 2, "fetch chunk 2: "},
      // As many failures as there are workers, first of all: the rest is still fetched.
      {"500 at 0, 1 and 2",
       {{0, Fault::kStatus500}, {1, Fault::kStatus500}, {2, Fault::kStatus500}},
       -1,
       "fetch chunk 0: chunk 0: 500"},
  };
  constexpr int kChunks = 10;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t-order-" + std::to_string(round++);
    auto t = SealN(id, kChunks);
    net_.Serve(t);
    for (const auto& [index, fault] : c.faults) net_.Break(id, index, fault);
    net_.OnRequest([&](const std::string& task, int64_t index) {
      if (task != id || index != c.held) return;
      const auto deadline = std::chrono::steady_clock::now() + seconds(5);
      while (net_.FetchesOf(id) < kChunks && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

    auto r = Run(t.task);
    ASSERT_FALSE(r.ok());
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
      EXPECT_GT(r.error().message().size(), c.want.size()) << "the cause is kept";
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    for (int i = 0; i < kChunks; ++i) EXPECT_EQ(net_.Fetches(id, i), 1) << "chunk " << i;
    EXPECT_EQ(net_.Receipts(id), 0u);
    EXPECT_TRUE(listing(saveDir()).empty());
  }
}

// The expected digest is compared as written: a digest in capitals is not the one
// this system writes or sends, so it never matches.
TEST_F(ReceiveTest, TheWholeFileMustMatchTheExpectedDigest) {
  const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  auto upper = [](std::string s) {
    for (char& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string digest;  // empty: the file's own
    bool lands;
  };
  const Case cases[] = {
      {"no chunks, digest of nothing", {}, emptyDigest, true},
      {"no chunks, another digest", {}, std::string(64, '0'), false},
      {"chunks, their own digest", {"ab", "cd"}, "", true},
      {"chunks, own digest in capitals", {"ab", "cd"}, "UPPER", false},
      {"chunks, digest of another file", {"ab", "cd"}, SHA256Hex(AsBytes("abce")), false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t-digest-" + std::to_string(round++);
    auto t = Seal(id, id, c.pieces);
    const std::string actual = t.task.sha256;
    if (c.digest == "UPPER") {
      t.task.sha256 = upper(actual);
    } else if (!c.digest.empty()) {
      t.task.sha256 = c.digest;
    }
    net_.Serve(t);

    auto r = Run(t.task);
    EXPECT_EQ(net_.FetchesOf(id), int(c.pieces.size()));
    if (c.lands) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(readFile(*r), t.plain);
      EXPECT_EQ(net_.Receipts(id), 1u);
      fs::remove(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "checksum mismatch: " + actual + " != " + t.task.sha256);
      EXPECT_EQ(net_.Receipts(id), 0u);
    }
    EXPECT_TRUE(listing(saveDir()).empty());
  }
}

TEST_F(ReceiveTest, AFailingReceiptIsOnlyLoggedAndTheFileStays) {
  auto t = SealN("t-receipt", 3);
  net_.Serve(t, /*receiptStatus=*/500);
  LogCapture log;
  auto r = Run(t.task);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(readFile(*r), t.plain);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"receipt failed for t-receipt: POST /v1/task/t-receipt/receipt: 500 nope"});
}

// Sets the process's file-size limit (and ignores SIGXFSZ) for its lifetime. Only
// regular files feel it; the test's own output goes to a pipe or a terminal.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

// A landing that fails leaves neither the file nor its ".part" behind, and the relay
// gets no receipt, so it keeps the chunks for the next try.
TEST_F(ReceiveTest, AFailedLandingLeavesNothingAndSendsNoReceipt) {
  // Several chunks: the limit cuts the file in the middle of the chunk sequence.
  auto t = Seal("t-land", "big", {std::string(3000, 'a'), std::string(3000, 'b'), std::string(3000, 'c')});
  net_.Serve(t);
  {
    SCOPED_TRACE("file-size limit");
    Result<std::string> r = Error("not run");
    {
      FileSizeLimit limit(4000);
      r = Run(t.task);
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "write: File too large");
    EXPECT_TRUE(listing(saveDir()).empty());
  }
  {
    SCOPED_TRACE("save folder below a file");
    std::ofstream(dir_ + "/plain") << "x";
    keys_.saveDir = dir_ + "/plain/saved";
    auto r = Run(t.task);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "save dir: Not a directory");
  }
  EXPECT_EQ(net_.Receipts("t-land"), 0u);
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"plain", "saved"}));
}

TEST_F(ReceiveTest, TasksThatCannotBeReceivedFailBeforeAnyFetch) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t chunks;
    std::string nonce;    // empty: the sealed task's
    std::string peerPub;  // empty: the phone's
    std::string want;     // the whole error, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"negative count", -1, "", "", "bad chunk count: -1"},
      {"most negative count", kMin, "", "", "bad chunk count: " + std::to_string(kMin)},
      {"one more than the most", kMaxChunks + 1, "", "", "too many chunks: " + std::to_string(kMaxChunks + 1)},
      {"largest count", kMax, "", "", "too many chunks: " + std::to_string(kMax)},
      {"nonce not base64", 2, "%%%", "", "derive key: "},
      {"peer key not a key", 2, "", "bm90IGEga2V5", "derive key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = SealN("t-early", 2);
    net_.Serve(t);
    t.task.chunks = c.chunks;
    if (!c.nonce.empty()) t.task.nonce = c.nonce;
    ReceiveKeys keys = keys_;
    if (!c.peerPub.empty()) keys.peerPub = c.peerPub;
    auto r = Receive(t.task, keys, *client_);
    ASSERT_FALSE(r.ok());
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  EXPECT_EQ(net_.FetchesOf("t-early"), 0);
  EXPECT_EQ(net_.Receipts("t-early"), 0u);
  EXPECT_FALSE(fs::exists(saveDir()));
}

// A task of thousands of chunks runs on a handful of threads, not one per chunk.
TEST_F(ReceiveTest, ThousandsOfChunksLandWithoutAThreadPerChunk) {
  constexpr int kChunks = 5000;
  std::vector<std::string> pieces;
  for (int i = 0; i < kChunks; ++i) pieces.emplace_back(1, char('a' + i % 26));
  auto t = Seal("t-many", "many", pieces);
  net_.Serve(t);
  const int before = threadCount();
  std::atomic<int> most{0};
  net_.OnRequest([&](const std::string&, int64_t) {
    int now = threadCount();
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
  });

  auto r = Run(t.task);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(readFile(*r), t.plain);
  EXPECT_EQ(net_.FetchesOf("t-many"), kChunks);
  // The relay's handler threads exist before the download; allow a few of the client's own.
  EXPECT_LE(most.load() - before, kChunkWorkers + 4) << "threads before: " << before;
}

}  // namespace
}  // namespace sv
