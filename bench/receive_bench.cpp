// The relay download of one task against a relay on loopback: throughput next to a
// plain parallel download of the same chunks, and peak memory next to the file size.
//
// For each file size, three processes keep the numbers apart: the relay (which holds
// the sealed chunks), and a fresh receiver process whose peak resident size (VmHWM)
// belongs to this size alone. In the receiver, the baseline fetches every chunk with
// three parallel connections and throws the bytes away; Receive then fetches, opens,
// joins, hashes and lands the same chunks. Nothing is asserted.
//
//   receive_bench [MiB ...]     (default: 64 256)
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/keys.h"
#include "relay/http.h"
#include "relay/relay.h"
#include "relay/route.h"
#include "transfer/crypto.h"
#include "transfer/receive.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each chunk holds 1 MiB of plaintext, so a size argument of N MiB means N chunks.
constexpr size_t kChunk = size_t(1) << 20;
// Every timing reported is the fastest of this many rounds.
constexpr int kRounds = 3;
const std::string kTaskId = "bench-task";
const std::string kNonce = "AAECAwQFBgcICQoLDA0ODw==";

// std::_Exit ends the process without running atexit handlers or static destructors and without
// flushing stdio. This applies to the forked children as well as the parent.
void die(const std::string& what) {
  std::fprintf(stderr, "receive_bench: %s\n", what.c_str());
  std::_Exit(1);
}

// Peak resident size of this process so far, in bytes.
size_t peakResident() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The line reads like "VmHWM:   20480 kB". After the 6-character key, stoull skips the blanks
    // and stops at " kB", giving 20480 * 1024 = 20971520 bytes. If the line is absent, the result
    // is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void writeAll(int fd, const std::string& s) {
  // This makes a single write call, and any short write is treated as a failure.
  if (::write(fd, s.data(), s.size()) != ssize_t(s.size())) die("pipe write");
}
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  // The loop reads until end of file, so the reader only returns once the writing process has
  // closed its end of the pipe.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

// The relay process: seals the file and serves its chunks until killed. Reports
// "<port> <sha256>" on fd once it listens.
[[noreturn]] void serveRelay(const sv::Identity& phone, const sv::Identity& receiver, size_t mib, int fd) {
  // The relay seals with the phone's private key and the receiver's public key. The receiver is
  // later given the mirrored pair.
  auto key = sv::TaskKey(phone.priv, receiver.pub, kNonce, kTaskId);
  if (!key) die(key.error().message());
  // Seeding with the size makes the content of each file size the same from run to run.
  std::mt19937_64 rng(mib);
  std::vector<std::string> sealed(mib);
  sv::Bytes whole;
  whole.reserve(mib * kChunk);
  for (size_t i = 0; i < mib; ++i) {
    sv::Bytes plain(kChunk);
    // The fill goes 8 random bytes at a time, which relies on kChunk being a multiple of 8.
    for (size_t k = 0; k < kChunk; k += 8) {
      const uint64_t v = rng();
      std::memcpy(plain.data() + k, &v, 8);
    }
    std::array<uint8_t, 12> nonce{};
    // The chunk index fills the first bytes of the nonce and the rest stay zero, so each chunk
    // gets a distinct nonce.
    std::memcpy(nonce.data(), &i, sizeof i);
    auto s = sv::SealChunk(*key, kTaskId, int64_t(i), nonce, plain);
    if (!s) die(s.error().message());
    sealed[i].assign(s->begin(), s->end());
    whole.insert(whole.end(), plain.begin(), plain.end());
  }
  // This digest of the whole plaintext is what the receiver gets as the task's sha256.
  const std::string digest = sv::SHA256Hex(whole);
  // Swapping with an empty vector frees the plaintext copy, so the serving relay holds only the
  // sealed chunks.
  sv::Bytes().swap(whole);

  httplib::Server server;
  server.Get("/v1/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.Get(R"(/v1/task/([^/]+)/chunk/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const size_t i = std::stoull(req.matches[2]);
    // An unknown task id or an index at or past the chunk count gets a 404 with no body.
    if (req.matches[1] != kTaskId || i >= sealed.size()) {
      res.status = 404;
      return;
    }
    res.set_content(sealed[i], "application/octet-stream");
  });
  // Receipts are accepted and answered with an empty JSON object.
  server.Post(R"(/v1/task/([^/]+)/receipt)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}\n", "application/json");
  });
  // The server binds a free port on loopback. The port is reported before the accept loop starts.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) die("cannot listen on loopback");
  writeAll(fd, std::to_string(port) + " " + digest);
  ::close(fd);
  // This blocks serving requests until the parent sends SIGTERM.
  server.listen_after_bind();
  std::_Exit(0);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Three connections take chunk indexes from one counter and discard the bodies.
double baselineSeconds(const std::string& base, size_t chunks) {
  // The direct rule connects straight to the loopback relay.
  sv::HttpTransport transport(sv::HttpTransport::Rule::Direct, "");
  // Each worker claims the next index with fetch_add and stops once the claimed index reaches the
  // chunk count, so each chunk is fetched exactly once.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  {
    // The jthreads join when this block ends, so the elapsed time covers every download.
    std::vector<std::jthread> pool;
    for (int w = 0; w < sv::kChunkWorkers; ++w) {
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < chunks;) {
          sv::HttpRequest req;
          req.method = "GET";
          req.url = base + "/v1/task/" + kTaskId + "/chunk/" + std::to_string(i);
          size_t got = 0;
          // The body callback only counts bytes and returns true to keep receiving.
          auto out = transport.Send(req, [&](long, std::string_view piece) {
            got += piece.size();
            return true;
          });
          // A response counts only if it is a 200 whose body is exactly one sealed chunk,
          // plaintext plus overhead.
          if (out.status != 200 || out.error || got != kChunk + sv::kChunkOverhead) failed = true;
        }
      });
    }
  }
  if (failed) die("baseline download failed");
  return seconds(Clock::now() - start);
}

