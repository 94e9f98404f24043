/*
 * Keeps one process-wide spdlog logger on standard error, plus a list of hook pointers that each
 * LogCapture registers. Write logs the message first and then runs every registered hook under the
 * logger's mutex. A capture adds its hook when it is constructed and removes it in its destructor,
 * so every line logged in between is recorded.
 */
#include "base/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace sv {
namespace {

// The process-wide logger: stderr, "YYYY/MM/DD HH:MM:SS " local-time prefix, every line flushed at once
// so that a line is never lost when the process ends without a shutdown sequence.
class Logger {
 public:
  static Logger& Get() {
    // This function-local static is built once on first use, and that first use is safe from any
    // thread.
    static Logger logger;
    return logger;
  }

  void Write(std::string_view message) {
    logger_->info(message);
    // Hooks run while mu_ is held, so a capture cannot be removed, and its Impl cannot be freed,
    // while its hook is still running.
    std::lock_guard lock(mu_);
    for (auto* capture : captures_) (*capture)(message);
  }

  void Add(std::function<void(std::string_view)>* f) {
    std::lock_guard lock(mu_);
    captures_.push_back(f);
  }
  void Remove(std::function<void(std::string_view)>* f) {
    std::lock_guard lock(mu_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), f), captures_.end());
  }

 private:
  Logger() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    logger_ = std::make_shared<spdlog::logger>("sarvonel", sink);
    logger_->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    // Flushing at trace, the lowest level, makes every message flush as it is written.
    logger_->flush_on(spdlog::level::trace);
  }

  std::shared_ptr<spdlog::logger> logger_;
  std::mutex mu_;  // guards captures_
  std::vector<std::function<void(std::string_view)>*> captures_;
};

}  // namespace

void LogLine(std::string_view message) { Logger::Get().Write(message); }

struct LogCapture::Impl {
  mutable std::mutex mu;  // guards lines
  std::vector<std::string> lines;
  std::function<void(std::string_view)> hook;
};

LogCapture::LogCapture() : impl_(new Impl) {
  // The lambda holds the raw Impl pointer. This stays valid because the destructor unregisters the
  // hook before it deletes the Impl.
  impl_->hook = [impl = impl_](std::string_view line) {
    std::lock_guard lock(impl->mu);
    impl->lines.emplace_back(line);
  };
  Logger::Get().Add(&impl_->hook);
}

LogCapture::~LogCapture() {
  // Removal must come before delete, or a concurrent Write could call a hook whose Impl is already
  // freed.
  Logger::Get().Remove(&impl_->hook);
  delete impl_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(impl_->mu);
  // The lines are returned as a copy taken under the lock, so callers can read them while logging
  // goes on.
  return impl_->lines;
}

bool LogCapture::Contains(std::string_view fragment) const {
  std::lock_guard lock(impl_->mu);
  return std::any_of(impl_->lines.begin(), impl_->lines.end(),
                     [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

}  // namespace sv
