/*
 * Tests the receiving loop that takes tasks from the relay's event stream and inbox listing, along
 * with Backoff, the wait schedule between reconnects. Each test builds a CoreFixture, seals a
 * task, lets the fake relay serve its chunks, /v1/events and /v1/inbox, then runs the app on a
 * thread and stops and joins it once a log line or a request count shows the expected progress.
 * Claims are the shared state between the two paths: a landed task stays claimed, so being listed
 * again does nothing, while a failed task is released and can be taken again. Other tests call
 * handle directly to check failure reporting, once mode and the unpaired case.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "core_fixture.h"

namespace sv {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary, so the bytes compare exactly with the plaintext.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted entry names; if the folder cannot be opened, the error code leaves the iterator empty and
// the list comes back empty.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the inbox body {"tasks":[...]} from the tasks' JSON, in the given order.
std::string Inbox(const std::vector<const SealedTask*>& tasks) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto* t : tasks) list.push_back(TaskToJson(t->task));
  return nlohmann::ordered_json{{"tasks", list}}.dump();
}

// One task event in stream form, ended by a blank line.
std::string TaskEvent(const SealedTask& t) { return "event: task\ndata: " + TaskToJson(t.task).dump() + "\n\n"; }

TEST(Backoff, DoublesWhileBelowTheCeilingAndResets) {
  Backoff b(Seconds(1), Seconds(30));
  std::vector<long> waits;
  // Each Next doubles the wait while it is below the ceiling: 16 is below 30 and doubles to 32,
  // which is not below it, so 32 repeats; the ceiling stops the doubling rather than capping the
  // value.
  for (int i = 0; i < 8; ++i) waits.push_back(std::chrono::duration_cast<Seconds>(b.Next()).count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 32, 32}));
  b.Reset();
  EXPECT_EQ(b.Next(), Seconds(1));
}

TEST(Intake, ATaskFromStreamAndInboxAtOnceIsReceivedOnce) {
  CoreFixture f(/*paired=*/true);
  auto t = f.SealTask("t-both", "both", std::string(5000, 'b'));
  f.ServeTask(t);
  // The same task arrives as a stream event and in the inbox listing; after sending the event, the
  // stream stays open.
  f.relay.Handle("GET", "/v1/events", f.relay.StreamThenHold(TaskEvent(t)));
  f.relay.Handle("GET", "/v1/inbox", FakeRelay::Json(200, Inbox({&t})));
  LogCapture log;
  std::thread run([&] { f.app->Run(false); });

  ASSERT_TRUE(Eventually([&] { return log.Contains("landed: "); }));
  // Let the inbox list it a few more times: a landed task stays claimed.
  ASSERT_TRUE(Eventually([&] { return f.relay.RequestsTo("/v1/inbox").size() >= 3; }));
  f.app->Stop();
  run.join();

  EXPECT_EQ(Files(f.saveDir), std::vector<std::string>{"both.pdf"});
  EXPECT_EQ(Read(fs::path(f.saveDir) / "both.pdf"), t.plain);
  // All chunks are fetched once in total and one receipt is posted, so the second sighting did no
  // work.
  EXPECT_EQ(f.ChunkFetches("t-both"), t.task.chunks);
  EXPECT_EQ(f.relay.RequestsTo("/v1/task/t-both/receipt").size(), 1u);
  EXPECT_EQ(f.ui.Snapshot().last, (fs::path(f.saveDir) / "both.pdf").string());
  // The desktop notification carries the saved path.
  EXPECT_EQ(f.desktop.Calls(), std::vector<std::string>{"File received: " + f.ui.Snapshot().last});
}

