/*
 * Checks how the receiver pairs through the relay. shortErr must shorten error texts for the
 * offline line. The pairing loop asks /v1/pair/start for a code, polls /v1/pair/status with the
 * returned device id, and stores the peer once one is reported. Each test builds a CoreFixture
 * whose fake relay gets a handler per route, starts the loop, and waits with Eventually on the UI
 * snapshot, the log or counters kept by the handlers. FastTimings keeps poll counts and retries
 * short.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "base/log.h"
#include "core_fixture.h"

namespace sv {
namespace {

TEST(ShortErr, KeepsAShortLastPartAndCutsLongTextsByBytes) {
  const std::string prefix = "Can't reach the server \u2014 ";
  // Measured from the last ": ", separator included: 59 bytes is short, 60 is not.
  const std::string part59(57, 'x');
  // "outer: " plus 57 letters gives a last part of 2 + 57 = 59 bytes, which is shown alone; 58
  // letters make 60 bytes, so the whole text is shown.
  const std::string part60(58, 'x');
  // With no separator, 130 bytes are cut to 110 and followed by an ellipsis.
  const std::string long130(130, 'y');
  struct Case {
    std::string error;
    std::string shown;
  } cases[] = {
      {"POST /v1/pair/start: 503 busy", "503 busy"},
      {"a: b: c", "c"},
      {": starts with the separator", ": starts with the separator"},
      {"outer: " + part59, part59},
      {"outer: " + part60, "outer: " + part60},
      {"no separator", "no separator"},
      {long130, std::string(110, 'y') + "\u2026"},
      // 109 ASCII bytes then a two-byte letter: the cut at 110 bytes splits it.
      {std::string(109, 'z') + "\u00e9" + "tail", std::string(109, 'z') + "\xc3" + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortErr(Error(c.error)), prefix + c.shown) << c.error;
}

std::function<void(const httplib::Request&, httplib::Response&)> PairStartOk(std::atomic<int>& starts) {
  // starts is captured by reference and must outlive the handler. Every call gets its own number,
  // so "rcv-n" and "CODEn" show which start produced them.
  return [&starts](const httplib::Request&, httplib::Response& res) {
    int n = ++starts;
    res.set_content(nlohmann::json{{"deviceId", "rcv-" + std::to_string(n)},
                                   {"pairCode", "CODE" + std::to_string(n)},
                                   {"expiresIn", 600}}.dump(),
                    "application/json");
  };
}

TEST(PairingLoop, ShowsTheOfflineReasonUntilAStartSucceeds) {
  struct Case {
    int healthStatus;
    std::string suffix;
  } cases[] = {{204, ""}, {404, " (via none reachable)"}};
  for (const auto& c : cases) {
    CoreFixture f(/*paired=*/false);
    f.relay.Handle("GET", "/v1/health", FakeRelay::Status(c.healthStatus));
    std::atomic<int> calls{0}, starts{0};
    auto ok = PairStartOk(starts);
    f.relay.Handle("POST", "/v1/pair/start", [&](const httplib::Request& req, httplib::Response& res) {
      // The first two starts fail with 503, and the third is answered by PairStartOk with the
      // first number.
      if (++calls <= 2) {
        res.status = 503;
        res.set_content("busy\n", "text/plain");
        return;
      }
      ok(req, res);
    });
    f.relay.Handle("GET", "/v1/pair/status", FakeRelay::Json(200, R"({"paired":false,"peer":null})"));
    f.app->renewRelay();
    // The capture is set up before the loop starts, so the loop's first log lines are caught.
    LogCapture log;
    f.app->startPairingLoop();

    ASSERT_TRUE(Eventually([&] { return !f.ui.Snapshot().offline.empty(); }));
    // The trailing newline of the "busy" body must not appear in the shown reason.
    EXPECT_EQ(f.ui.Snapshot().offline, "Can't reach the server \u2014 503 busy" + c.suffix);
    ASSERT_TRUE(Eventually([&] { return f.ui.Snapshot().pairCode == "CODE1"; }));
    // The offline reason must be cleared once a code arrives.
    EXPECT_EQ(f.ui.Snapshot().offline, "");
    EXPECT_EQ(f.store->Get()->deviceId, "rcv-1");
    const std::string route = c.healthStatus == 204 ? "direct" : "none reachable";
    EXPECT_TRUE(log.Contains("pairing via " + route + ": POST /v1/pair/start: 503 busy"));
  }
}

TEST(AwaitPair, ExpiresAfterExactlyTheConfiguredPollsThenStartsAgain) {
  CoreFixture f(/*paired=*/false);
  std::atomic<int> starts{0};
  f.relay.Handle("POST", "/v1/pair/start", PairStartOk(starts));
  f.relay.Handle("GET", "/v1/pair/status", FakeRelay::Json(200, R"({"paired":false})"));
  f.app->startPairingLoop();

  ASSERT_TRUE(Eventually([&] { return starts.load() >= 2; }));
  auto polls = f.relay.RequestsTo("/v1/pair/status");
  // Every poll before the second start asked with the first device id.
  int firstCode = 0;
  // Counts the polls made with the first device id; exactly pairPolls of them must come before the
  // code expires and a second start runs.
  for (const auto& r : polls) firstCode += r.target == "/v1/pair/status?deviceId=rcv-1";
  EXPECT_EQ(firstCode, FastTimings().pairPolls);
  EXPECT_TRUE(Eventually([&] { return f.ui.Snapshot().pairCode == "CODE2"; }));
  EXPECT_FALSE(f.ui.Snapshot().expired) << "a new code clears the expired mark";
}

