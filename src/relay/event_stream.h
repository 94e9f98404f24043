// The line parser of the relay's server-sent event stream.
//
// Bytes are fed in pieces of any size; every complete line is handled before Feed
// returns, so the handler runs on the feeding thread and the next line is parsed only
// after it returns. A line ends at "\n"; a "\r" right before it is dropped; Finish()
// handles a last line without "\n". Lines:
//   "event: NAME"  sets the current event name (empty at the start);
//   "data: TEXT"   calls the handler with the current name and TEXT, then empties the name;
//   anything else (blank lines, comments, id, retry, "data:x" without the blank) is
//                  ignored and keeps the name.
// A line longer than kMaxLine bytes (without its line end) is an error, which ends
// the stream: every later Feed or Finish returns the same error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "relay/relay.h"

namespace sv {

class EventStreamParser {
 public:
  static constexpr size_t kMaxLine = 1024 * 1024;

  explicit EventStreamParser(EventHandler handler);

  Result<void> Feed(std::string_view bytes);
  // The end of the stream: handles what is left as a last line.
  Result<void> Finish();

 private:
  Result<void> TooLong();
  // Hands the pending line, without a final "\r", to Line and empties it.
  Result<void> EndLine();
  void Line(std::string_view line);

  EventHandler handler_;
  std::string pending_;  // the current line so far
  std::string event_;    // the current event name
  std::optional<Error> error_;
};

}  // namespace sv
