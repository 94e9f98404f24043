/*
 * Drives the UI server end to end over real loopback HTTP. Each fixture test binds a UIServer to a
 * just-freed port on a background thread, backed by a board, a config store whose file lives in a
 * fresh temporary directory, and hooks that record each call under a mutex. Tests change the board
 * or config directly, then check the server's answers: exact-path routing, the state JSON, the QR
 * image, save-directory writes, diagnostics with retry, the quit page, and refusals for foreign
 * Host headers and cross-site changes. TearDown stops the server, joins its thread and requires
 * Serve to have returned true.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "config/config.h"
#include "qr/qr.h"
#include "ui/board.h"
#include "ui/server.h"

namespace sv {
namespace {

namespace fs = std::filesystem;
using Headers = httplib::Headers;

constexpr const char* kRelay = "http://relay.test/";
constexpr const char* kSaveDir = "/srv/scans";
constexpr const char* kPage = "text/html; charset=utf-8";
constexpr const char* kPlain = "text/plain; charset=utf-8";

// A port that was free a moment ago.
int FreePort() {
  // Binding to port 0 makes the kernel pick a free port, which getsockname reads back; the socket
  // is closed at once, so another process could take the port before the server binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place; dir_ copies the result before the array goes out of
    // scope.
    char tmpl[] = "/tmp/ui_server_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = FreePort();
    board_ = std::make_unique<UI>(port_);
    Config c;
    c.relay = kRelay;
    c.deviceId = "dev-1";
    c.saveDir = kSaveDir;
    // The config path points into a subdirectory that does not exist yet, so the file only appears
    // once an update is saved; the save-directory test relies on that.
    cfg_ = std::make_unique<ConfigStore>(ConfigFile(), c);

    UIHooks hooks;
    // The diagnose hook always returns the same report, so tests can compare the /diag body with
    // Report().dump(2).
    hooks.diagnose = [this] {
      Record("diagnose");
      return Report();
    };
    hooks.retry = [this] { Record("retry"); };
    // quitHook_ is empty unless a test sets it; the quit test uses it to block the hook until the
    // client has the page.
    hooks.quit = [this] {
      Record("quit");
      if (quitHook_) quitHook_();
    };
    server_ = std::make_unique<UIServer>(*board_, *cfg_, hooks);
    // Serve blocks until Stop; its result is kept in an atomic because TearDown reads it on the
    // test thread after the join.
    thread_ = std::thread([this] { served_ = server_->Serve(); });
    // Requests sent before the socket is bound would fail, so SetUp waits here and aborts the test
    // if listening never starts.
    ASSERT_TRUE(server_->WaitUntilListening());
  }

  void TearDown() override {
    // Stop must come before join, or join would wait forever on the blocked Serve.
    server_->Stop();
    thread_.join();
    EXPECT_TRUE(served_);
    fs::remove_all(dir_);
  }

  static nlohmann::ordered_json Report() {
    nlohmann::ordered_json j;
    j["chosenRoute"] = "direct";
    j["os"] = "linux/amd64";
    j["probes"] = nlohmann::ordered_json::array({{{"name", "direct"}, {"ok", true}}});
    return j;
  }

  std::string ConfigFile() const { return dir_ + "/Sarvonel/config.json"; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Origin() const { return "http://" + Host(); }

  void Record(const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // Builds the request by hand so tests can send any method, an unencoded target and their own
  // Host header; each call uses a fresh client.
  httplib::Result Send(const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", port_);
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = headers;
    req.body = body;
    return cli.send(req);
  }

  // Every refusal and error answer is expected as plain UTF-8 text with nosniff set.
  void ExpectPlain(const httplib::Result& r, int status, const std::string& body) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->get_header_value("Content-Type"), kPlain);
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->body, body);
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<UI> board_;
  std::unique_ptr<ConfigStore> cfg_;
  std::unique_ptr<UIServer> server_;
  std::thread thread_;
  std::atomic<bool> served_{false};
  std::function<void()> quitHook_;
  std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
};

// Only the exact paths /state and /diag answer JSON, whatever the method; a trailing slash, other
// case, an extra segment or an unknown path all get the status page with 200. "/%73tate" still
// counts as /state because the path is matched after percent-decoding.
TEST_F(UIServerTest, RoutesByExactPathForAnyMethod) {
  struct Case {
    std::string method, target, type;
  };
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {"GET", "/", kPage},
      {"POST", "/", kPage},
      {"GET", "/no/such/page", kPage},
      {"GET", "/state/", kPage},
      {"GET", "/State", kPage},
      {"GET", "/quit/", kPage},
      {"GET", "/savedir/x", kPage},
      {"GET", "/%0Aline", kPage},
      {"GET", "/" + std::string(6000, 'a'), kPage},
      {"GET", "/state", json},
      {"GET", "/state?x=1&retry=1", json},
      {"GET", "/%73tate", json},
      {"POST", "/state", json},
      {"PUT", "/state", json},
      {"PATCH", "/state", json},
      {"DELETE", "/state", json},
      {"OPTIONS", "/state", json},
      {"TRACE", "/state", json},
      {"HEAD", "/state", json},
      {"GET", "/diag", json},
      {"DELETE", "/diag", json},
  };
  for (const auto& c : cases) {
    // The trace keeps 40 characters so the 6000-character path does not flood the output.
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 40));
    // POST carries a one-byte body.
    auto r = Send(c.method, c.target, {}, c.method == "POST" ? "x" : "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
    if (c.type == kPage) {
      EXPECT_EQ(r->body, StatusPage());
    }
  }
  // /diag is only ever hit without retry here, so diagnose is the only hook that may have run.
  for (const auto& call : Calls()) EXPECT_EQ(call, "diagnose");
}

TEST_F(UIServerTest, PageIsTheEmbeddedDocument) {
  // The expected page is read from the source tree named by SV_SOURCE_DIR.
  const std::string source = ReadFile(std::string(std::getenv("SV_SOURCE_DIR")) + "/src/ui/page.html");
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(StatusPage(), source);
}

TEST_F(UIServerTest, StatePublishesTheBoardWithAllKeysInOrder) {
  auto r = Send("GET", "/state");
  ASSERT_TRUE(r);
  // A fresh board gives every key, in this fixed order, with empty or false values and the
  // configured saveDir; the body ends in a newline and /state sets no Cache-Control.
  EXPECT_EQ(r->body,
            R"({"pairCode":"","paired":false,"peerName":"","saveDir":"/srv/scans","expired":false,)"
            R"("last":"","error":"","offline":"","joinUrl":""})"
            "\n");
  EXPECT_FALSE(r->has_header("Cache-Control"));

  board_->SetPairCode("K7M2QX9P");
  board_->SetOffline("Can't reach the server");
  // An error text cut at a byte count may end inside a character.
  board_->SetError("bad \xe4\xb8");
  r = Send("POST", "/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The two dangling bytes come out as one U+FFFD replacement character, and joinUrl is the relay
  // address with the pair code appended.
  EXPECT_EQ(r->body,
            R"({"pairCode":"K7M2QX9P","paired":false,"peerName":"","saveDir":"/srv/scans","expired":false,)"
            R"("last":"","error":"bad )" "\xef\xbf\xbd" R"(","offline":"Can't reach the server",)"
            R"("joinUrl":"http://relay.test/K7M2QX9P"})"
            "\n");
}

TEST_F(UIServerTest, QRCodeOnlyWhileACodeIsOnOffer) {
  // With no pair code set, the image is refused with 404.
  ExpectPlain(Send("GET", "/qr.png"), 404, "no pair code\n");

  board_->SetPairCode("K7M2QX9P");
  // The query on the target does not affect the answer: the image is compared with the encoder's
  // output for the same join URL and size argument.
  auto r = Send("GET", "/qr.png?v=K7M2QX9P");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  auto want = qr::PNG("http://relay.test/K7M2QX9P", 6);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(r->body, AsText(*want));

  // A join address the encoder refuses reaches the browser as its error.
  (void)cfg_->Update([](Config& c) { c.relay = "http://relay.test/\xc3\xa9"; });
  ExpectPlain(Send("GET", "/qr.png"), 500, "qr: non-ascii not supported\n");

  // Once paired, the code is no longer on offer and the image is refused again.
  board_->SetPaired("Ana's phone");
  ExpectPlain(Send("GET", "/qr.png"), 404, "no pair code\n");
}

TEST_F(UIServerTest, SaveDirStoresOnlyANonEmptyTextAndAlwaysAnswers204) {
  // Bodies that are not a JSON object with a non-empty string "dir", including one with trailing
  // bytes after a valid object, leave saveDir alone yet still get 204.
  for (std::string body : {"", "not json", "[]", "\"dir\"", "null", "{}", R"({"dir":""})",
                           R"({"dir":5})", R"({"dir":["a"]})", R"({"dir":null})", R"({"dir":"x"} {)"}) {
    SCOPED_TRACE(body);
    auto r = Send("POST", "/savedir", {}, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(cfg_->Get()->saveDir, kSaveDir);
  }
  // None of these rejected bodies causes the config file to be written.
  EXPECT_FALSE(fs::exists(ConfigFile()));

  // Stored exactly as sent: relative, with its white space, whether or not it exists.
  const std::string dir = " scans/new ";
  // A text/plain content type is accepted and extra keys are ignored; the value is not trimmed or
  // resolved.
  auto r = Send("POST", "/savedir", {{"Content-Type", "text/plain;charset=UTF-8"}},
                R"({"dir":" scans/new ","other":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(cfg_->Get()->saveDir, dir);
  // The saved file keeps the other settings, such as deviceId, alongside the new directory.
  auto saved = ParseConfig(ReadFile(ConfigFile()));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->saveDir, dir);
  EXPECT_EQ(saved->deviceId, "dev-1");

  r = Send("GET", "/state");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("saveDir":" scans/new ")"), std::string::npos);
}

TEST_F(UIServerTest, DiagRetriesOnlyWhenTheFirstRetryIsExactlyOne) {
  struct Case {
    std::string method, target, body;
    bool retry;
  };
  // Only the first retry parameter counts, after percent-decoding (%31 is "1"), and its key is
  // case-sensitive; "true", "11", an empty value and a bare key do not trigger a retry.
  const std::vector<Case> cases = {
      {"GET", "/diag", "", false},
      {"GET", "/diag?retry=1", "", true},
      {"POST", "/diag?retry=1", "", true},
      {"GET", "/diag?x=2&retry=%31", "", true},
      {"GET", "/diag?retry=1&retry=0", "", true},
      {"GET", "/diag?retry=0&retry=1", "", false},
      {"GET", "/diag?retry=true", "", false},
      {"GET", "/diag?retry=11", "", false},
      {"GET", "/diag?retry", "", false},
      {"GET", "/diag?retry=", "", false},
      {"GET", "/diag?Retry=1", "", false},
      // Only the query counts, not a form body.
      {"POST", "/diag", "retry=1", false},
  };
  const std::string want = Report().dump(2) + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ClearCalls();
    Headers h;
    if (!c.body.empty()) h.emplace("Content-Type", "application/x-www-form-urlencoded");
    auto r = Send(c.method, c.target, h, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(r->body, want);
    const std::vector<std::string> calls =
        c.retry ? std::vector<std::string>{"retry", "diagnose"} : std::vector<std::string>{"diagnose"};
    EXPECT_EQ(Calls(), calls);
  }
}

TEST_F(UIServerTest, QuitSendsTheWholeGoodbyePageBeforeQuitting) {
  // The hook waits for the client to have the page: a server that quit first
  // would never deliver it.
  std::promise<void> received;
  std::shared_future<void> got = received.get_future().share();
  std::promise<bool> quitSawPage;
  // The hook waits up to 20 s for the client to have read the whole answer; if the server ran the
  // hook before sending, Send would stall and the hook would report false.
  quitHook_ = [&] {
    quitSawPage.set_value(got.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
  };

  auto r = Send("GET", "/quit");
  // Set only after Send has returned the full response.
  received.set_value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), kPage);
  EXPECT_EQ(r->body,
            "<!doctype html><body style=\"margin:0;height:100vh;display:flex;align-items:center;"
            "justify-content:center;text-align:center;"
            "font:15px -apple-system,BlinkMacSystemFont,system-ui,sans-serif;"
            "background:#eef1f3;color:#243440\">"
            "Sarvonel Receiver has stopped. You can close this tab.</body>");
  auto saw = quitSawPage.get_future();
  // 30 s leaves room beyond the hook's own 20 s wait.
  ASSERT_EQ(saw.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(saw.get());
  EXPECT_EQ(Calls(), std::vector<std::string>{"quit"});
}

TEST_F(UIServerTest, RefusesEveryRequestForAnotherHost) {
  const std::string port = std::to_string(port_);
  // Refused: a missing or empty Host, a host without the port, lookalike names, another port, the
  // IPv6 loopback, and a port with trailing text.
  const std::vector<std::string> hosts = {
      "",
      "127.0.0.1",
      "localhost",
      "evil.example:" + port,
      "127.0.0.1.evil.example:" + port,
      "localhost.evil.example:" + port,
      "127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1),
      "[::1]:" + port,
      "LOCALHOST:" + port + "x",
  };
  board_->SetPairCode("K7M2QX9P");
  struct Route {
    std::string method, target, body;
  };
  const std::vector<Route> routes = {
      {"GET", "/", ""},          {"GET", "/state", ""},          {"GET", "/qr.png", ""},
      {"GET", "/diag", ""},      {"GET", "/diag?retry=1", ""},   {"GET", "/quit", ""},
      {"POST", "/savedir", R"({"dir":"/evil"})"},
  };
  for (const auto& host : hosts) {
    for (const auto& route : routes) {
      SCOPED_TRACE("Host: " + host + " " + route.target);
      ExpectPlain(Send(route.method, route.target, {{"Host", host}}, route.body), 403, "forbidden\n");
    }
  }
  // No hook ran and the config was not touched by any refused request.
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(cfg_->Get()->saveDir, kSaveDir);

  // Both loopback names of this server are its own.
  for (const auto& host : {Host(), "localhost:" + port}) {
    auto r = Send("GET", "/state", {{"Host", host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << host;
  }
}

TEST_F(UIServerTest, RefusesChangesSentFromOtherSites) {
  const std::string other = "http://localhost:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);
  // Refused: any Sec-Fetch-Site besides same-origin or none, and any Origin that differs from the
  // server's in scheme, host or port, or is "null"; a matching Origin does not offset a cross-site
  // header, and a same-origin header does not offset a foreign Origin.
  const std::vector<Headers> foreign = {
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Sec-Fetch-Site", "same-site"}},
      {{"Origin", "http://evil.example"}},
      {{"Origin", "null"}},
      {{"Origin", other}},
      {{"Origin", "https://127.0.0.1:" + std::to_string(port_)}},
      {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
      {{"Sec-Fetch-Site", "cross-site"}, {"Origin", Origin()}},
  };
  const std::vector<Headers> own = {
      {},
      {{"Sec-Fetch-Site", "none"}},
      {{"Sec-Fetch-Site", "same-origin"}, {"Origin", Origin()}},
      {{"Sec-Fetch-Site", "same-origin"},
       {"Origin", "http://localhost:" + std::to_string(port_)},
       {"Host", "localhost:" + std::to_string(port_)}},
  };
  struct Change {
    std::string method, target, call;
  };
  const std::vector<Change> changes = {
      {"POST", "/savedir", ""}, {"GET", "/diag?retry=1", "retry"}, {"GET", "/quit", "quit"}};

  for (const auto& h : foreign) {
    for (const auto& c : changes) {
      // Every foreign entry has at least one header, so begin() is valid for the trace.
      SCOPED_TRACE(c.target + " " + h.begin()->first + ": " + h.begin()->second);
      ExpectPlain(Send(c.method, c.target, h, R"({"dir":"/evil"})"), 403, "forbidden\n");
    }
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(cfg_->Get()->saveDir, kSaveDir);

  // Reading stays open: the browser keeps a foreign page from seeing the answer.
  for (const auto& target : {"/", "/state", "/diag"}) {
    auto r = Send("GET", target, foreign[0]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << target;
  }

  int n = 0;
  for (const auto& h : own) {
    for (const auto& c : changes) {
      SCOPED_TRACE(c.target + " own #" + std::to_string(n));
      ClearCalls();
      // A distinct directory per request proves each accepted write really landed.
      const std::string dir = "/own/" + std::to_string(n++);
      auto r = Send(c.method, c.target, h, R"({"dir":")" + dir + R"("})");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.call.empty() ? 204 : 200);
      if (c.call.empty()) {
        EXPECT_EQ(cfg_->Get()->saveDir, dir);
      } else {
        // The quit hook runs once the answer is out, so it may trail the response.
        for (int i = 0; i < 500 && Calls().empty(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(Calls().front(), c.call);
      }
    }
  }
}

TEST(UIServer, TakenPortIsLoggedAndServeReturns) {
  const int port = FreePort();
  Config c;
  c.relay = kRelay;
  ConfigStore cfg("/nonexistent/config.json", c);
  UI board(port);
  UIServer first(board, cfg, {});
  // Serve's result is not kept for the first server.
  std::thread t([&] { first.Serve(); });
  ASSERT_TRUE(first.WaitUntilListening());

  // A second receiver on the same port must fail to listen, not share the port.
  LogCapture log;
  // Shares the board, and so the port, with the first server.
  UIServer second(board, cfg, {});
  bool served = true;
  std::thread t2([&] { served = second.Serve(); });
  EXPECT_FALSE(second.WaitUntilListening());
  second.Stop();
  t2.join();
  // Serve returns false when the listen fails, after Stop.
  EXPECT_FALSE(served);
  EXPECT_TRUE(log.Contains("ui: listen tcp 127.0.0.1:" + std::to_string(port) +
                           ": bind: Address already in use"))
      << (log.Lines().empty() ? "" : log.Lines().back());

  first.Stop();
  t.join();
  // The capture started before this, so the first server's shutdown line is also recorded.
  EXPECT_TRUE(log.Contains("ui: server closed"));
}

TEST(UIServer, StopBeforeServeEndsItAtOnce) {
  Config c;
  ConfigStore cfg("/nonexistent/config.json", c);
  UI board(FreePort());
  UIServer server(board, cfg, {});
  server.Stop();
  // Stop before Serve makes Serve return false at once, and WaitUntilListening then does not
  // block.
  EXPECT_FALSE(server.Serve());
  EXPECT_FALSE(server.WaitUntilListening());
}

}  // namespace
}  // namespace sv
