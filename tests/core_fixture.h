// A paired or unpaired App wired to a FakeRelay, for tests of the application core.
//
// Keys are fresh X25519 pairs for the receiver and the phone; SealTask builds a task
// the phone would send, with its sealed chunks, and ServeTask makes the fake relay
// answer the task's chunk and receipt requests. The desktop is a recording stand-in.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/app.h"
#include "peers/fake_relay.h"

namespace sv {

class RecordingDesktop : public Desktop {
 public:
  Result<std::string> hostName() override { return std::string("Test Mac"); }
  void openBrowser(const std::string& url) override { add("open " + url); }
  Result<void> enableAutostart() override {
    add("autostart");
    return autostartResult;
  }
  void notify(const std::string& title, const std::string& path) override { add(title + ": " + path); }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu);
    return calls;
  }
  Result<void> autostartResult = Ok();

 private:
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  mutable std::mutex mu;  // guards calls
  std::vector<std::string> calls;
};

struct SealedTask {
  Task task;
  std::vector<std::string> chunks;  // sealed bytes per index
  std::string plain;
};

// Short waits for every loop of the App.
Timings FastTimings();

class CoreFixture {
 public:
  explicit CoreFixture(bool paired, Timings timings = FastTimings());
  ~CoreFixture();

  // A task of `plain` split into chunks of `chunkSize` bytes, sealed as the phone would.
  SealedTask SealTask(const std::string& taskId, const std::string& name, const std::string& plain,
                      size_t chunkSize = 1024) const;
  // Makes the relay answer the task's chunk and receipt requests; `failChunkOnce`
  // answers 500 to the first request of that index.
  void ServeTask(const SealedTask& t, int failChunkOnce = -1);
  // Chunk requests seen per task id.
  int ChunkFetches(const std::string& taskId) const;

  std::filesystem::path dir;
  std::string saveDir;
  Identity phone;
  FakeRelay relay;
  std::unique_ptr<ConfigStore> store;
  RouteCache routes{RouteOptions{std::chrono::seconds(2), {}}};
  RecordingDesktop desktop;
  UI ui{0};
  std::unique_ptr<App> app;

 private:
  mutable std::mutex mu_;  // guards fetches_
  std::map<std::string, int> fetches_;
};

// Waits (bounded) until pred holds; a functional wait, not a timing check.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace sv
