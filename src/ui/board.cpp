/*
 * Keeps the receiver's status board: each setter changes a few fields under the mutex through set,
 * Snapshot copies the stored state under the same lock, and Published adds the save folder and
 * join address from the configuration to that copy without storing them. ToJson serializes a
 * board, and the address helpers format the loopback listener.
 */
#include "ui/board.h"

#include <fmt/format.h>

namespace sv {

nlohmann::ordered_json ToJson(const BoardState& s) {
  nlohmann::ordered_json j;
  j["pairCode"] = s.pairCode;
  j["paired"] = s.paired;
  j["peerName"] = s.peerName;
  j["saveDir"] = s.saveDir;
  j["expired"] = s.expired;
  j["last"] = s.last;
  j["error"] = s.error;
  j["offline"] = s.offline;
  j["joinUrl"] = s.joinUrl;
  return j;
}

// Every trailing slash is stripped first, so "base//" with code "AB12" gives "base/AB12", never a
// doubled slash.
std::string JoinURL(std::string_view relayBase, std::string_view pairCode) {
  while (!relayBase.empty() && relayBase.back() == '/') relayBase.remove_suffix(1);
  return fmt::format("{}/{}", relayBase, pairCode);
}

void UI::SetPairCode(const std::string& code) {
  set([&](BoardState& s) {
    s.pairCode = code;
    s.expired = false;
  });
}

void UI::SetPaired(const std::string& deviceName) {
  set([&](BoardState& s) {
    s.paired = true;
    s.peerName = deviceName;
    // Clearing the code means a published copy gets no joinUrl once paired.
    s.pairCode.clear();
  });
}

void UI::SetOffline(const std::string& reason) {
  set([&](BoardState& s) { s.offline = reason; });
}

void UI::SetError(const std::string& text) {
  set([&](BoardState& s) { s.error = text; });
}

void UI::SetLanded(const std::string& path) {
  set([&](BoardState& s) {
    s.last = path;
    // A landed file clears any earlier error text.
    s.error.clear();
  });
}

void UI::SetPairExpired() {
  set([](BoardState& s) { s.expired = true; });
}

BoardState UI::Snapshot() const {
  std::lock_guard lock(mu_);
  return st_;
}

BoardState UI::Published(const Config& cfg) const {
  // The copy is taken under the lock; the extra fields are filled in after it is released.
  BoardState s = Snapshot();
  s.saveDir = cfg.saveDir;
  if (!s.pairCode.empty()) s.joinUrl = JoinURL(cfg.relay, s.pairCode);
  return s;
}

std::string UI::addr() const { return fmt::format("127.0.0.1:{}", port_); }
std::string UI::URL() const { return "http://" + addr(); }

}  // namespace sv
