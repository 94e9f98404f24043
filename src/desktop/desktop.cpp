#include "desktop/desktop.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "desktop/support.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace sv {
namespace {

Result<std::string> workingFolder() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) {
      std::string reason = strerror(errno);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return Error::format("getwd: {}", reason);
    }
    buf.resize(buf.size() * 2);
  }
}

// The executable's path as the system reports it, "" when it reports none.
std::string reportedExecutable(const char* argv0) {
#if defined(__APPLE__)
  (void)argv0;
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return std::string(buf.data());
#else
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) break;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
  // Without /proc (a bare container, say) the path the program was started by is the
  // only report left; a bare name was found on PATH and says nothing about where.
  if (argv0 != nullptr && strchr(argv0, '/') != nullptr) return argv0;
  return "";
#endif
}

}  // namespace

std::unique_ptr<Desktop> NewPlatformDesktop(DesktopOptions options) {
#if defined(__APPLE__)
  return NewMacDesktop(std::move(options));
#else
  return NewFreedesktop(std::move(options));
#endif
}

DesktopOptions CurrentDesktopOptions(const char* argv0) {
  return desktop::executableOptions(reportedExecutable(argv0), workingFolder());
}

}  // namespace sv
