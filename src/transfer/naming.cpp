// Landed files never replace anything. The free-name check and the move into place
// cannot be one step, so the move itself refuses to replace: the ".part" file is
// created exclusively and hard-linked to its final name (link fails with EEXIST when
// the name was taken meanwhile), and the loser of a race simply moves on to the next
// free candidate. On file systems without hard links the move falls back to a
// no-replace rename (renameat2 / renamex_np), and where that is missing too, to an
// exclusively created placeholder that a plain rename then overwrites. The placeholder
// is ours alone, so even that path never replaces another landing's file; it only
// shows an empty file under the final name for the moment of the rename.
#include "transfer/naming.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"

namespace sv {
namespace {

constexpr std::string_view kFallbackName = "scan.pdf";
constexpr size_t kMaxNameBytes = 120;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

Error errnoError(int err) { return Error(std::strerror(err)); }

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none
// (bad lead byte, missing continuation, overlong form, surrogate, above U+10FFFF).
size_t validSequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool isReserved(char c) {
  return static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
}

// Lexical clean of a slash-separated path: no empty or "." elements, ".." resolved
// against what precedes it, no trailing slash.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view el = path.substr(pos, end - pos);
    pos = end + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!joined.empty()) joined += '/';
  joined += name;
  return cleanPath(joined);
}

// The candidate names of one proposed name, in the order they are tried: the name
// itself, then "stem (1).ext", "stem (2).ext", ...
class Candidates {
 public:
  Candidates(std::string folder, std::string_view name) : folder_(std::move(folder)), name_(name) {
    const size_t dot = name.rfind('.');
    stem_ = name.substr(0, dot == std::string_view::npos ? name.size() : dot);
    ext_ = dot == std::string_view::npos ? "" : name.substr(dot);
  }
  // n = 0 is the name itself.
  std::string path(int n) const {
    if (n == 0) return joinPath(folder_, name_);
    return joinPath(folder_, fmt::format("{} ({}){}", stem_, n, ext_));
  }
  const std::string& name() const { return name_; }

 private:
  std::string folder_;
  std::string name_;
  std::string stem_;
  std::string ext_;
};

// Only a definite "nothing there" counts as free; any other failure of the check
// (permission, a file where a folder should be, ...) counts as in use, with its cause.
struct Probe {
  bool free;
  int err;  // errno of a failed check other than ENOENT, else 0
};
Probe probe(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {false, 0};
  if (errno == ENOENT) return {true, 0};
  return {false, errno};
}

Error noFreeName(const Candidates& c, int lastErr) {
  if (lastErr != 0) return Error::format("no free name for {}: {}", c.name(), std::strerror(lastErr));
  return Error::format("no free name for {}", c.name());
}

// mkdir -p: creates every missing element of path with mode (less the umask).
// 0 or the errno of the failure; ENOTDIR when an element is not a folder.
int makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return ENOENT;
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    const std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0) {
      // An existing folder is fine whatever mkdir said (some systems answer EACCES
      // for a folder that exists in an unwritable parent).
      const int err = errno;
      struct stat st;
      if (::stat(prefix.c_str(), &st) != 0) return err;
      if (!S_ISDIR(st.st_mode)) return err == EEXIST ? ENOTDIR : err;
    }
    if (pos == std::string::npos) return 0;
  }
}

enum class Moved { Done, Taken, Failed };

// Moves part to final without ever replacing an existing final; Taken when final
// exists. On Failed, err holds the cause.
Moved moveNoReplace(const std::string& part, const std::string& final, int& err) {
  if (::link(part.c_str(), final.c_str()) == 0) {
    ::unlink(part.c_str());
    return Moved::Done;
  }
  err = errno;
  if (err == EEXIST) return Moved::Taken;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) return Moved::Failed;

#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0) return Moved::Done;
  err = errno;
  if (err == EEXIST) return Moved::Taken;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP) return Moved::Failed;
#elif defined(__APPLE__)
  if (::renamex_np(part.c_str(), final.c_str(), RENAME_EXCL) == 0) return Moved::Done;
  err = errno;
  if (err == EEXIST) return Moved::Taken;
  if (err != ENOTSUP && err != EOPNOTSUPP) return Moved::Failed;
