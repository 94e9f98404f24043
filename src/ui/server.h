// The local UI server: the status page and its small API, on the loopback address.
//
// Routes match the decoded path exactly, for any method; the query never routes:
//   /state    the board's published copy as JSON
//   /qr.png   the join address as a QR code (404 "no pair code" while none is on offer)
//   /savedir  sets the save folder from {"dir": "..."}; always 204
//   /diag     the diagnostics report, after an optional retry (?retry=1)
//   /quit     a goodbye page; the quit hook runs once the page has been written
//   anything else: the status page, which no other page may frame
//
// Any web page the user visits can make the browser send requests here, so:
//  - every request whose Host is not this server's own loopback name is refused
//    with 403; otherwise a rebound DNS name would let a foreign page read /state,
//    and with it the pairing code;
//  - the three requests that change something (/savedir, /quit, /diag?retry=1) are
//    refused with 403 when the browser marks them as coming from another site
//    (Sec-Fetch-Site other than "same-origin" or "none", or a foreign Origin).
// Tools that send neither header (the single-instance check, curl) are unaffected.
//
// Threads: each request runs on a worker of the server. The board is read only
// through its own lock and never across I/O; the configuration through ConfigStore.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "config/config.h"
#include "ui/board.h"

namespace sv {

// What the server asks of the rest of the program.
struct UIHooks {
  // Builds the diagnostics report; keys already in their final order.
  std::function<nlohmann::ordered_json()> diagnose;
  // Forgets the route, installs a fresh relay client and restarts pairing when
  // unpaired. Runs on the request's thread, before the report is built.
  std::function<void()> retry;
  // Ends the program. Called after the goodbye page has been written.
  std::function<void()> quit;
};

class UIServer {
 public:
  UIServer(UI& board, ConfigStore& cfg, UIHooks hooks);
  ~UIServer();
  UIServer(const UIServer&) = delete;
  UIServer& operator=(const UIServer&) = delete;

  // Listens on board.addr() and serves until Stop(). Logs "ui: <error>" when
  // listening fails or the server stops, then returns: false on a failure, true
  // after Stop().
  bool Serve();
  // Ends Serve(); safe from any thread, before, during or after it.
  void Stop();
  // Blocks until Serve() is listening (true) or has given up (false).
  bool WaitUntilListening();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The status page document served at "/".
std::string_view StatusPage();

}  // namespace sv
