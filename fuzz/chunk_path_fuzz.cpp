// Chunk upload addresses come straight from the network, and the parsed task id and index
// go into the proof message and the spool file name. Whatever parses must be exactly what
// the address says: a task id without "/", and an index equal to its text's value.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lan/chunk_path.h"

namespace {

// The index text's value by the standard library, or false when it is not one.
bool StdIndex(std::string_view text, int64_t& value) {
  std::string digits;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    if (text[0] == '-') digits = "-";
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  digits.append(text);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  int64_t want = 0;
  const bool numeric = StdIndex(path, want);
  auto index = sv::ParseIndex(path);
  if (index.ok() != numeric || (numeric && *index != want)) __builtin_trap();
  if (!index.ok() && index.error().message() != "bad index") __builtin_trap();

  // The same split written plainly.
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '/') {
      parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  const bool shaped = parts.size() == 5 && parts[0] == "v1" && parts[1] == "task" && parts[3] == "chunk";

  auto target = sv::ParseChunkPath(path);
  if (!shaped) {
    if (target.ok() || target.error().message() != "bad path") __builtin_trap();
    return 0;
  }
  int64_t value = 0;
  if (!StdIndex(parts[4], value)) {
    if (target.ok() || target.error().message() != "bad index") __builtin_trap();
    return 0;
  }
  if (!target.ok() || target->taskId != parts[2] || target->index != value) __builtin_trap();
  if (target->taskId.find('/') != std::string::npos) __builtin_trap();

  // The canonical address of what was parsed parses back to the same target.
  auto again = sv::ParseChunkPath("/v1/task/" + target->taskId + "/chunk/" + std::to_string(target->index));
  if (!again.ok() || !(*again == *target)) __builtin_trap();
  return 0;
}
