/*
 * Starts tinyproxy or microsocks, found by searching PATH, as a child process listening on a
 * loopback port from FreeLoopbackPort, with its config and log in a private temporary folder. The
 * constructor spawns with posix_spawn, then polls by connecting until the port accepts or the
 * child exits; on failure it throws with the log text. Stop, used by both the failure path and the
 * destructor, terminates and reaps the child and removes the folder, and clears pid_ and dir_ so a
 * second call does nothing.
 */
#include "peers/local_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace sv {
namespace {

const char* Program(LocalProxy::Kind kind) { return kind == LocalProxy::kHttp ? "tinyproxy" : "microsocks"; }

// An empty PATH entry means the current directory, as in shell lookup; with PATH unset it searches
// /usr/bin:/bin. The first executable found wins.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A single connect attempt; true when something is listening on the port.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Binding port 0 lets the kernel choose a port, read back with getsockname; the socket is closed
// before returning so the proxy can bind that port itself.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind 127.0.0.1");
  }
  close(fd);
  return ntohs(a.sin_port);
}

bool LocalProxy::Installed(Kind kind) { return !FindOnPath(Program(kind)).empty(); }

LocalProxy::LocalProxy(Kind kind) : kind_(kind) {
  std::string program = FindOnPath(Program(kind));
  if (program.empty()) throw std::runtime_error(std::string(Program(kind)) + " is not installed");
  char tmpl[] = "/tmp/sv-proxy-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  logFile_ = dir_ + "/proxy.log";
  port_ = FreeLoopbackPort();

  std::vector<std::string> args;
  if (kind == kHttp) {
    std::string conf = dir_ + "/tinyproxy.conf";
    // Written before the spawn so tinyproxy reads it at start; tinyproxy writes its own log to
    // logFile_.
    std::ofstream(conf) << "Port " << port_ << "\n"
                        << "Listen 127.0.0.1\n"
                        << "Allow 127.0.0.1\n"
                        << "Timeout 60\n"
                        << "MaxClients 64\n"
                        << "LogLevel Info\n"
                        << "LogFile \"" << logFile_ << "\"\n";
    // No ConnectPort line: CONNECT is allowed to every port.
    args = {program, "-d", "-c", conf};
  } else {
    // microsocks listens on the address after -i and the port after -p.
    args = {program, "-i", "127.0.0.1", "-p", std::to_string(port_)};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null; tinyproxy's console output is discarded because it logs
  // to its LogFile, while microsocks' output becomes the log that Log() reads.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = kind == kHttp ? "/dev/null" : logFile_;
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv;
  // argv points into the strings in args, which stay alive until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("cannot start " + program);
  }

  // Up to 1000 tries 10 ms apart, about ten seconds plus the time spent connecting.
  for (int i = 0; i < 1000 && !Accepts(port_); ++i) {
    int status = 0;
    // WNOHANG reaps a child that already exited, for example on a bad config, so the wait stops
    // early instead of running to the limit.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ < 0 || !Accepts(port_)) {
    // The log is read before Stop removes the folder that holds it.
    std::string log = Log();
    Stop();
    throw std::runtime_error(program + " did not start: " + log);
  }
}

LocalProxy::~LocalProxy() { Stop(); }

void LocalProxy::Stop() {
  if (pid_ > 0) {
    // SIGTERM, then a blocking waitpid, so the child is reaped before the folder goes.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string LocalProxy::Url() const {
  return std::string(kind_ == kHttp ? "http" : "socks5") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LocalProxy::Log() const {
  std::ifstream in(logFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace sv
