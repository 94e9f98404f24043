// UniqueFd: sole owner of a POSIX file descriptor, closed exactly once; and WriteAll,
// the one loop that writes a whole buffer to one.
//
// The destructor closes and ignores the result. Code that wrote through the descriptor
// calls Close() itself, because close can report a delayed write error (network file
// systems, quotas) that must fail the write rather than vanish.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace sv {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes without looking at the result; for descriptors only read from.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Closes now: 0, or the errno of close (errno keeps it too). No-op when not open.
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Writes every byte of data, going on after short writes and signals.
// 0, or the errno of the write that failed.
inline int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

inline int WriteAll(int fd, std::span<const uint8_t> data) {
  return WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace sv
