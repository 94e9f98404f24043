// The product's one logger.
//
// One line per event on standard error: "YYYY/MM/DD HH:MM:SS message", local time,
// no levels, no file. Safe to call from any thread; lines never interleave.
// Tests may add a capture (see LogCapture) to read what was logged.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

// Writes one line.
void LogLine(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// While alive, every message logged (without its time prefix) is also recorded here.
// Several captures may be alive at once; each sees every line.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  bool Contains(std::string_view fragment) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace sv
