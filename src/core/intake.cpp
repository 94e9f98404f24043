// Task intake: the event stream and the inbox poll, each handing tasks to handle().

#include "base/log.h"
#include "core/app.h"

namespace sv {

// Starts the inbox poller on its own thread, then keeps the event stream open while paired. A
// false Sleep means stop, so both loops end together.
void App::Run(bool once) {
  spawn([this, once] { pollInbox(once); });
  Backoff backoff(timings_.backoffStart, timings_.backoffDoubleBelow);
  while (!waiter_.Stopped()) {
    auto cfg = config();
    if (!cfg->Paired()) {
      if (!waiter_.Sleep(timings_.unpairedCheck)) return;
      continue;
    }
    auto onLine = [&](std::string_view event, std::string_view data) {
      // Any line from the stream resets the backoff, so a stream that delivered data reconnects
      // quickly.
      backoff.Reset();
      if (event != "task") return;
      // Parsed without exceptions; malformed data is dropped.
      nlohmann::json j = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
      if (j.is_discarded()) return;
      if (auto task = TaskFromJson(j)) handle(once, *task);
    };
    Error closed = relay()->Events(cfg->deviceId, onLine, &waiter_);
    if (waiter_.Stopped()) return;
    Log("event stream closed: {}", closed.message());
    if (!waiter_.Sleep(backoff.Next())) return;
  }
}

void App::pollInbox(bool once) {
  // The do-while checks the inbox before its first sleep, so tasks already waiting are picked up
  // at start.
  do {
    auto cfg = config();
    if (cfg->Paired()) {
      if (auto tasks = relay()->Inbox(cfg->deviceId)) {
        for (const Task& task : *tasks) handle(once, task);
      }
    }
  } while (waiter_.Sleep(timings_.inboxPoll));
}

void App::handle(bool once, const Task& task) {
  // A task that arrives by both the stream and the poll is handled only once.
  if (!claims_.claim(task.taskId)) return;
  auto landed = Receive(task);
  if (!landed) {
    const std::string& why = landed.error().message();
    Log("task {} failed: {}", task.taskId, why);
    // Releasing the claim lets a later delivery try the task again.
    claims_.release(task.taskId);
    ui_.SetError(why);
    return;
  }
  Log("landed: {}", *landed);
  ui_.SetLanded(*landed);
  desktop_.notify("File received", *landed);
  if (once) onceExit_();
}

}  // namespace sv
