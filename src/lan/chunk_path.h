// The address of one chunk upload: "/v1/task/<id>/chunk/<index>".
//
// Pure functions, no state; the LAN server and the fuzz target both use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace sv {

struct ChunkTarget {
  std::string taskId;  // may be empty: no task is ever registered under ""
  int64_t index = 0;   // as parsed; its range is checked against the task later
  bool operator==(const ChunkTarget&) const = default;
};

// A decimal integer with an optional leading "+" or "-", nothing else: no spaces, no
// empty digits, no value outside int64. Error: "bad index".
Result<int64_t> ParseIndex(std::string_view text);

// Every leading and trailing "/" is removed and the rest split at each "/"; exactly five
// parts "v1", "task", <id>, "chunk", <index> are accepted. Errors, which are also the
// answers' texts: "bad path" for any other shape, "bad index" for an index that
// ParseIndex refuses.
Result<ChunkTarget> ParseChunkPath(std::string_view path);

}  // namespace sv
