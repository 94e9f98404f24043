/*
 * Tests RouteCache, which probes the relay's health endpoint first directly and then through the
 * system proxy. It keeps the first route that answers, logs "outbound route: <text>" and hands the
 * same transport to every caller until Reset. Concurrent callers share one probe, and a Reset
 * during a probe discards that probe's result. The remaining tests cover the proxy lookup: parsing
 * scutil's proxy dump, running the tool, and systemProxy, which tries the environment variables
 * before the network settings. Proxy variables are cleared around every fixture test, and fake
 * tools stand in for scutil.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "peers/fake_relay.h"
#include "peers/fake_tools.h"
#include "peers/local_proxy.h"
#include "relay/http.h"
#include "relay/route.h"

namespace sv {
namespace {

// Both spellings of each variable are listed because the cases below show that lower case wins and
// upper case is the fallback.
const char* const kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

void ClearProxyVars() {
  for (const char* v : kProxyVars) unsetenv(v);
}

// A health answer that tells the proxied request (tinyproxy adds "Via") from the direct one.
FakeRelay::Handler HealthBy(int direct, int proxied) {
  // The status is chosen per request, so one handler answers the direct probe and the proxied
  // probe differently.
  return [=](const httplib::Request& req, httplib::Response& res) {
    res.status = req.has_header("Via") ? proxied : direct;
  };
}

class RouteTest : public ::testing::Test {
 protected:
  // Clearing in TearDown as well keeps a setenv made inside a test from leaking into later tests.
  void SetUp() override { ClearProxyVars(); }
  void TearDown() override { ClearProxyVars(); }

  FakeRelay relay_;
  RouteCache routes_{RouteOptions{Seconds(5), ""}};
};

TEST_F(RouteTest, ChoosesTheFirstRouteThatAnswers) {
  if (!LocalProxy::Installed(LocalProxy::kHttp)) GTEST_SKIP() << "tinyproxy is not installed";
  LocalProxy proxy(LocalProxy::kHttp);
  // The fake relay uses plain http, so HTTP_PROXY is the variable that sends the second probe
  // through tinyproxy.
  setenv("HTTP_PROXY", proxy.Url().c_str(), 1);

  struct Case {
    const char* name;
    int direct, proxied;
    std::string text;
    HttpTransport::Rule rule;
  };
  // The cases put the passing range at 2xx, since 299 passes and 300 fails. When neither route
  // answers, the rule stays SystemProxy while the text reads "none reachable".
  const Case cases[] = {
      {"direct answers 204", 204, 500, "direct", HttpTransport::Rule::Direct},
      {"direct 404, proxy 200", 404, 200, "system proxy", HttpTransport::Rule::SystemProxy},
      {"direct 503, proxy 299", 503, 299, "system proxy", HttpTransport::Rule::SystemProxy},
      {"neither", 503, 300, "none reachable", HttpTransport::Rule::SystemProxy},
  };
  for (const auto& c : cases) {
    relay_.Handle("/v1/health", HealthBy(c.direct, c.proxied));
    // Reset clears the cached choice so each case probes afresh, and RouteText is empty until a
    // choice is made.
    routes_.Reset();
    EXPECT_EQ(routes_.RouteText(), "") << c.name;
    LogCapture log;
    auto transport = routes_.Transport(relay_.Base());
    ASSERT_TRUE(transport) << c.name;
    EXPECT_EQ(transport->rule(), c.rule) << c.name;
    EXPECT_EQ(routes_.RouteText(), c.text) << c.name;
    // Exactly one log line is written per choice.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"outbound route: " + c.text}) << c.name;
    // Chosen once: later callers get the same transport without a probe.
    relay_.ClearRequests();
    EXPECT_EQ(routes_.Transport(relay_.Base()), transport) << c.name;
    EXPECT_TRUE(relay_.Requests().empty()) << c.name;
  }
}

TEST_F(RouteTest, UnreachableRelayKeepsTheSystemProxyRule) {
  LogCapture log;
  // Nothing listens on this port, so both probes fail.
  auto transport = routes_.Transport("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()));
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->rule(), HttpTransport::Rule::SystemProxy);
  EXPECT_EQ(routes_.RouteText(), "none reachable");
  EXPECT_TRUE(log.Contains("outbound route: none reachable"));
}

TEST_F(RouteTest, TheWinningProbesConnectionServesLaterRequests) {
  relay_.Handle("/v1/health", FakeRelay::Status(200, "ok\n"));
  auto transport = routes_.Transport(relay_.Base());
  HttpRequest req;
  req.method = "GET";
  req.url = relay_.Base() + "/v1/inbox";
  // The path has no handler, so 404 is expected. Two requests over one connection show that the
  // request reused the probe's kept-alive connection.
  auto out = transport->Send(req, DiscardBody());
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(relay_.Requests().size(), 2u);
  EXPECT_EQ(relay_.Connections(), 1u);
}

TEST_F(RouteTest, ResetChoosesAgain) {
  relay_.Handle("/v1/health", FakeRelay::Status(204));
  auto first = routes_.Transport(relay_.Base());
  EXPECT_EQ(routes_.RouteText(), "direct");
  routes_.Reset();
  EXPECT_EQ(routes_.RouteText(), "");
  auto second = routes_.Transport(relay_.Base());
  // After Reset a fresh transport object is built, not the cached one, and the health endpoint is
  // probed again.
  EXPECT_NE(first, second);
  EXPECT_EQ(routes_.RouteText(), "direct");
  EXPECT_EQ(relay_.RequestsTo("/v1/health").size(), 2u);
}

// Holds every health answer until Release().
class HeldHealth {
 public:
  FakeRelay::Handler Handler() {
    return [this](const httplib::Request&, httplib::Response& res) {
      arrived_ = true;
      // Blocks the server thread serving the probe until Release, keeping the choice in progress.
      released_.wait();
      res.status = 204;
    };
  }
  void WaitArrived() const {
    while (!arrived_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Release() { release_.set_value(); }

 private:
  std::atomic<bool> arrived_{false};
  std::promise<void> release_;
  // Declared after release_, so the promise exists when get_future runs. The future is shared so
  // every held probe can wait on it.
  std::shared_future<void> released_{release_.get_future().share()};
};

TEST_F(RouteTest, CallersDuringAChoiceWaitForIt) {
  HeldHealth health;
  relay_.Handle("/v1/health", health.Handler());
  auto first = std::async(std::launch::async, [&] { return routes_.Transport(relay_.Base()); });
  health.WaitArrived();
  // Started only after the first probe has arrived, so this caller must find a choice already
  // running.
  auto second = std::async(std::launch::async, [&] { return routes_.Transport(relay_.Base()); });
  // RouteText must answer, with "", while the probe is held, so it cannot wait on the choice.
  EXPECT_EQ(routes_.RouteText(), "");  // readable while the choice runs
  health.Release();
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a, b);
  // One health request shows the second caller waited for the first probe instead of starting its
  // own.
  EXPECT_EQ(relay_.RequestsTo("/v1/health").size(), 1u);
}

TEST_F(RouteTest, AResetDuringAChoiceDropsItsResult) {
  HeldHealth health;
  relay_.Handle("/v1/health", health.Handler());
  auto first = std::async(std::launch::async, [&] { return routes_.Transport(relay_.Base()); });
  health.WaitArrived();
  // The Reset lands while the probe is held, so its result must not be cached.
  routes_.Reset();
  health.Release();
  EXPECT_TRUE(first.get());  // the caller that chose still gets a transport
  EXPECT_EQ(routes_.RouteText(), "");
  relay_.Handle("/v1/health", FakeRelay::Status(204));
  routes_.Transport(relay_.Base());
  EXPECT_EQ(routes_.RouteText(), "direct");
  // The second probe shows the held result was discarded rather than kept.
  EXPECT_EQ(relay_.RequestsTo("/v1/health").size(), 2u);
}

TEST_F(RouteTest, ConcurrentTransportResetAndRouteText) {
  relay_.Handle("/v1/health", FakeRelay::Status(204));
  const std::set<std::string> texts = {"", "direct"};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread index so each thread's random mix of operations repeats from run to
      // run.
      std::mt19937 rng(t);
      for (int i = 0; i < 40; ++i) {
        switch (rng() % 3) {
          case 0:
            if (!routes_.Transport(relay_.Base())) ++bad;
            break;
          case 1:
            routes_.Reset();
            break;
          default:
            // With only a 204 direct answer, no state other than unchosen or "direct" may ever be
            // seen.
            if (!texts.count(routes_.RouteText())) ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  ASSERT_TRUE(routes_.Transport(relay_.Base()));
  EXPECT_EQ(routes_.RouteText(), "direct");
}

TEST(ParseSCUtilProxy, PicksTheFirstUsableKind) {
  const std::string all =
      "<dictionary> {\n"
      "  ExceptionsList : <array> {\n"
      "    0 : *.local\n"
      "    1 : 169.254/16\n"
      "  }\n"
      "  FTPPassive : 1\n"
      "  HTTPEnable : 1\n"
      "  HTTPPort : 8080\n"
      "  HTTPProxy : web.corp\n"
      "  HTTPSEnable : 1\n"
      "  HTTPSPort : 8443\n"
      "  HTTPSProxy : secure.corp\n"
      "  SOCKSEnable : 1\n"
      "  SOCKSPort : 1080\n"
      "  SOCKSProxy : socks.corp\n"
      "}\n";
  const std::string http = "HTTPEnable : 1\nHTTPProxy : web.corp\nHTTPPort : 8080\n";
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"all enabled: https wins, addressed as http", all, "http://secure.corp:8443"},
      {"https without host falls through", "HTTPSEnable : 1\nHTTPSProxy :\nHTTPSPort : 8443\n" + http,
       "http://web.corp:8080"},
      {"https port 0", "HTTPSEnable : 1\nHTTPSProxy : s\nHTTPSPort : 0\n" + http, "http://web.corp:8080"},
      {"https port not a number", "HTTPSEnable : 1\nHTTPSProxy : s\nHTTPSPort : 84x3\n" + http,
       "http://web.corp:8080"},
      {"https port negative", "HTTPSEnable : 1\nHTTPSProxy : s\nHTTPSPort : -1\n" + http, "http://web.corp:8080"},
      {"https port missing", "HTTPSEnable : 1\nHTTPSProxy : s\n" + http, "http://web.corp:8080"},
      {"https port too big for a number", "HTTPSEnable : 1\nHTTPSProxy : s\nHTTPSPort : 99999999999999999999\n" + http,
       "http://web.corp:8080"},
      {"enable with a leading zero", "HTTPSEnable : 01\nHTTPSProxy : s\nHTTPSPort : 1\n" + http,
       "http://web.corp:8080"},
      {"enable as a word", "HTTPSEnable : yes\nHTTPSProxy : s\nHTTPSPort : 1\n" + http, "http://web.corp:8080"},
      {"enable missing", "HTTPSProxy : s\nHTTPSPort : 1\n" + http, "http://web.corp:8080"},
      {"host holding colons stays whole", "HTTPEnable : 1\nHTTPProxy : fe80::1\nHTTPPort : 3128\n",
       "http://fe80::1:3128"},
      {"only socks", "SOCKSEnable : 1\nSOCKSProxy : H\nSOCKSPort : 1080\n", "socks5://H:1080"},
      {"later line replaces", http + "HTTPEnable : 0\n", ""},
      {"later line enables", "HTTPEnable : 0\nHTTPProxy : web.corp\nHTTPPort : 8080\nHTTPEnable : 1\n",
       "http://web.corp:8080"},
      {"white space and crlf", "\t HTTPEnable   :   1 \r\nHTTPProxy:web.corp\r\nHTTPPort : 8080\r\n",
       "http://web.corp:8080"},
      {"port read as a number", "HTTPEnable : 1\nHTTPProxy : web.corp\nHTTPPort : 0080\n", "http://web.corp:80"},
      {"nested keys share the table", "HTTPEnable : 1\nHTTPPort : 8080\n  0 : HTTPProxy : x\n", ""},
      {"nothing enabled", "<dictionary> {\n  HTTPEnable : 0\n  HTTPSEnable : 0\n}\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSCUtilProxy(c.output), c.want) << c.name;
}

TEST(ReadSCUtilProxy, RunsTheToolAndParsesItsOutput) {
  FakeTools tools;
  tools.Add("scutil", "<dictionary> {\n  SOCKSEnable : 1\n  SOCKSPort : 1080\n  SOCKSProxy : 127.0.0.1\n}\n");
  // The tool is run once, with the single argument "--proxy".
  EXPECT_EQ(readSCUtilProxy(), "socks5://127.0.0.1:1080");
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"--proxy"});

  // The trailing 1 makes the fake tool fail, and its output must then be ignored even though it
  // parses.
  tools.Add("scutil", "HTTPEnable : 1\nHTTPProxy : 127.0.0.1\nHTTPPort : 3128\n", 1);
  EXPECT_EQ(readSCUtilProxy(), "") << "a failing tool gives nothing";
  tools.Remove("scutil");
  EXPECT_EQ(readSCUtilProxy(), "") << "a missing tool gives nothing";
}

TEST(SystemProxy, EnvironmentThenNetworkSettings) {
  const std::string settings = "HTTPEnable : 1\nHTTPProxy : 127.0.0.9\nHTTPPort : 3128\n";
  const std::string fromSettings = "http://127.0.0.9:3128";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;  // fromSettings means the environment gave no answer
  };
  // The variable is picked by the target's scheme. Lower case wins, and an empty value counts as
  // unset. A proxy without a scheme means http, and a value that is not a valid URL, such as one
  // with port 99999, is ignored. NO_PROXY entries are comma-separated, case-insensitive and
  // trimmed. A domain also covers its subdomains but is never a bare suffix match. A port must
  // match the URL's port, defaulting to 443 for https. Addresses match exactly, and IPv6 works
  // with or without brackets. Lower-case no_proxy replaces NO_PROXY entirely.
  const Case cases[] = {
      {"nothing set", {}, "https://relay.example.com", fromSettings},
      {"https variable", {{"HTTPS_PROXY", "http://127.0.0.2:3128"}}, "https://relay.example.com",
       "http://127.0.0.2:3128"},
      {"https variable ignored for http", {{"HTTPS_PROXY", "http://127.0.0.2:3128"}}, "http://relay.example.com",
       fromSettings},
      {"http variable", {{"HTTP_PROXY", "http://127.0.0.3:3128"}}, "http://relay.example.com",
       "http://127.0.0.3:3128"},
      {"http variable ignored for https", {{"http_proxy", "http://127.0.0.3:3128"}}, "https://relay.example.com",
       fromSettings},
      {"lower case wins", {{"HTTPS_PROXY", "http://127.0.0.2:1"}, {"https_proxy", "http://127.0.0.4:2"}},
       "https://relay.example.com", "http://127.0.0.4:2"},
      {"empty lower case counts as unset", {{"HTTPS_PROXY", "http://127.0.0.2:1"}, {"https_proxy", ""}},
       "https://relay.example.com", "http://127.0.0.2:1"},
      {"no scheme means http", {{"HTTPS_PROXY", "127.0.0.5:8080"}}, "https://relay.example.com",
       "http://127.0.0.5:8080"},
      {"socks5", {{"HTTPS_PROXY", "socks5://127.0.0.6:1080"}}, "https://relay.example.com",
       "socks5://127.0.0.6:1080"},
      {"not a URL is ignored", {{"HTTPS_PROXY", "http://127.0.0.2:99999"}}, "https://relay.example.com",
       fromSettings},
      {"no_proxy star", {{"HTTPS_PROXY", "http://127.0.0.2:1"}, {"NO_PROXY", "*"}}, "https://relay.example.com",
       fromSettings},
      {"no_proxy domain covers subdomains", {{"HTTPS_PROXY", "http://127.0.0.2:1"}, {"NO_PROXY", "example.com"}},
       "https://relay.example.com", fromSettings},
      {"no_proxy domain itself", {{"HTTPS_PROXY", "http://127.0.0.2:1"}, {"no_proxy", ".example.com"}},
       "https://example.com", fromSettings},
      {"no_proxy is not a suffix match", {{"HTTPS_PROXY", "http://127.0.0.2:1"}, {"NO_PROXY", "example.com"}},
       "https://badexample.com", "http://127.0.0.2:1"},
      {"no_proxy list, spaces and case",
       {{"HTTPS_PROXY", "http://127.0.0.2:1"}, {"NO_PROXY", "other.org, ,  Example.COM "}},
       "https://Relay.Example.com", fromSettings},
      {"no_proxy port matches", {{"HTTPS_PROXY", "http://127.0.0.2:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://relay.example.com:8443", fromSettings},
      {"no_proxy port against the default port", {{"HTTPS_PROXY", "http://127.0.0.2:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://relay.example.com", "http://127.0.0.2:1"},
      {"no_proxy default port named", {{"HTTPS_PROXY", "http://127.0.0.2:1"}, {"NO_PROXY", "example.com:443"}},
       "https://relay.example.com", fromSettings},
      {"no_proxy ip exact", {{"HTTP_PROXY", "http://127.0.0.2:1"}, {"NO_PROXY", "127.0.0.1"}},
       "http://127.0.0.1:8080", fromSettings},
      {"no_proxy ip is not a prefix", {{"HTTP_PROXY", "http://127.0.0.2:1"}, {"NO_PROXY", "127.0.0.1"}},
       "http://127.0.0.10:8080", "http://127.0.0.2:1"},
      {"no_proxy ipv6", {{"HTTP_PROXY", "http://127.0.0.2:1"}, {"NO_PROXY", "::1"}}, "http://[::1]:8080",
       fromSettings},
      {"no_proxy ipv6 with port", {{"HTTP_PROXY", "http://127.0.0.2:1"}, {"NO_PROXY", "[::1]:8080"}},
       "http://[::1]:8080", fromSettings},
      {"lower case no_proxy wins", {{"HTTP_PROXY", "http://127.0.0.2:1"}, {"no_proxy", "a.org"}, {"NO_PROXY", "*"}},
       "http://relay.example.com", "http://127.0.0.2:1"},
  };
  for (const auto& c : cases) {
    ClearProxyVars();
    // The variables are cleared and set again for each case, and a fresh fake scutil is installed,
    // so the call count belongs to this case alone.
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    FakeTools tools;
    tools.Add("scutil", settings);
    EXPECT_EQ(systemProxy(c.url), c.want) << c.name;
    // The settings are read only when the environment gives no proxy.
    EXPECT_EQ(tools.Calls().size(), c.want == fromSettings ? 1u : 0u) << c.name;
  }
  ClearProxyVars();

  FakeTools tools;
  tools.Add("scutil", "HTTPEnable : 1\nHTTPProxy : 127.0.0.1 x\nHTTPPort : 3128\n");
  // A settings host containing a space gives an invalid URL, so no proxy is returned. Empty output
  // gives none either.
  EXPECT_EQ(systemProxy("https://relay.example.com"), "") << "settings that are not a URL are ignored";
  tools.Add("scutil", "");
  EXPECT_EQ(systemProxy("https://relay.example.com"), "");
}

}  // namespace
}  // namespace sv
