/*
 * Tests EventStreamParser, which takes an event stream in pieces through Feed and calls its
 * callback with an event name and data for each data line, while Finish handles a last line that
 * has no line ending. The Parse helper records every callback and stops at the first error. Each
 * stream is fed whole and in small pieces, so results must not depend on where the pieces split.
 * Further tests pin the line limit of kMaxLine bytes and show that after one overlong line the
 * parser refuses all later input.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "relay/event_stream.h"

namespace sv {
namespace {

using Calls = std::vector<std::pair<std::string, std::string>>;

// The callback pairs in order, and whether every Feed and the Finish succeeded.
struct Parsed {
  Calls calls;
  bool ok = true;
};

// Feeds the stream in pieces of at most step bytes (0: all at once), then finishes it.
Parsed Parse(const std::string& stream, size_t step = 0) {
  Parsed p;
  EventStreamParser parser([&](std::string_view event, std::string_view data) {
    p.calls.emplace_back(std::string(event), std::string(data));
  });
  // With step 0 the whole stream goes in one Feed; otherwise pieces of step bytes, the last one
  // possibly shorter (7 bytes with step 3 go in as 3, 3, 1).
  std::string_view rest = stream;
  // Feeding stops after the first error, and Finish is then skipped as well.
  while (!rest.empty() && p.ok) {
    size_t n = step == 0 ? rest.size() : std::min(step, rest.size());
    p.ok = parser.Feed(rest.substr(0, n)).ok();
    rest.remove_prefix(n);
  }
  if (p.ok) p.ok = parser.Finish().ok();
  return p;
}

TEST(EventStreamParser, LinesAndNames) {
  struct Case {
    const char* name;
    std::string stream;
    Calls want;
  };
  // An event name applies only to the next data line, survives blank lines, comments and id or
  // retry fields, and is replaced by a later event line; fields written without a space after the
  // colon are ignored. A lone CR ends the last line, but a CR inside a line stays in the data.
  const Case cases[] = {
      {"data before any event", "data: x\n", {{"", "x"}}},
      {"name used once", "event: task\ndata: a\ndata: b\n", {{"task", "a"}, {"", "b"}}},
      {"blank line keeps the name", "event: task\n\ndata: a\n", {{"task", "a"}}},
      {"no blank after the colon", "data:x\nevent:task\ndata: y\n", {{"", "y"}}},
      {"comments, id and retry keep the name", "event: task\n: hi\nid: 7\nretry: 5\ndata: a\n", {{"task", "a"}}},
      {"later event replaces the name", "event: a\nevent: b\ndata: x\n", {{"b", "x"}}},
      {"crlf", "event: task\r\ndata: a\r\n\r\n", {{"task", "a"}}},
      {"last line without line feed", "event: task\ndata: tail", {{"task", "tail"}}},
      {"last line with only cr", "data: tail\r", {{"", "tail"}}},
      {"empty data", "data: \n", {{"", ""}}},
      {"inner cr stays", "data: a\rb\n", {{"", "a\rb"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    // Steps of 1 and 3 split CRLF pairs and field prefixes across Feed calls.
    for (size_t step : {size_t{0}, size_t{1}, size_t{3}}) {
      Parsed p = Parse(c.stream, step);
      EXPECT_TRUE(p.ok) << c.name;
      EXPECT_EQ(p.calls, c.want) << c.name << " fed " << step << " at a time";
    }
  }
}

TEST(EventStreamParser, LineLimitIsOneMebibyte) {
  // The limit counts the whole line, "data: " included, but not its line ending: 6 prefix bytes
  // plus kMaxLine - 6 data bytes is exactly kMaxLine.
  const std::string exact(EventStreamParser::kMaxLine - 6, 'x');  // "data: " + this = 1 MiB
  const std::string over = exact + "y";
  struct Case {
    const char* name;
    std::string stream;
    bool ok;
  };
  // CR, LF or no line ending at all do not count toward the limit; one more data byte fails in
  // every form, even when a CR follows it.
  const Case cases[] = {
      {"exactly the limit", "data: " + exact + "\n", true},
      {"exactly the limit with crlf", "data: " + exact + "\r\n", true},
      {"exactly the limit, no line feed", "data: " + exact, true},
      {"one byte over", "data: " + over + "\n", false},
      {"one byte over, no line feed", "data: " + over, false},
      {"one byte over before cr", "data: " + over + "\r\n", false},
  };
  for (const auto& c : cases) {
    // 4096-byte pieces spread one line over many Feed calls, so the limit applies to the buffered
    // line, not to each piece.
    for (size_t step : {size_t{0}, size_t{4096}}) {
      Parsed p = Parse(c.stream, step);
      EXPECT_EQ(p.ok, c.ok) << c.name << " fed " << step << " at a time";
      if (c.ok) {
        ASSERT_EQ(p.calls.size(), 1u) << c.name;
        EXPECT_EQ(p.calls[0].second, exact) << c.name;
      }
    }
  }
}

TEST(EventStreamParser, AnOverlongLineEndsTheStream) {
  int calls = 0;
  EventStreamParser parser([&](std::string_view, std::string_view) { ++calls; });
  ASSERT_TRUE(parser.Feed("data: first\n").ok());
  // A single Feed holding more than kMaxLine bytes without a line ending fails at once.
  auto r = parser.Feed(std::string(EventStreamParser::kMaxLine + 1, 'x'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "event stream: line too long");
  // The error sticks: later complete lines and Finish fail too, and no further callback runs, so
  // only the first line's call is counted.
  EXPECT_FALSE(parser.Feed("\ndata: later\n").ok());
  EXPECT_FALSE(parser.Finish().ok());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace sv
