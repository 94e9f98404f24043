// UniqueFd: sole owner of a POSIX file descriptor, closed exactly once.
//
// The destructor closes and ignores the result. Code that wrote through the descriptor
// calls Close() itself, because close can report a delayed write error (network file
// systems, quotas) that must fail the write rather than vanish.
#pragma once

#include <unistd.h>

#include <cerrno>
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

}  // namespace sv
