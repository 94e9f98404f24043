/*
 * Gives the desktop backends small POSIX helpers: looking up the host name and home folder,
 * creating nested folders, replacing a file whole through a temporary file, trimming a path to its
 * last element, and checking the executable path an autostart entry may name. Errors from system
 * calls go through pathError, which yields "op path: reason" with the reason's first letter
 * lowered. replaceFile drives TempFile through create, write and renameTo in that order, and
 * TempFile's destructor closes and unlinks whatever a failed step left behind. executableOptions
 * builds the DesktopOptions that autostartExecutable later checks; a working-directory error is
 * carried forward in them rather than reported at once.
 */
#include "desktop/support.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "base/fd.h"

namespace sv::desktop {
namespace {

// Only the first character of strerror's text is lowered, so "No such file or directory" becomes
// "no such file or directory" and reads as the tail of "mkdir /x: ...".
std::string errnoText(int err) {
  std::string text = strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error::format("{} {}: {}", op, path, errnoText(err));
}

// Uses stat, so a symbolic link to a folder counts as a folder; any stat failure reads as false.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A stray continuation byte (10xxxxxx) or a byte from 0xF8 to 0xFF cannot start a sequence.
      return false;
    }
    // A sequence cut off by the end of the string is refused.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // kMin, indexed by len, holds the smallest code point that needs that many bytes. For example,
    // C0 80 decodes to 0, which is below kMin[2] = 0x80, so this overlong form is refused.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // ED A0 80 decodes to 0xD800 (a surrogate) and F4 90 80 80 decodes to 0x110000; both are
    // refused here.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  // The pattern must end in the six X characters that mkostemp replaces; path_ holds the pattern
  // until create puts the real name there.
  explicit TempFile(std::string pattern) : path_(std::move(pattern)) {}
  // renameTo clears created_, so a file that has been moved into place is not unlinked.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Result<void> create() {
    // mkostemp rewrites its template in place, so the name is copied into a writable buffer with a
    // terminator.
    std::vector<char> name(path_.begin(), path_.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    // On failure path_ is still the pattern, so the message names the pattern.
    if (fd_ < 0) return pathError("open", path_, errno);
    path_.assign(name.data());
    created_ = true;
    return Ok();
  }

  // Requires a successful create. fchmod on the descriptor sets exactly mode, without the umask,
  // replacing the mode mkostemp created the file with.
  Result<void> write(std::string_view content, mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return pathError("chmod", path_, errno);
    if (const int err = WriteAll(fd_, content); err != 0) return pathError("write", path_, err);
    // The content is synced before the rename, so the final name never points at data that has not
    // reached the disk.
    if (::fsync(fd_) != 0) return pathError("sync", path_, errno);
    // fd_ is cleared before close, so the destructor never closes the descriptor a second time,
    // even when close fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return pathError("close", path_, errno);
    return Ok();
  }

  // The temporary file sits beside the target, so rename stays within one folder and replaces the
  // target in one step.
  Result<void> renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return Error::format("rename {} {}: {}", path_, target, errnoText(errno));
    }
    created_ = false;
    return Ok();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
};

}  // namespace

Result<std::string> systemHostName() {
  // The buffer is zeroed and one byte larger than the size passed in, so the name stays terminated
  // even if gethostname truncates it.
  char buf[256 + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error::format("hostname: {}", errnoText(errno));
  return std::string(buf);
}

Result<std::string> homeFolder(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  // sysconf returns -1 when it has no suggestion; 16384 bytes is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the buffer was too small for the entry; it is doubled until the entry fits.
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // found is null when the database has no entry for the uid.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return Error("cannot find home folder: $HOME is not set");
}

Result<void> makeFolders(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Trailing slashes are skipped before the parent is looked for: for "/a/b/", end is 3, the slash
  // is at 2 and the parent is "/a".
  size_t end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = path.rfind('/', end);
    // A slash at index 0 means the parent is the root, so "/a" makes no recursive call; a relative
    // "a" has no slash and makes none either.
    if (slash != std::string::npos && slash > 0) {
      std::string parent = path.substr(0, slash);
      if (auto made = makeFolders(parent, mode); !made.ok()) return made;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved because the stat inside isDirectory may overwrite it.
    int err = errno;
    // Lost a race with another creator, or the path ends in "/.": fine if a folder is there.
    if (isDirectory(path)) return Ok();
    return pathError("mkdir", path, err);
  }
  return Ok();
}

Result<void> replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  // The temporary name looks like "<path>.tmp" followed by six random characters, in the same
  // folder as path.
  TempFile tmp(path + ".tmpXXXXXX");
  if (auto r = tmp.create(); !r.ok()) return r;
  if (auto r = tmp.write(content, mode); !r.ok()) return r;
  // If any earlier step returned, tmp's destructor removes the temporary file and the old file
  // stays untouched.
  return tmp.renameTo(path);
}

// Example: "/a/b//" is cut to "/a/b", the last slash is at index 2, and the result is "b". "b"
// without any slash is returned unchanged.
std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> autostartExecutable(const DesktopOptions& options) {
  const std::string& path = options.executablePath;
  if (path.empty()) return Error("cannot find executable path");
  if (!options.executablePathError.empty()) return Error(options.executablePathError);
  if (path[0] != '/') return Error::format("executable path {} is not absolute", path);
  // Each byte is read as unsigned, so bytes from 0x80 up pass here and are judged by validUtf8
  // instead.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return Error("executable path holds a control character");
  }
  if (!validUtf8(path)) return Error("executable path is not valid UTF-8");
  return path;
}

DesktopOptions executableOptions(const std::string& reported, const Result<std::string>& cwd) {
  DesktopOptions options;
  options.executablePath = reported;
  // An absolute or empty report is kept as it is, and cwd is not consulted.
  if (reported.empty() || reported[0] == '/') return options;
  if (!cwd.ok()) {
    options.executablePathError = cwd.error().message();
    return options;
  }
  std::string_view rel = reported;
  // Only one "./" is dropped, and only when something follows it: "./bin/app" with cwd "/home/u"
  // gives "/home/u/bin/app", while a bare "./" gives "/home/u/./".
  if (rel.size() > 2 && rel.substr(0, 2) == "./") rel.remove_prefix(2);
  std::string dir = *cwd;
  // A slash is added only when missing, so cwd "/" with "app" gives "/app", not "//app".
  if (dir.empty() || dir.back() != '/') dir += '/';
  options.executablePath = dir + std::string(rel);
  return options;
}

}  // namespace sv::desktop
