// The status board: what the running receiver wants the user to see.
//
// Written by the pairing flow, the relay intake and the LAN completion through the six
// setters; read by the UI server. `mu_` guards `st_`, is held only for an assignment or
// a copy, and never across I/O. The published copy adds two fields that are never
// stored: the configuration's save folder and the join address of the code on offer.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"

namespace sv {

struct BoardState {
  std::string pairCode;
  bool paired = false;
  std::string peerName;
  std::string saveDir;  // published copies only
  bool expired = false;
  std::string last;
  std::string error;
  std::string offline;
  std::string joinUrl;  // published copies only

  bool operator==(const BoardState&) const = default;
};

// The nine keys in their fixed order.
nlohmann::ordered_json ToJson(const BoardState& s);

// The relay base without trailing "/", then "/" and the code.
std::string JoinURL(std::string_view relayBase, std::string_view pairCode);

class UI {
 public:
  explicit UI(int port) : port_(port) {}

  void SetPairCode(const std::string& code);
  void SetPaired(const std::string& deviceName);
  void SetOffline(const std::string& reason);
  void SetError(const std::string& text);
  void SetLanded(const std::string& path);
  void SetPairExpired();

  // The board as stored (no saveDir, no joinUrl).
  BoardState Snapshot() const;
  // The published copy for cfg: saveDir from it, joinUrl while a code is on offer.
  BoardState Published(const Config& cfg) const;

  int port() const { return port_; }
  std::string addr() const;  // "127.0.0.1:%d"
  std::string URL() const;   // "http://" + addr()

 private:
  template <typename F>
  void set(F&& f) {
    std::lock_guard lock(mu_);
    f(st_);
  }

  const int port_;
  mutable std::mutex mu_;  // guards st_
  BoardState st_;
};

}  // namespace sv
