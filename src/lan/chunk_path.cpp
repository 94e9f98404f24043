/*
 * Parses the path of a chunk upload into a task id and a signed 64-bit index. ParseChunkPath trims
 * the path, splits it, checks the fixed words and hands the last part to ParseIndex, whose error
 * is passed through unchanged.
 */
#include "lan/chunk_path.h"

#include <limits>
#include <vector>

namespace sv {

Result<int64_t> ParseIndex(std::string_view text) {
  const Error bad("bad index");
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone "+" or "-" is refused, just like an empty text.
  if (text.empty()) return bad;
  // Accumulate towards the negative side, whose magnitude is one larger, so that
  // INT64_MIN itself parses.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return bad;
    int digit = c - '0';
    // This checks for overflow before the multiply. For "-9223372036854775808", the last digit 8
    // meets value -922337203685477580, which equals (kMin + 8) / 10, so it passes and gives
    // exactly kMin.
    if (value < (kMin + digit) / 10) return bad;
    value = value * 10 - digit;
  }
  if (!negative) {
    // "+9223372036854775808" reaches kMin as well, but it has no positive counterpart, so it is
    // refused.
    if (value == kMin) return bad;
    value = -value;
  }
  return value;
}

Result<ChunkTarget> ParseChunkPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  // Splitting keeps empty parts, so "/v1/task//chunk/3" gives an empty id, and an empty path gives
  // a single empty part.
  std::vector<std::string_view> parts;
  for (;;) {
    size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.size() != 5 || parts[0] != "v1" || parts[1] != "task" || parts[3] != "chunk") {
    return Error("bad path");
  }
  auto index = ParseIndex(parts[4]);
  if (!index) return index.error();
  return ChunkTarget{std::string(parts[2]), *index};
}

}  // namespace sv
