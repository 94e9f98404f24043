// board_fixture: the real UI server over a status board that the test drives, for the
// page states that the running receiver reaches only slowly or by accident (an expired
// code, a failed task whose error text holds markup, a code too long to draw).
//
//   board_fixture CONFIG_FILE RELAY_BASE SAVE_DIR
//
// Picks a free loopback port, prints "listening http://127.0.0.1:PORT" on standard
// output once the server accepts, then reads one command per line from standard input
// and answers each with "ok" (or "bad command") once the board holds it:
//   code TEXT | paired NAME | offline [TEXT] | error TEXT | landed PATH | expired
// TEXT is the rest of the line, spaces and all. The fixture ends when standard input
// closes. "/diag" answers a fixed report; "/quit" and the retry do nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "ui/board.h"
#include "ui/server.h"

namespace {

// A loopback port that was free a moment ago; the caller retries if it is taken since.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Applies one command line to the board; false when the line names no command.
bool Apply(sv::UI& board, const std::string& line) {
  const size_t space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "code") {
    board.SetPairCode(arg);
  } else if (verb == "paired") {
    board.SetPaired(arg);
  } else if (verb == "offline") {
    board.SetOffline(arg);
  } else if (verb == "error") {
    board.SetError(arg);
  } else if (verb == "landed") {
    board.SetLanded(arg);
  } else if (verb == "expired" && arg.empty()) {
    board.SetPairExpired();
  } else {
    return false;
  }
  return true;
}

// One board and its server, serving on a thread until destroyed.
struct Served {
  Served(int port, sv::ConfigStore& cfg) : board(port), server(board, cfg, Hooks()) {
    thread = std::thread([this] { server.Serve(); });
  }
  ~Served() {
    server.Stop();
    thread.join();
  }

  static sv::UIHooks Hooks() {
    sv::UIHooks hooks;
    hooks.diagnose = [] {
      nlohmann::ordered_json report;
      report["chosenRoute"] = "none reachable";
      report["probes"] = nlohmann::ordered_json::array();
      return report;
    };
    hooks.retry = [] {};
    hooks.quit = [] {};
    return hooks;
  }

  sv::UI board;
  sv::UIServer server;
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: board_fixture CONFIG_FILE RELAY_BASE SAVE_DIR\n");
    return 2;
  }
  sv::Config initial;
  initial.relay = argv[2];
  initial.saveDir = argv[3];
  sv::ConfigStore cfg(argv[1], initial);
  if (auto saved = cfg.Save(); !saved) {
    std::fprintf(stderr, "board_fixture: %s\n", saved.error().message().c_str());
    return 1;
  }

  std::unique_ptr<Served> served;
  for (int attempt = 0; attempt < 5 && !served; ++attempt) {
    const int port = FreePort();
    if (port == 0) continue;
    auto s = std::make_unique<Served>(port, cfg);
    if (s->server.WaitUntilListening()) served = std::move(s);
  }
  if (!served) {
    std::fprintf(stderr, "board_fixture: no port to listen on\n");
    return 1;
  }
  std::cout << "listening " << served->board.URL() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << (Apply(served->board, line) ? "ok" : "bad command") << std::endl;
  }
  return 0;
}