// The receiver process: reports "<baseline s> <receive s> <peak before> <peak after>".
[[noreturn]] void runReceiver(const sv::Identity& receiver, const sv::Identity& phone, size_t mib, int port,
                              const std::string& digest, int fd) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The process id in the folder name keeps concurrent runs from sharing a save folder.
  const std::string saveDir = (std::filesystem::temp_directory_path() /
                               ("sv-receive-bench-" + std::to_string(::getpid()))).string();
  sv::RouteCache routes;
  auto relay = sv::NewRelay(base, routes);

  // Starting at 1e9 lets the first round's time replace the starting value.
  double baseline = 1e9, receive = 1e9;
  for (int r = 0; r < kRounds; ++r) baseline = std::min(baseline, baselineSeconds(base, mib));
  // This reading is taken after the baseline rounds, so it already includes their memory.
  const size_t peakBefore = peakResident();

  sv::Task task;
  task.taskId = kTaskId;
  task.chunks = int64_t(mib);
  task.nonce = kNonce;
  task.sha256 = digest;
  task.name = "bench.pdf";
  const sv::ReceiveKeys keys{receiver.priv, phone.pub, saveDir};
  for (int r = 0; r < kRounds; ++r) {
    const auto start = Clock::now();
    auto path = sv::Receive(task, keys, *relay);
    const double took = seconds(Clock::now() - start);
    if (!path) die(path.error().message());
    // Each landed file is deleted, so the next round writes a fresh one.
    std::filesystem::remove(*path);
    receive = std::min(receive, took);
  }
  std::filesystem::remove_all(saveDir);
  // The four numbers are written space-separated, in the order benchSize's sscanf reads them.
  writeAll(fd, std::to_string(baseline) + " " + std::to_string(receive) + " " + std::to_string(peakBefore) + " " +
                   std::to_string(peakResident()));
  ::close(fd);
  std::_Exit(0);
}

// Pipe never closes its descriptors; each process closes the ends it does not use, and closes the
// rest when done.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    r = fds[0];
    w = fds[1];
  }
};

void benchSize(const sv::Identity& receiver, const sv::Identity& phone, size_t mib) {
  Pipe relayPipe;
  const pid_t relayPid = ::fork();
  if (relayPid < 0) die("fork");
  if (relayPid == 0) {
    ::close(relayPipe.r);
    serveRelay(phone, receiver, mib, relayPipe.w);
  }
  ::close(relayPipe.w);
  int port = 0;
  std::string digest;
  {
    const std::string hello = readAll(relayPipe.r);
    ::close(relayPipe.r);
    // The hello is "<port> <digest>". If it is empty or has no space, the relay failed before
    // listening.
    const size_t sp = hello.find(' ');
    if (sp == std::string::npos) die("relay did not start");
    port = std::stoi(hello.substr(0, sp));
    digest = hello.substr(sp + 1);
  }

  Pipe resultPipe;
  // The receiver is forked from the small parent, not from the relay, so its peak resident size
  // reflects only its own work.
  const pid_t receiverPid = ::fork();
  if (receiverPid < 0) die("fork");
  if (receiverPid == 0) {
    ::close(resultPipe.r);
    runReceiver(receiver, phone, mib, port, digest, resultPipe.w);
  }
  ::close(resultPipe.w);
  const std::string result = readAll(resultPipe.r);
  ::close(resultPipe.r);
  ::waitpid(receiverPid, nullptr, 0);
  ::kill(relayPid, SIGTERM);
  ::waitpid(relayPid, nullptr, 0);

  double baseline = 0, receive = 0;
  unsigned long long peakBefore = 0, peakAfter = 0;
  // Fewer than four fields means the receiver died before reporting.
  if (std::sscanf(result.c_str(), "%lf %lf %llu %llu", &baseline, &receive, &peakBefore, &peakAfter) != 4) {
    die("receiver failed");
  }
  const double fileBytes = double(mib) * double(kChunk);
  const double mibs = double(mib);
  // Throughput is MiB divided by seconds. For example, 64 MiB with a 0.5 s baseline and a 0.8 s
  // receive prints 128.0 and 80.0 MiB/s and a ratio of 0.62. The peak is also shown as a multiple
  // of the file size.
  std::printf("%4zu MiB  baseline %7.1f MiB/s  receive %7.1f MiB/s  ratio %.2f  "
              "peak RSS %6.1f MiB = %.2fx file (%.1f MiB before the download)\n",
              mib, mibs / baseline, mibs / receive, baseline / receive, double(peakAfter) / (1 << 20),
              double(peakAfter) / fileBytes, double(peakBefore) / (1 << 20));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  // Each argument is a file size in MiB.
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {64, 256};

  // Both identities are made once here and inherited by every forked relay and receiver.
  auto receiver = sv::NewIdentity();
  auto phone = sv::NewIdentity();
  if (!receiver || !phone) die("identity");
  std::printf("chunks of 1 MiB, best of %d rounds; ratio = baseline time / receive time\n", kRounds);
  for (size_t mib : sizes) benchSize(*receiver, *phone, mib);
  return 0;
}
