// The relay's event stream arrives in network reads of any size, so the parser must give
// the same lines however the bytes are cut, and never hand on more than one line's worth.
//
// Input layout:
//   byte 0        number of cut points (low 3 bits) for the piecewise feed;
//   3 bytes each  the cut points, taken modulo the stream's length + 1;
//   the rest      the stream, where 0xFF c d repeats the byte c until the current line
//                 is 1 MiB - 8 + (d & 15) bytes long, so that lines at the edges of the
//                 1 MiB limit are within reach of small inputs.
// The parser is fed the stream whole, in the cut pieces, and (for short streams) byte by
// byte; each run must make the same handler calls and end the same way as a plain model.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/event_stream.h"

namespace {

using Call = std::pair<std::string_view, std::string_view>;  // views into the stream

struct Expected {
  std::vector<Call> calls;
  bool ok = true;
};

// Two lines at the limit and some short ones fit; more only costs time.
constexpr size_t kMaxStream = 2 * sv::EventStreamParser::kMaxLine + 4096;
constexpr size_t kLongRun = sv::EventStreamParser::kMaxLine - 8;

uint32_t Be24(std::string_view b) {
  return (uint32_t{static_cast<uint8_t>(b[0])} << 16) | (uint32_t{static_cast<uint8_t>(b[1])} << 8) |
         static_cast<uint8_t>(b[2]);
}

// Sizes the stream first: growing a megabyte string byte by byte costs more than parsing it.
std::string Expand(std::string_view in) {
  auto walk = [in](auto&& run) {
    size_t n = 0;
    size_t line = 0;  // bytes since the last LF
    for (std::string_view rest = in; !rest.empty() && n < kMaxStream;) {
      size_t count = 1;
      char c = rest[0];
      if (static_cast<uint8_t>(c) == 0xFF && rest.size() >= 3) {
        size_t want = kLongRun + (static_cast<uint8_t>(rest[2]) & 15);
        count = std::min(want > line ? want - line : 0, kMaxStream - n);
        c = rest[1];
        rest.remove_prefix(3);
      } else {
        rest.remove_prefix(1);
      }
      run(count, c);
      n += count;
      line = c == '\n' ? 0 : line + count;
    }
  };
  size_t total = 0;
  walk([&](size_t count, char) { total += count; });
  std::string out;
  out.reserve(total);
  walk([&](size_t count, char c) { out.append(count, c); });
  return out;
}

// The behaviour written plainly: split the whole stream at LF, drop one CR before it.
Expected Model(std::string_view stream) {
  Expected e;
  std::string_view event;
  while (!stream.empty()) {
    size_t nl = stream.find('\n');
    std::string_view line = stream.substr(0, nl);
    stream.remove_prefix(nl == std::string_view::npos ? stream.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > sv::EventStreamParser::kMaxLine) {
      e.ok = false;
      break;
    }
    if (line.starts_with("event: ")) {
      event = line.substr(7);
    } else if (line.starts_with("data: ")) {
      e.calls.emplace_back(event, line.substr(6));
      event = {};
    }
  }
  return e;
}

// Feeds the stream cut at the given offsets and checks each call as it comes, so that
// megabyte lines are compared without being copied.
void Run(std::string_view stream, const std::vector<size_t>& cuts, const Expected& want) {
  size_t next = 0;
  sv::EventStreamParser parser([&](std::string_view event, std::string_view data) {
    // Whatever reaches the handler is part of one line: within the limit and without LF.
    if (event.size() + 7 > sv::EventStreamParser::kMaxLine || data.size() + 6 > sv::EventStreamParser::kMaxLine ||
        event.find('\n') != std::string_view::npos || data.find('\n') != std::string_view::npos) {
      __builtin_trap();
    }
    if (next >= want.calls.size() || want.calls[next] != Call(event, data)) __builtin_trap();
    ++next;
  });
  bool ok = true;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (!parser.Feed(stream.substr(at, cut - at)).ok()) {
      ok = false;
      break;
    }
    at = cut;
  }
  if (ok) ok = parser.Feed(stream.substr(at)).ok() && parser.Finish().ok();
  if (ok != want.ok || next != want.calls.size()) __builtin_trap();
  // An error ends the stream for good, and nothing more reaches the handler.
  if (!ok && (parser.Feed("data: more\n").ok() || parser.Finish().ok())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  size_t ncuts = static_cast<uint8_t>(in[0]) & 7;
  in.remove_prefix(1);
  std::vector<uint32_t> raw;
  for (size_t i = 0; i < ncuts && in.size() >= 3; ++i) {
    raw.push_back(Be24(in));
    in.remove_prefix(3);
  }
  const std::string stream = Expand(in);
  std::vector<size_t> cuts;
  for (uint32_t r : raw) cuts.push_back(r % (stream.size() + 1));
  std::sort(cuts.begin(), cuts.end());  // equal cuts feed empty pieces, which must be harmless

  const Expected want = Model(stream);
  Run(stream, {}, want);
  Run(stream, cuts, want);
  if (stream.size() <= 4096) {
    std::vector<size_t> every(stream.size());
    for (size_t i = 0; i < every.size(); ++i) every[i] = i;
    Run(stream, every, want);
  }
  return 0;
}