TEST(Intake, AFailedTaskIsReleasedAndReceivedWhenListedAgain) {
  CoreFixture f(/*paired=*/true);
  auto t = f.SealTask("t-retry", "retry.pdf", std::string(3000, 'r'));
  // Chunk 1 answers 500 once, and the events stream answers 503, so the task reaches the app only
  // through the inbox listing, first failing and then landing.
  f.ServeTask(t, /*failChunkOnce=*/1);
  f.relay.Handle("GET", "/v1/events", FakeRelay::Status(503));
  f.relay.Handle("GET", "/v1/inbox", FakeRelay::Json(200, Inbox({&t})));
  LogCapture log;
  std::thread run([&] { f.app->Run(false); });

  ASSERT_TRUE(Eventually([&] { return log.Contains("landed: "); }));
  f.app->Stop();
  run.join();
  // The logged error nests its context: task, then chunk fetch, then the chunk's status.
  EXPECT_TRUE(log.Contains("task t-retry failed: fetch chunk 1: chunk 1: 500"));
  EXPECT_TRUE(log.Contains("event stream closed: events: 503"));
  EXPECT_EQ(Files(f.saveDir), std::vector<std::string>{"retry.pdf"});
  EXPECT_EQ(f.ui.Snapshot().error, "") << "a landing clears the last error";
}

TEST(Intake, AFailureIsShownOnTheBoardAndLandsNothing) {
  CoreFixture f(/*paired=*/true);
  auto t = f.SealTask("t-bad", "bad.pdf", std::string(100, 'x'));
  // The replaced digest makes handle fail at the checksum step.
  t.task.sha256 = std::string(64, '0');
  f.ServeTask(t);
  f.app->handle(false, t.task);
  // rfind(prefix, 0) == 0 checks that the error starts with the prefix.
  EXPECT_EQ(f.ui.Snapshot().error.rfind("checksum mismatch: ", 0), 0u) << f.ui.Snapshot().error;
  EXPECT_TRUE(Files(f.saveDir).empty());
  // claim succeeds here only because the failure released the id.
  EXPECT_TRUE(f.app->claims().claim("t-bad")) << "a failed task is released";
}

TEST(Intake, EventsOtherThanTasksAndBadDataAreDroppedSilently) {
  CoreFixture f(/*paired=*/true);
  // A non-task event, a task event whose data is not JSON and one whose taskId is a number; the
  // stream then closes and the app reconnects.
  f.relay.Handle("GET", "/v1/events",
                 f.relay.StreamThenClose("event: ping\ndata: {}\n\nevent: task\ndata: not json\n\n"
                                         "event: task\ndata: {\"taskId\":5}\n\n"));
  f.relay.Handle("GET", "/v1/inbox", FakeRelay::Json(200, R"({"tasks":[]})"));
  LogCapture log;
  std::thread run([&] { f.app->Run(false); });
  // Three connections show that the app kept reconnecting after each close.
  ASSERT_TRUE(Eventually([&] { return f.relay.RequestsTo("/v1/events").size() >= 3; }));
  f.app->Stop();
  run.join();
  // Only reconnect notices may appear; nothing is logged for the dropped events.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.rfind("event stream closed: EOF", 0), 0u) << line;
  }
}

TEST(Intake, OnceModeStopsAfterTheFirstLandedRelayTaskOnly) {
  CoreFixture f(/*paired=*/true);
  std::atomic<int> exits{0};
  f.app->setOnceExit([&] { ++exits; });
  // The first task has a replaced digest and fails, so the exit callback must not fire.
  auto bad = f.SealTask("t-1", "a.pdf", "aaa");
  bad.task.sha256 = std::string(64, 'f');
  f.ServeTask(bad);
  f.app->handle(true, bad.task);
  EXPECT_EQ(exits.load(), 0) << "a failing task does not stop the process";
  auto good = f.SealTask("t-2", "b.pdf", "bbb");
  f.ServeTask(good);
  f.app->handle(true, good.task);
  // Only the task that lands triggers the once exit.
  EXPECT_EQ(exits.load(), 1);
}

TEST(Intake, NothingIsReceivedWhileUnpaired) {
  CoreFixture f(/*paired=*/false);
  std::thread run([&] { f.app->Run(false); });
  // Gives the loop time to make requests; while unpaired it makes none.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  f.app->Stop();
  run.join();
  EXPECT_TRUE(f.relay.RequestsTo("/v1/events").empty());
  EXPECT_TRUE(f.relay.RequestsTo("/v1/inbox").empty());
}

}  // namespace
}  // namespace sv
