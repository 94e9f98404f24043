// sarvonel-relay: an in-memory relay for development and tests, so that a receiver and
// the phone simulator can pair and exchange tasks on one machine with no outside
// service. It listens only on a loopback address and keeps nothing on disk.
//
//   sarvonel-relay [-listen 127.0.0.1:8787]
//
// Port 0 takes any free port; the line "relay: listening on http://HOST:PORT" on
// standard error tells which. Each request is logged as "relay: METHOD PATH STATUS".
// SIGINT or SIGTERM stop it cleanly.
//
// Receiver side (what the receiver's relay client speaks):
//   GET  /v1/health                        200 "ok"
//   POST /v1/pair/start {deviceName, platform, pub}
//                                          200 {deviceId, pairCode, expiresIn}; a new
//                                          receiver device id ("rcv-" + hex) on every start;
//                                          codes are 8 characters of
//                                          23456789ABCDEFGHJKMNPQRSTUVWXYZ, valid 900 s
//   GET  /v1/pair/status?deviceId=ID       200 {paired, peer: {deviceId, pub, deviceName} | null};
//                                          404 unknown device
//   GET  /v1/inbox?deviceId=ID             200 {tasks: [Task...]}: complete, not receipted,
//                                          addressed to ID, oldest first
//   GET  /v1/events?deviceId=ID            200 text/event-stream, held open: ": ok" at once,
//                                          "event: task" + "data: <Task>" when a task for ID
//                                          becomes complete, ": ping" after 15 s of silence;
//                                          several streams per device
//   GET  /v1/task/ID/chunk/N               200 the sealed bytes as uploaded; 404 unknown
//   POST /v1/task/ID/receipt               200 {ok}; drops the chunks, leaves the inbox
//   POST /v1/device/lan {addresses, deviceId}
//                                          200 {ok}; stores the list
//
// Phone side:
//   POST /v1/pair/claim {pairCode, deviceId, pub, deviceName}
//                                          200 {receiverDeviceId, receiverPub, receiverName};
//                                          404 unknown pair code, 409 already claimed,
//                                          410 pair code expired (codes match in any case)
//   POST /v1/task {to, task: {taskId, chunks, bytes, nonce, sha256, from, name}}
//                                          201 {taskId}; 409 task exists; 400 bad task id
//                                          (only letters, digits, "-", "_", "." and not
//                                          starting with "."). A task of 0 chunks is
//                                          complete at once.
//   PUT  /v1/task/ID/upload/N  (sealed chunk as the body)
//                                          200 {have, complete}; 404 unknown task,
//                                          400 index out of range, 410 task receipted.
//                                          The upload that completes the task announces it.
//   GET  /v1/device/lan?deviceId=RECEIVER  200 {addresses} (empty when none reported)
//
// Development controls (not recorded in the request log):
//   POST /dev/fault {taskId, index, kind, times}
//        kind "drop" (the connection closes halfway through the chunk body), "500"
//        (500 "injected fault") or "stall" (no answer until the relay stops); applies to
//        the next `times` (default 1) downloads of that chunk, or of any chunk of the
//        task when index is absent or null, then clears. Arming a task and index again
//        replaces the earlier fault.
//   POST /dev/announce {taskId}             sends the task's event again on its
//                                          receiver's streams: 200 {streams}; 409 when not
//                                          complete (a receipted task may be re-announced)
//   POST /dev/fail-pair-start {times}       the next `times` pair starts get 503 "busy"
//   GET  /dev/requests[?since=SEQ]          [{seq, method, path, body, bytes}], the last
//                                          10,000 requests; path with its query; body only
//                                          up to 4 KiB (bytes is always the full size)
//   GET  /dev/streams                       {deviceId: number of open event streams}
//   GET  /dev/tasks                         [{taskId, to, chunks, have, complete, receipted,
//                                          faults: [{index, kind, times}]}]
//
// Errors are plain text followed by a line feed; JSON answers are one object (or, for
// the /dev/ lists, one array) followed by a line feed.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "common/flags.h"
#include "common/loopback.h"
#include "relay/server.h"
#include "relay/state.h"

namespace {

constexpr const char* kUsage =
    "usage: sarvonel-relay [-listen HOST:PORT]\n"
    "\n"
    "An in-memory development relay on a loopback address (127.0.0.0/8, ::1 or localhost).\n"
    "The endpoints are listed in tools/README.md.\n"
    "\n";

int Run(int argc, char** argv) {
  sv::devtools::Flags flags({{"listen", "ADDR", "127.0.0.1:8787", "loopback address to listen on; port 0 for any"}});
  auto parsed = flags.Parse({argv + 1, static_cast<size_t>(argc - 1)});
  if (flags.HelpAsked()) {
    std::fputs(kUsage, stdout);
    std::fputs(flags.Describe().c_str(), stdout);
    return 0;
  }
  if (parsed.ok() && !flags.Positional().empty()) {
    parsed = sv::Error::format("unexpected argument: {}", flags.Positional().front());
  }
  if (!parsed) {
    std::fprintf(stderr, "sarvonel-relay: %s\n%s%s", parsed.error().message().c_str(), kUsage,
                 flags.Describe().c_str());
    return 2;
  }
  auto at = sv::devtools::ParseHostPort(flags.Get("listen"));
  if (!at) {
    std::fprintf(stderr, "sarvonel-relay: -listen: %s\n", at.error().message().c_str());
    return 2;
  }

  // Signals are taken by this thread alone, through sigtimedwait, so that stopping never
  // runs inside a signal handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sv::devrelay::RelayState state;
  sv::devrelay::RelayServer server(state);
  auto port = server.Bind(*at);
  if (!port) {
    sv::Log("relay: {}", port.error().message());
    return 1;
  }
  at->port = *port;
  sv::Log("relay: listening on http://{}", at->Display());

  std::atomic<bool> ended{false};
  sv::Result<void> served;
  std::thread serving([&] {
    served = server.Serve();
    ended = true;
  });
  const timespec tick{0, 200'000'000};
  while (!ended) {
    int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      sv::Log("relay: stopping");
      server.Stop();
      break;
    }
  }
  serving.join();
  if (!served) {
    sv::Log("relay: {}", served.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
