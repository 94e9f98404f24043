// The names proposed by senders become file names in the save folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transfer/naming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name = sv::safeName(std::string_view(reinterpret_cast<const char*>(data), size));
  auto lower_pdf = [](const std::string& s) {
    if (s.size() < 4) return false;
    std::string tail = s.substr(s.size() - 4);
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".pdf";
  };
  // Whatever the input, even empty or all NUL, the name must be non-empty and not a dot segment.
  // It must contain no "/" or NUL, be at most 124 bytes, and end in ".pdf" in any letter case.
  bool bad = name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
             name.find('\0') != std::string::npos || name.size() > 124 || !lower_pdf(name);
  if (bad) __builtin_trap();
  return 0;
}
