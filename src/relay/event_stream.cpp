/*
 * Splits a byte stream into lines and dispatches them. Feed cuts the bytes at each "\n" and adds
 * each piece to pending_. EndLine hands a finished line to Line, which keeps event_ and calls the
 * handler. Any line over the limit goes through TooLong, which stores error_ so that every later
 * call returns it.
 */
#include "relay/event_stream.h"

namespace sv {

EventStreamParser::EventStreamParser(EventHandler handler) : handler_(std::move(handler)) {}

Result<void> EventStreamParser::TooLong() {
  error_ = Error("event stream: line too long");
  pending_.clear();
  return *error_;
}

Result<void> EventStreamParser::Feed(std::string_view bytes) {
  if (error_) return *error_;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    // A pending line may hold one byte over the limit: a "\r" that the "\n" will drop.
    if (pending_.size() + piece.size() > kMaxLine + 1) return TooLong();
    pending_.append(piece);
    if (nl == std::string_view::npos) {
      // With no "\n" yet, a pending line of exactly kMaxLine + 1 bytes is kept only if its last
      // byte is the "\r" that may come before "\n". If that last byte is an "x", it fails at once.
      if (pending_.size() == kMaxLine + 1 && pending_.back() != '\r') return TooLong();
      return Ok();
    }
    bytes.remove_prefix(nl + 1);
    if (auto r = EndLine(); !r) return r;
  }
  return Ok();
}

Result<void> EventStreamParser::Finish() {
  if (error_) return *error_;
  if (pending_.empty()) return Ok();
  return EndLine();
}

Result<void> EventStreamParser::EndLine() {
  std::string_view line = pending_;
  if (line.ends_with('\r')) line.remove_suffix(1);
  // This catches a line of kMaxLine + 1 bytes without a final "\r" whose "\n" came in the same
  // piece, which the check in Feed lets through.
  if (line.size() > kMaxLine) return TooLong();
  Line(line);
  pending_.clear();
  return Ok();
}

void EventStreamParser::Line(std::string_view line) {
  if (line.starts_with("event: ")) {
    event_ = line.substr(7);
  } else if (line.starts_with("data: ")) {
    handler_(event_, line.substr(6));
    event_.clear();
  }
}

}  // namespace sv
