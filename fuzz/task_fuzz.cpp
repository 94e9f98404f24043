// Task JSON from the relay's stream and inbox and from LAN registrations.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = sv::ParseTask(text)) {
    // What decodes must encode and decode to the same record.
    auto again = sv::TaskFromJson(nlohmann::json::parse(sv::TaskToJson(*t).dump()));
    if (!again || !(*again == *t)) __builtin_trap();
  }
  return 0;
}
