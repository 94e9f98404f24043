/*
 * Tests the relay client against an in-process fake relay. Each test registers handlers on
 * FakeRelay, builds a client with NewRelay over the fixture's shared RouteCache, calls client
 * methods, then checks the recorded requests or the returned values and error texts. Building a
 * client already probes the route, so tests that count requests clear the log or reset the cache
 * first. The cases cover request encoding, status and decoding rules, transport errors, time
 * limits, event stream parsing and cancellation, and connection reuse when several threads fetch
 * chunks at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peers/fake_relay.h"
#include "peers/local_proxy.h"
#include "relay/relay.h"
#include "relay/route.h"

namespace sv {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns a void result into the same "ok" or "error: <message>" text that the other lambdas return,
// so every case compares one string.
std::string Text(const Result<void>& r) { return r ? "ok" : "error: " + r.error().message(); }

class RelayTest : public ::testing::Test {
 protected:
  // Proxy variables from the host are removed so route choice and transport errors do not depend
  // on the machine running the tests.
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(v);
    }
    // A 204 health answer makes the route probe pick "direct", as the route tests show. It is
    // registered before any client is built because building one probes the route.
    relay_.Handle("GET", "/v1/health", FakeRelay::Status(204));
  }

  // A client for the fake relay, built from its address with trailing "/" added.
  std::shared_ptr<Relay> Client(Millis timeout = Seconds(10)) { return NewRelay(relay_.Base() + "//", routes_, timeout); }

  FakeRelay relay_;
  // Shared by every client the fixture builds, so the route chosen for one client is cached for
  // the next until Reset.
  RouteCache routes_{RouteOptions{Seconds(5), ""}};
};

TEST_F(RelayTest, RequestsCarryExactPathsBodiesAndHeaders) {
  relay_.HandleAll(FakeRelay::Json(200, "{}"));
  relay_.Handle("GET", "/v1/events", relay_.StreamThenClose(""));
  auto client = Client();
  // Both trailing slashes added by Client are stripped, so Base equals the fake relay's address
  // exactly.
  EXPECT_EQ(client->Base(), relay_.Base());

  struct Case {
    std::function<void(Relay&)> call;
    std::string method, target, body;
  };
  // The platform value is spliced into the expected pair-start body. Expected bodies are compared
  // byte for byte, with members in alphabetical key order and quotes inside values escaped.
  const std::string platform = kPlatform;
  // Path segments and query values are percent-escaped: "/" becomes %2F, "?" %3F, "#" %23, space
  // %20, "&" %26 and "=" %3D. A bare ".." segment becomes %2E%2E, and an empty LAN list still
  // sends "addresses":[].
  const Case cases[] = {
      {[](Relay& r) { (void)r.PairStart("PUB=", "Anna's \"Mac\""); },
       "POST", "/v1/pair/start",
       R"({"deviceName":"Anna's \"Mac\"","platform":")" + platform + R"(","pub":"PUB="})"},
      {[](Relay& r) { (void)r.PairStatus("d/../x?y#z"); }, "GET", "/v1/pair/status?deviceId=d%2F..%2Fx%3Fy%23z", ""},
      {[](Relay& r) { (void)r.Inbox("d 1&a=b"); }, "GET", "/v1/inbox?deviceId=d%201%26a%3Db", ""},
      {[](Relay& r) { (void)r.Chunk("t/1", 3); }, "GET", "/v1/task/t%2F1/chunk/3", ""},
      {[](Relay& r) { (void)r.Chunk("..", 0); }, "GET", "/v1/task/%2E%2E/chunk/0", ""},
      {[](Relay& r) { (void)r.Receipt("t?1"); }, "POST", "/v1/task/t%3F1/receipt", R"({"ok":true})"},
      {[](Relay& r) { (void)r.ReportLAN("d1", {"192.168.1.5", "10.0.0.2"}); }, "POST", "/v1/device/lan",
       R"({"addresses":["192.168.1.5","10.0.0.2"],"deviceId":"d1"})"},
      {[](Relay& r) { (void)r.ReportLAN("d1", {}); }, "POST", "/v1/device/lan", R"({"addresses":[],"deviceId":"d1"})"},
      {[](Relay& r) { (void)r.Events("d#1", [](auto, auto) {}); }, "GET", "/v1/events?deviceId=d%231", ""},
  };
  // Each call is checked in isolation. The log is cleared so exactly one request is seen,
  // Content-Type is set only when there is a body, and Accept: text/event-stream is sent only for
  // the events path.
  for (const auto& c : cases) {
    relay_.ClearRequests();
    c.call(*client);
    auto reqs = relay_.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.target;
    EXPECT_EQ(reqs[0].method, c.method) << c.target;
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body) << c.target;
    EXPECT_EQ(reqs[0].Header("Content-Type"), c.body.empty() ? "" : "application/json") << c.target;
    EXPECT_EQ(reqs[0].Header("Accept") == "text/event-stream", c.target.starts_with("/v1/events")) << c.target;
  }
}

TEST_F(RelayTest, StatusRulesAndAnswers) {
  // 603 bytes in all: a blank-and-newline prefix followed by 600 x's, used to show cutting before
  // trimming.
  const std::string longBody = "  \n" + std::string(600, 'x');
  struct Case {
    const char* name;
    std::string path;
    FakeRelay::Handler answer;
    std::function<std::string(Relay&)> call;
    std::string want;  // "ok", a summary of the answer, or "error: <text>"
  };
  auto pairStart = [](Relay& r) {
    auto a = r.PairStart("k", "n");
    // The summary joins deviceId, pairCode and expiresIn, so missing members show as empty strings
    // and 0, for example "  0".
    return a ? a->deviceId + " " + a->pairCode + " " + std::to_string(a->expiresIn) : "error: " + a.error().message();
  };
  auto pairStatus = [](Relay& r) {
    auto a = r.PairStatus("d");
    if (!a) return "error: " + a.error().message();
    std::string s = a->paired ? "paired" : "unpaired";
    if (a->peer) s += " " + a->peer->deviceId + " " + a->peer->pub + " " + a->peer->deviceName + " " +
                      std::to_string(a->peer->lan.size());
    return s;
  };
  auto inbox = [](Relay& r) {
    auto a = r.Inbox("d");
    if (!a) return "error: " + a.error().message();
    std::string s = std::to_string(a->size()) + " tasks";
    for (const auto& t : *a) s += " " + t.taskId + "/" + std::to_string(t.chunks);
    return s;
  };
  auto chunk = [](Relay& r) {
    auto a = r.Chunk("t1", 2);
    return a ? std::string(a->begin(), a->end()) : "error: " + a.error().message();
  };
  auto receipt = [](Relay& r) { return Text(r.Receipt("t1")); };
  auto report = [](Relay& r) { return Text(r.ReportLAN("d", {"10.0.0.2"})); };

  // Generic errors read "METHOD target: status body", with the body trimmed. A cut at 512 bytes
  // keeps "  \n" plus 509 x's, and trimming leaves the 509 x's. Chunk needs exactly 200 and
  // reports only "chunk N: status". Receipt accepts anything below 400, such as 302. JSON decoding
  // reads only the first value and ignores unknown members. A null peer or null tasks counts as
  // absent.
  const Case cases[] = {
      {"error body trimmed", "/v1/inbox", FakeRelay::Status(400, " bad device \n"), inbox,
       "error: GET /v1/inbox?deviceId=d: 400 bad device"},
      {"empty error body keeps the blank", "/v1/pair/start", FakeRelay::Status(500), pairStart,
       "error: POST /v1/pair/start: 500 "},
      {"long error body cut to 512 bytes, then trimmed", "/v1/task/t1/receipt", FakeRelay::Status(503, longBody),
       receipt, "error: POST /v1/task/t1/receipt: 503 " + std::string(509, 'x')},
      {"chunk body", "/v1/task/t1/chunk/2", FakeRelay::Status(200, std::string("a\0b", 3)), chunk,
       std::string("a\0b", 3)},
      {"chunk 204", "/v1/task/t1/chunk/2", FakeRelay::Status(204), chunk, "error: chunk 2: 204"},
      {"chunk 206", "/v1/task/t1/chunk/2", FakeRelay::Status(206, "part"), chunk, "error: chunk 2: 206"},
      {"chunk 404", "/v1/task/t1/chunk/2", FakeRelay::Status(404, "gone"), chunk, "error: chunk 2: 404"},
      {"receipt 204", "/v1/task/t1/receipt", FakeRelay::Status(204), receipt, "ok"},
      {"receipt 302 is below 400", "/v1/task/t1/receipt", FakeRelay::Status(302), receipt, "ok"},
      {"lan report 204", "/v1/device/lan", FakeRelay::Status(204), report, "ok"},
      {"lan report 409", "/v1/device/lan", FakeRelay::Status(409, "stale"), report,
       "error: POST /v1/device/lan: 409 stale"},
      {"pair start answer, first value only", "/v1/pair/start",
       FakeRelay::Json(200, R"({"deviceId":"d9","pairCode":"AB12","expiresIn":900,"x":[1]} {"more":1})"), pairStart,
       "d9 AB12 900"},
      {"pair start missing members", "/v1/pair/start", FakeRelay::Json(201, "{}"), pairStart, "  0"},
      {"pair status with peer", "/v1/pair/status",
       FakeRelay::Json(200, R"({"paired":true,"peer":{"deviceId":"p1","pub":"K","deviceName":"Phone","lan":["a","b"]}})"),
       pairStatus, "paired p1 K Phone 2"},
      {"pair status null peer", "/v1/pair/status", FakeRelay::Json(200, R"({"paired":true,"peer":null})"), pairStatus,
       "paired"},
      {"inbox tasks", "/v1/inbox",
       FakeRelay::Json(200, R"({"tasks":[{"taskId":"a","chunks":2},{"taskId":"b","chunks":1,"extra":true}]})"), inbox,
       "2 tasks a/2 b/1"},
      {"inbox without tasks", "/v1/inbox", FakeRelay::Json(200, R"({"tasks":null})"), inbox, "0 tasks"},
  };
  // Handle with only a path replaces the previous case's answer for that path, so one client runs
  // every case in turn.
  auto client = Client();
  for (const auto& c : cases) {
    relay_.Handle(c.path, c.answer);
    EXPECT_EQ(c.call(*client), c.want) << c.name;
  }

  // Answers that cannot be decoded are errors of the decoder.
  const std::pair<std::string, FakeRelay::Handler> undecodable[] = {
      {"/v1/pair/start", FakeRelay::Status(204)},
      {"/v1/pair/start", FakeRelay::Json(200, R"({"pairCode":5})")},
      {"/v1/pair/start", FakeRelay::Json(200, R"(["d"])")},
      {"/v1/pair/start", FakeRelay::Json(200, R"({"expiresIn":1.5})")},
      {"/v1/pair/status", FakeRelay::Json(200, R"({"paired":"yes"})")},
      {"/v1/pair/status", FakeRelay::Json(200, R"({"paired":true,"peer":{"lan":[1]}})")},
      {"/v1/inbox", FakeRelay::Json(200, R"({"tasks":[{"chunks":"2"}]})")},
      {"/v1/inbox", FakeRelay::Json(200, R"({"tasks":{}})")},
      {"/v1/inbox", FakeRelay::Json(200, R"({"tasks":[)")},
  };
  // The lambda is picked from the path. A 204 with no body, wrong member types, a top-level array,
  // a fractional expiresIn and truncated JSON must all surface as errors prefixed "json: ".
  for (const auto& [path, answer] : undecodable) {
    relay_.Handle(path, answer);
    auto call = path == "/v1/inbox" ? inbox : path == "/v1/pair/status" ? pairStatus : pairStart;
    EXPECT_THAT(call(*client), StartsWith("error: json: ")) << path;
  }
}

TEST_F(RelayTest, TransportErrorsNameTheRequest) {
  // Nothing listens on this port, so both the route probe and every request fail to connect.
  const int closed = FreeLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(closed);
  auto client = NewRelay(base, routes_, Seconds(5));
  // The route was already chosen when the client was built, and with nothing reachable it reports
  // "none reachable".
  EXPECT_EQ(routes_.RouteText(), "none reachable");

  auto r = client->Do("GET", "/v1/inbox?deviceId=d", nullptr, true);
  ASSERT_FALSE(r);
  // Transport errors name the method and the full URL, base included, before the library's
  // message.
  EXPECT_THAT(r.error().message(), StartsWith("GET " + base + "/v1/inbox?deviceId=d: "));
  EXPECT_THAT(r.error().message(), HasSubstr("Couldn't connect"));

  auto chunk = client->Chunk("t", 0);
  ASSERT_FALSE(chunk);
  // Chunk's transport failure uses that same request-naming form, unlike its "chunk N: status"
  // form for bad statuses.
  EXPECT_THAT(chunk.error().message(), StartsWith("GET " + base + "/v1/task/t/chunk/0: "));
}

TEST_F(RelayTest, ExchangesHaveTheOverallLimitButTheEventStreamHasNone) {
  // The 800 ms delay exceeds the client's 200 ms limit. The limit must end the inbox call, while
  // the event stream has to wait and still deliver "late".
  auto slow = [](FakeRelay::Handler then) {
    return [then](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      then(req, res);
    };
  };
  relay_.Handle("/v1/inbox", slow(FakeRelay::Json(200, "{}")));
  relay_.Handle("/v1/events", slow(relay_.StreamThenClose("data: late\n")));
  auto client = Client(Millis(200));

  auto inbox = client->Inbox("d");
  ASSERT_FALSE(inbox);
  EXPECT_THAT(inbox.error().message(), HasSubstr("timed out"));

  std::vector<std::string> data;
  Error end = client->Events("d", [&](std::string_view, std::string_view d) { data.emplace_back(d); });
  // "EOF" marks a stream that the server closed normally.
  EXPECT_EQ(end.message(), "EOF");
  EXPECT_EQ(data, std::vector<std::string>{"late"});
}

TEST_F(RelayTest, EventStreams) {
  using Calls = std::vector<std::pair<std::string, std::string>>;
  // The line without its newline is "data: " (6 bytes) plus 1048571 x's, which is 1048577 bytes:
  // one over 1024*1024.
  const std::string overlong = "data: " + std::string(1024 * 1024 - 6 + 1, 'x') + "\n";
  struct Case {
    const char* name;
    FakeRelay::Handler answer;
    Calls calls;
    std::string end;
  };
  // Each data line is delivered on its own with the current event name, which is then cleared. A
  // blank line without data keeps the name, CRLF works like LF, and a final line without a newline
  // is still delivered. Any status other than 200 gives "events: <status>". An overlong line stops
  // the stream after the lines before it.
  const Case cases[] = {
      {"normal end",
       relay_.StreamThenClose("event: task\ndata: {\"taskId\":\"t1\"}\n\nevent: ping\r\n\r\ndata: 1\r\ndata: 2"),
       {{"task", R"({"taskId":"t1"})"}, {"ping", "1"}, {"", "2"}},
       "EOF"},
      {"empty stream", relay_.StreamThenClose(""), {}, "EOF"},
      {"refused", FakeRelay::Status(503, "busy"), {}, "events: 503"},
      {"needs exactly 200", FakeRelay::Status(204), {}, "events: 204"},
      {"overlong line", relay_.StreamThenClose("data: before\n" + overlong + "data: after\n"), {{"", "before"}},
       "event stream: line too long"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    relay_.Handle("/v1/events", c.answer);
    Calls calls;
    Error end = client->Events("d", [&](std::string_view e, std::string_view d) { calls.emplace_back(e, d); });
    EXPECT_EQ(end.message(), c.end) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST_F(RelayTest, EventStreamEndsWhenCanceled) {
  // The held stream never closes, so only the cancel can end Events.
  relay_.Handle("/v1/events", relay_.StreamThenHold("data: hello\n"));
  auto client = Client();
  Waiter cancel;
  std::vector<std::string> data;
  Error end = client->Events(
      "d",
      [&](std::string_view, std::string_view d) {
        data.emplace_back(d);
        // Stopping from inside the callback must end the read once the first event is seen, and
        // the error ends with ": canceled".
        cancel.Stop();
      },
      &cancel);
  EXPECT_THAT(end.message(), EndsWith(": canceled"));
  EXPECT_EQ(data, std::vector<std::string>{"hello"});
}

TEST_F(RelayTest, EventStreamAsksForTheRouteAtEachCall) {
  relay_.Handle("/v1/events", relay_.StreamThenClose(""));
  auto client = Client();
  // Reset after construction shows that Events asks the cache for a route itself, causing exactly
  // one new health probe.
  routes_.Reset();
  relay_.ClearRequests();
  EXPECT_EQ(client->Events("d", [](auto, auto) {}).message(), "EOF");
  EXPECT_EQ(routes_.RouteText(), "direct");
  EXPECT_EQ(relay_.RequestsTo("/v1/health").size(), 1u);
}

TEST_F(RelayTest, ConcurrentChunksShareKeptAliveConnections) {
  // Each answer echoes its own request target, so a response delivered to the wrong thread or
  // request fails the comparison.
  relay_.HandleAll([](const httplib::Request& req, httplib::Response& res) { res.set_content(req.target, "x"); });
  auto client = Client();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "t" + std::to_string(t);
        auto c = client->Chunk(id, i);
        std::string want = "/v1/task/" + id + "/chunk/" + std::to_string(i);
        if (!c || std::string(c->begin(), c->end()) != want) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  // The one extra request is the health probe made when the client was built.
  EXPECT_EQ(relay_.Requests().size(), 1u + kThreads * kPerThread);
  // One connection per thread at most: none is opened per request.
  EXPECT_LE(relay_.Connections(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace sv
