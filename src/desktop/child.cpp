// Child processes through posix_spawnp: no fork of a threaded process, no shell.
//
// Every child gets stdin from /dev/null and only the descriptors 0, 1 and 2: the
// receiver's sockets, files and the pipes of other children never leak into a tool.
// On macOS POSIX_SPAWN_CLOEXEC_DEFAULT closes the rest; on glibc 2.34 and later a
// closefrom file action does. Elsewhere the product relies on opening its own
// descriptors close-on-exec (the pipes here are).
#include "desktop/child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.h"

extern char** environ;

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define SV_HAVE_ADDCLOSEFROM 1
#endif

namespace sv {
namespace {

std::string errnoText(int err) {
  std::string text = strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Where the child's standard output goes: a pipe's write end, or /dev/null.
struct Streams {
  int stdoutFd = -1;  // -1: /dev/null
};

// Starts argv with fds 0 and 2 on /dev/null and 1 on streams.stdoutFd (or /dev/null).
Result<pid_t> spawn(const std::vector<std::string>& argv, Streams streams) {
  if (argv.empty() || argv[0].empty()) return Error("exec: no command");
  const std::string& name = argv[0];

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return Error::format("fork/exec {}: cannot set up the child", name);

  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = streams.stdoutFd >= 0
             ? posix_spawn_file_actions_adddup2(actions.get(), streams.stdoutFd, 1)
             : posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
#if defined(SV_HAVE_ADDCLOSEFROM)
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif

  // The child starts with no blocked signals and default dispositions, whatever the
  // calling thread blocks or the process ignores (SIGPIPE, typically).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__) && defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc != 0) return Error::format("fork/exec {}: {}", name, errnoText(rc));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, name.c_str(), actions.get(), attr.get(), args.data(), environ);
  if (rc == ENOENT && name.find('/') == std::string::npos) {
    return Error::format("exec: \"{}\": executable file not found in $PATH", name);
  }
  if (rc != 0) return Error::format("fork/exec {}: {}", name, errnoText(rc));
  return pid;
}

// Waits for pid and turns its end into an error unless it exited with status 0.
Result<void> wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::format("wait: {}", errnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Error::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* sig = strsignal(WTERMSIG(status));
    std::string text = sig ? sig : fmt::format("{}", WTERMSIG(status));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Error::format("signal: {}", text);
  }
  return Error("wait: child ended in an unknown way");
}

// A pipe whose ends are not inherited by children spawned meanwhile on other threads.
// macOS has no pipe2; there POSIX_SPAWN_CLOEXEC_DEFAULT covers the short window.
int makePipe(int ends[2]) {
#if defined(__APPLE__)
  if (::pipe(ends) != 0) return -1;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return ::pipe2(ends, O_CLOEXEC);
#endif
}

}  // namespace

Result<std::string> RunAndRead(const std::vector<std::string>& argv) {
  int ends[2];
  if (makePipe(ends) != 0) return Error::format("pipe: {}", errnoText(errno));
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  auto pid = spawn(argv, Streams{writeEnd.get()});
  // Our copy of the write end must go before reading, or the read never sees the end.
  writeEnd.reset();
  if (!pid.ok()) return pid.error();

  std::string out;
  char buf[8192];
  int readErr = 0;
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readErr = errno;
      break;
    }
  }
  // Closing our end first lets a child still writing end by SIGPIPE instead of
  // blocking the wait when reading failed.
  readEnd.reset();
  Result<void> ended = wait(*pid);
  if (readErr != 0) return Error::format("read output of {}: {}", argv[0], errnoText(readErr));
  if (!ended.ok()) return ended.error();
  return out;
}

Result<void> RunAndWait(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, Streams{});
  if (!pid.ok()) return pid.error();
  return wait(*pid);
}

void StartDetached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, Streams{});
  if (!pid.ok()) return;
  // A short-lived thread per child, waiting for that one pid, is the only thread of
  // the receiver outside its process-lifetime activities. Waiting for exactly this
  // pid is what keeps RunAndRead's own waits intact (waitpid(-1) or a SIGCHLD
  // handler would steal their children), and posix_spawn has no double fork.
  try {
    std::thread([p = *pid] {
      int status = 0;
      while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie until the process ends. Blocking
    // the caller instead would break the promise to return at once.
  }
}

}  // namespace sv
