// The output of `scutil --proxy` decides where relay traffic goes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/route.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string proxy = sv::parseSCUtilProxy(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!proxy.empty() && proxy.rfind("http://", 0) != 0 && proxy.rfind("socks5://", 0) != 0) __builtin_trap();
  return 0;
}
