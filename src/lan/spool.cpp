/*
 * Spool folders are implemented here. MakeSpoolDir creates a unique folder with mkdtemp.
 * WriteChunkFile stores each chunk through a ".part" file that is then renamed into place.
 * ReadChunkFile reads a chunk back whole, and RemoveSpoolDir deletes a folder with everything in
 * it. The private helpers turn an errno into an Error naming the operation and path, build the
 * "<dir>/<index>" path, and write one buffer to a fresh 0600 file.
 */
#include "lan/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fd.h"

namespace sv {
namespace {

Error Errno(std::string_view op, const std::string& path, int err) {
  return Error::format("{} {}: {}", op, path, std::strerror(err));
}

std::string ChunkPath(const std::string& dir, int64_t index) { return fmt::format("{}/{}", dir, index); }

Result<void> WriteAll(const std::string& path, std::span<const uint8_t> data) {
  // O_TRUNC lets a ".part" file left by an earlier failed attempt be overwritten, and mode 0600
  // keeps the chunk readable only by its owner.
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Errno("open", path, errno);
  if (const int err = sv::WriteAll(fd.get(), data); err != 0) return Errno("write", path, err);
  // The close result is checked because a deferred write error may only show up at close; it is
  // reported as a write failure.
  if (fd.Close() != 0) return Errno("write", path, errno);
  return Ok();
}

}  // namespace

std::string TempRoot() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

Result<std::string> MakeSpoolDir(const std::string& root) {
  std::string pattern = root + "/sarvonel-lan-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp rewrites the trailing XXXXXX in place, which is why a writable NUL-terminated copy is
  // needed. On failure the error names the pattern, not a real folder.
  if (::mkdtemp(buf.data()) == nullptr) return Errno("mkdir", pattern, errno);
  return std::string(buf.data());
}

Result<void> WriteChunkFile(const std::string& dir, int64_t index, std::span<const uint8_t> data) {
  std::string final = ChunkPath(dir, index);
  std::string part = final + ".part";
  if (auto r = WriteAll(part, data); !r) {
    ::unlink(part.c_str());
    return r;
  }
  // rename replaces an existing final file atomically, so a repeated upload of one index swaps the
  // old chunk for the new one whole.
  if (::rename(part.c_str(), final.c_str()) != 0) {
    // errno is saved first because the unlink below may overwrite it.
    int err = errno;
    ::unlink(part.c_str());
    return Errno("rename", part, err);
  }
  return Ok();
}

Result<Bytes> ReadChunkFile(const std::string& dir, int64_t index) {
  std::string path = ChunkPath(dir, index);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Errno("open", path, errno);
  Bytes out;
  struct stat st {};
  // The size only reserves memory. A failing fstat or an empty file still reads on to end of file.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read", path, errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

void RemoveSpoolDir(const std::string& dir) {
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing. Any error, a missing folder included,
  // is ignored.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace sv
