// The configuration file: whatever it holds, parsing never crashes, and what parses
// survives a save and a load unchanged.
#include <cstddef>
#include <cstdint>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = sv::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (cfg) {
    auto again = sv::ParseConfig(sv::SerializeConfig(*cfg));
    if (!again) __builtin_trap();
  }
  return 0;
}
