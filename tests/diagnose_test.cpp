/*
 * Tests diagnose(), which probes the relay's /v1/health route twice, directly and through the
 * system proxy, and returns an ordered JSON report that DiagText renders as text. Each test sets
 * the fixture's Config, points it at a FakeRelay or at a loopback port with no listener, runs
 * diagnose with a five-second limit and checks the probe entries, their key order or the whole
 * rendered report. SetUp clears every proxy variable and registers a scutil answer with HTTP
 * proxying off, so the report shows no system proxy unless a test sets one. Tests that set
 * HTTP_PROXY unset it again right after the run. PlatformText is checked against the build's
 * system and processor.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "peers/fake_relay.h"
#include "peers/fake_tools.h"
#include "peers/local_proxy.h"
#include "relay/diagnose.h"

namespace sv {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Collects the keys in stored order; with ordered_json that is insertion order, which lets tests
// pin the field order of a probe.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

class DiagnoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy variable left in the environment would change the route the "system proxy" probe
    // takes, so each test starts with all six unset.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(v);
    }
    // Canned scutil output with HTTP proxying disabled, read when the system proxy is looked up.
    tools_.Add("scutil", "<dictionary> {\n  HTTPEnable : 0\n}\n");
    cfg_.saveDir = "/home/u/Documents/Scanned";
  }

  // Every run uses the fixture's route cache, so a route chosen earlier in the same test shows up
  // as chosenRoute.
  nlohmann::ordered_json Run() { return diagnose(cfg_, routes_, Seconds(5)); }

  FakeTools tools_;
  FakeRelay relay_;
  // Built fresh for each test, so chosenRoute is empty unless the test calls Transport on it.
  RouteCache routes_{RouteOptions{Seconds(5), ""}};
  Config cfg_;
};

TEST_F(DiagnoseTest, ProbeResults) {
  struct Case {
    const char* name;
    int status;
    nlohmann::ordered_json probe;  // without "name" and "ms"
  };
  // Any non-2xx status, including 300, is a failed probe with a "server returned N" detail; a 204
  // succeeds and has no detail key.
  const Case cases[] = {
      {"503", 503, {{"ok", false}, {"status", 503}, {"detail", "server returned 503"}}},
      {"300", 300, {{"ok", false}, {"status", 300}, {"detail", "server returned 300"}}},
      {"204", 204, {{"ok", true}, {"status", 204}}},
  };
  cfg_.relay = relay_.Base();
  for (const auto& c : cases) {
    relay_.Handle("/v1/health", FakeRelay::Status(c.status, "body"));
    auto report = Run();
    ASSERT_EQ(report["probes"].size(), 2u) << c.name;
    for (int i = 0; i < 2; ++i) {
      auto probe = report["probes"][i];
      // Probe order is fixed: direct first, then system proxy.
      EXPECT_EQ(probe["name"], i == 0 ? "direct" : "system proxy") << c.name;
      EXPECT_TRUE(probe["ms"].is_number_integer()) << c.name;
      // The duration differs between runs, so name and ms are checked on their own and erased
      // before the rest is compared whole.
      probe.erase("name");
      probe.erase("ms");
      EXPECT_EQ(probe, c.probe) << c.name;
    }
  }
  // After the last case (204), a successful probe has its keys in the order name, ok, status, ms.
  EXPECT_THAT(Keys(Run()["probes"][0]), ElementsAre("name", "ok", "status", "ms"));
}

TEST_F(DiagnoseTest, UnreachableRelayGivesTheErrorText) {
  // A free port with no listener, so both probes fail to connect.
  cfg_.relay = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  auto report = Run();
  for (const auto& probe : report["probes"]) {
    EXPECT_THAT(Keys(probe), ElementsAre("name", "ok", "detail", "ms"));
    EXPECT_EQ(probe["ok"], false);
    // The detail starts with the method and full health URL, then the transport error text.
    EXPECT_THAT(probe["detail"].get<std::string>(), StartsWith("GET " + cfg_.relay + "/v1/health: "));
  }
}

TEST_F(DiagnoseTest, ReportLayout) {
  // The trailing slash of cfg.relay is kept, so the health path becomes //v1/health, and the fake
  // answers only there.
  relay_.Handle("//v1/health", FakeRelay::Status(204));
  cfg_.relay = relay_.Base() + "/";  // probed as stored
  cfg_.deviceId = "dev1";
  cfg_.peer = Peer{"p1", "K", "Phone", {}};
  auto report = Run();

  // The cache is only read: nothing chosen, and no request beyond the two probes.
  EXPECT_EQ(routes_.RouteText(), "");
  // Exactly two requests reach the relay: one per probe, nothing else.
  auto reqs = relay_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "//v1/health");

  // Every ms value is rewritten to 0 so the rendered report compares byte for byte.
  std::string text = std::regex_replace(DiagText(report), std::regex(R"("ms": \d+)"), R"("ms": 0)");
  // The top-level keys come out in alphabetical order, while each probe keeps its own insertion
  // order.
  EXPECT_EQ(text, R"({
  "chosenRoute": "",
  "os": ")" + PlatformText() + R"(",
  "paired": true,
  "probes": [
    {
      "name": "direct",
      "ok": true,
      "status": 204,
      "ms": 0
    },
    {
      "name": "system proxy",
      "ok": true,
      "status": 204,
      "ms": 0
    }
  ],
  "relay": ")" + cfg_.relay + R"(",
  "saveDir": "/home/u/Documents/Scanned",
  "systemProxy": "none detected"
}
)");
}

TEST_F(DiagnoseTest, ChosenRouteAndSystemProxy) {
  relay_.Handle("/v1/health", FakeRelay::Status(200));
  cfg_.relay = relay_.Base();
  // Asking the cache for a transport makes it choose a route, here direct, which the report then
  // shows.
  routes_.Transport(cfg_.relay);
  // Set after SetUp cleared the proxies and removed right after the run, so it does not leak into
  // later tests; the report echoes it as systemProxy.
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  auto report = Run();
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(report["chosenRoute"], "direct");
  EXPECT_EQ(report["systemProxy"], "http://127.0.0.1:9");
  // No peer was set in this test, so paired is false.
  EXPECT_EQ(report["paired"], false);
  // The system proxy probe went to the (closed) proxy, the direct one reached the relay.
  EXPECT_EQ(report["probes"][0]["ok"], true);
  EXPECT_EQ(report["probes"][1]["ok"], false);
}

// Known system and processor pairs use the names linux, darwin, amd64 and arm64; on any other
// build only the lower-case system/processor shape is checked.
TEST(PlatformText, NamesSystemAndProcessor) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(PlatformText(), "linux/amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(PlatformText(), "linux/arm64");
#elif defined(__APPLE__) && defined(__aarch64__)
  EXPECT_EQ(PlatformText(), "darwin/arm64");
#else
  EXPECT_THAT(PlatformText(), ::testing::MatchesRegex("[a-z]+/[a-z0-9_]+"));
#endif
}

}  // namespace
}  // namespace sv