TEST(AwaitPair, KeepsWaitingThroughANullPeerThenStoresThePeer) {
  CoreFixture f(/*paired=*/false);
  std::atomic<int> starts{0}, polls{0};
  f.relay.Handle("POST", "/v1/pair/start", PairStartOk(starts));
  const std::string phonePub = f.phone.pub;
  f.relay.Handle("GET", "/v1/pair/status", [&](const httplib::Request&, httplib::Response& res) {
    // The first two polls report paired with a null peer, which must not end the wait; the third
    // carries the peer.
    if (++polls < 3) {
      res.set_content(R"({"paired":true,"peer":null})", "application/json");
      return;
    }
    res.set_content(nlohmann::json{{"paired", true},
                                   {"peer", {{"deviceId", "phone-9"}, {"pub", phonePub}, {"deviceName", "Ana's phone"}}}}
                        .dump(),
                    "application/json");
  });
  LogCapture log;
  f.app->startPairingLoop();

  ASSERT_TRUE(Eventually([&] { return f.ui.Snapshot().paired; }));
  EXPECT_EQ(f.ui.Snapshot().peerName, "Ana's phone");
  EXPECT_EQ(f.ui.Snapshot().pairCode, "");
  ASSERT_TRUE(Eventually([&] { return log.Contains("paired with Ana's phone"); }));
  auto cfg = f.store->Get();
  ASSERT_TRUE(cfg->Paired());
  EXPECT_EQ(cfg->peer->deviceId, "phone-9");
  // The peer is on disk, not only in memory.
  auto onDisk = LoadConfig(f.store->path());
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(onDisk->peer, cfg->peer);
  // Pairing is expected to request autostart exactly once.
  EXPECT_EQ(f.desktop.Calls(), std::vector<std::string>{"autostart"});
  // Three polls and one start mean the null-peer answers did not trigger a new code.
  EXPECT_EQ(polls.load(), 3);
  EXPECT_EQ(starts.load(), 1);
}

TEST(AwaitPair, AFailedAutostartIsLoggedAndThePairingStands) {
  CoreFixture f(/*paired=*/false);
  f.desktop.autostartResult = Error("launchctl: exit status 1");
  std::atomic<int> starts{0};
  f.relay.Handle("POST", "/v1/pair/start", PairStartOk(starts));
  f.relay.Handle("GET", "/v1/pair/status",
                 FakeRelay::Json(200, nlohmann::json{{"paired", true},
                                                     {"peer", {{"deviceId", "p"}, {"pub", f.phone.pub}, {"deviceName", "P"}}}}
                                          .dump()));
  LogCapture log;
  f.app->startPairingLoop();
  ASSERT_TRUE(Eventually([&] { return log.Contains("paired with P"); }));
  EXPECT_TRUE(log.Contains("autostart: launchctl: exit status 1"));
  // An autostart failure must not undo the stored pairing.
  EXPECT_TRUE(f.store->Get()->Paired());
}

TEST(PairingLoop, EndsWithoutAnotherStartOncePaired) {
  Timings t = FastTimings();
  // A 200 ms retry leaves time to pair through the store while the loop sleeps after its first
  // failed start.
  t.pairRetry = Millis(200);
  CoreFixture f(/*paired=*/false, t);
  std::atomic<int> starts{0};
  f.relay.Handle("POST", "/v1/pair/start", [&](const httplib::Request&, httplib::Response& res) {
    ++starts;
    res.status = 503;
  });
  // Runs pairingLoop on its own thread, so its return can be awaited through the future.
  auto loop = std::async(std::launch::async, [&] { f.app->pairingLoop(); });
  ASSERT_TRUE(Eventually([&] { return starts.load() >= 1; }));
  // Paired by another path while the loop sleeps: the loop ends by itself, asking for no code.
  (void)f.store->Update([&](Config& c) {
    c.deviceId = "rcv-x";
    c.peer = Peer{"phone-1", f.phone.pub, "Test Phone", {}};
  });
  // The 20-second bound turns a loop that never ends into a failure rather than a hang.
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(starts.load(), 1);
}

TEST(PairingLoop, ARetryWhileOneRunsMakesItTryAtOnceInsteadOfStartingAnother) {
  Timings t = FastTimings();
  t.pairRetry = std::chrono::hours(1);  // only a wake can bring the next attempt
  CoreFixture f(/*paired=*/false, t);
  std::atomic<int> starts{0};
  f.relay.Handle("POST", "/v1/pair/start", [&](const httplib::Request&, httplib::Response& res) {
    ++starts;
    res.status = 503;
  });
  f.app->startPairingLoop();
  ASSERT_TRUE(Eventually([&] { return starts.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return !f.ui.Snapshot().offline.empty(); }));

  // A second call while the loop sleeps must wake it for exactly one more start, not run a second
  // loop.
  f.app->startPairingLoop();
  ASSERT_TRUE(Eventually([&] { return starts.load() == 2; }));
  f.app->startPairingLoop();
  ASSERT_TRUE(Eventually([&] { return starts.load() == 3; }));
  // Still one loop: no further attempt comes without another request.
  std::this_thread::sleep_for(Millis(100));
  EXPECT_EQ(starts.load(), 3);
}

}  // namespace
}  // namespace sv