#endif

  const int ph = ::open(final.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (ph < 0) {
    err = errno;
    return err == EEXIST ? Moved::Taken : Moved::Failed;
  }
  ::close(ph);
  if (::rename(part.c_str(), final.c_str()) == 0) return Moved::Done;
  err = errno;
  ::unlink(final.c_str());
  return Moved::Failed;
}

}  // namespace

std::string safeName(std::string_view proposed) {
  if (proposed.empty()) return std::string(kFallbackName);

  std::string_view last = proposed;
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  if (last.empty()) {
    last = "/";
  } else if (const size_t slash = last.rfind('/'); slash != std::string_view::npos) {
    last.remove_prefix(slash + 1);
  }

  std::string name;
  name.reserve(last.size());
  for (size_t i = 0; i < last.size();) {
    const size_t len = validSequence(last, i);
    if (len == 0) {
      name += kReplacement;
      ++i;
    } else if (len == 1 && isReserved(last[i])) {
      name += '_';
      ++i;
    } else {
      name.append(last.substr(i, len));
      i += len;
    }
  }

  const auto trimmed = [](char c) { return c == ' ' || c == '.'; };
  size_t b = 0, e = name.size();
  while (b < e && trimmed(name[b])) ++b;
  while (e > b && trimmed(name[e - 1])) --e;
  name = name.substr(b, e - b);

  if (name.empty()) return std::string(kFallbackName);
  // Counted in bytes: a multi-byte character at the edge may be cut.
  if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);

  std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : name;
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (tail != ".pdf") name += ".pdf";
  return name;
}

Result<std::string> uniquePath(const std::string& folder, const std::string& name) {
  const Candidates c(folder, name);
  int lastErr = 0;
  for (int n = 0; n <= kUniquePathTries; ++n) {
    std::string path = c.path(n);
    const Probe p = probe(path);
    if (p.free) return path;
    lastErr = p.err;
  }
  return noFreeName(c, lastErr);
}

namespace {

Result<std::string> land(const std::string& folder, std::string_view proposed,
                         std::span<const std::span<const uint8_t>> pieces) {
  if (const int err = makeFolders(folder, 0755); err != 0) return Error::wrap("save dir", errnoError(err));
  const Candidates c(folder, safeName(proposed));

  int lastErr = 0;
  std::string part;  // set once the data is written; then moved to the first free name
  for (int n = 0; n <= kUniquePathTries; ++n) {
    const std::string final = c.path(n);
    const Probe p = probe(final);
    if (!p.free) {
      lastErr = p.err;
      continue;
    }
    if (part.empty()) {
      const std::string candidatePart = final + ".part";
      UniqueFd fd(::open(candidatePart.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
      if (fd.get() < 0) {
        if (errno == EEXIST) continue;  // another landing is writing this name
        return Error::wrap("write", errnoError(errno));
      }
      int err = 0;
      for (size_t k = 0; k < pieces.size() && err == 0; ++k) err = WriteAll(fd.get(), pieces[k]);
      if (err == 0) err = fd.Close();
      if (err != 0) {
        ::unlink(candidatePart.c_str());
        return Error::wrap("write", errnoError(err));
      }
      part = candidatePart;
    }
    int err = 0;
    switch (moveNoReplace(part, final, err)) {
      case Moved::Done:
        return final;
      case Moved::Taken:
        continue;
      case Moved::Failed:
        ::unlink(part.c_str());
        return Error::wrap("rename", errnoError(err));
    }
  }
  if (part.empty()) return Error::wrap("write", noFreeName(c, lastErr));
  ::unlink(part.c_str());
  return Error::wrap("rename", noFreeName(c, lastErr));
}

}  // namespace

Result<std::string> LandFile(const std::string& folder, std::string_view proposed, std::span<const uint8_t> data) {
  const std::span<const uint8_t> one[] = {data};
  return land(folder, proposed, one);
}

Result<std::string> LandFile(const std::string& folder, std::string_view proposed, std::span<const Bytes> pieces) {
  std::vector<std::span<const uint8_t>> spans(pieces.begin(), pieces.end());
  return land(folder, proposed, spans);
}

}  // namespace sv
