// The relay client: the receiver's whole side of the relay protocol.
//
// One Relay is in use at a time (App::relay()); it keeps the transport it got from
// the route cache when it was built, so replacing the client never disturbs an
// exchange in flight. Every method may be called from several threads at once.
//
// Status rules: do-style exchanges succeed below 400 ("%s %s: %d %s" otherwise, with
// at most 512 bytes of the trimmed body); chunks and the event stream need exactly
// 200 ("chunk %d: %d", "events: %d"). Ids from outside are percent-encoded into
// paths and queries, so they can never change which endpoint is requested.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/task.h"
#include "base/timings.h"
#include "base/waiter.h"
#include "config/config.h"

namespace sv {

class RouteCache;
class HttpTransport;

// What the pairing start body calls the platform.
#if defined(__APPLE__)
inline constexpr const char* kPlatform = "macos";
#else
inline constexpr const char* kPlatform = "linux";
#endif

struct PairStartAnswer {
  std::string deviceId;
  std::string pairCode;
  int64_t expiresIn = 0;
};

struct PairStatusAnswer {
  bool paired = false;
  std::optional<Peer> peer;
};

// Called per data line of the event stream with the current event name and the data.
using EventHandler = std::function<void(std::string_view event, std::string_view data)>;

class Relay {
 public:
  Relay(std::string base, std::shared_ptr<HttpTransport> transport, RouteCache& routes, Millis exchangeTimeout);

  // The base address with every trailing "/" removed.
  const std::string& Base() const { return base_; }

  // One JSON exchange. body may be null (no body). With decodeAnswer the first JSON
  // value of a successful answer is returned; otherwise the body is not read and an
  // empty value is returned.
  Result<nlohmann::json> Do(std::string_view method, std::string_view pathAndQuery,
                            const nlohmann::ordered_json* body, bool decodeAnswer);

  Result<PairStartAnswer> PairStart(std::string_view pub, std::string_view deviceName);
  Result<PairStatusAnswer> PairStatus(std::string_view deviceId);
  Result<std::vector<Task>> Inbox(std::string_view deviceId);
  Result<Bytes> Chunk(std::string_view taskId, int64_t index);
  Result<void> Receipt(std::string_view taskId);
  Result<void> ReportLAN(std::string_view deviceId, const std::vector<std::string>& addresses);

  // Opens the event stream and calls handler for every data line, on this thread,
  // until the stream ends. Always returns an error: "EOF" for a normal end. A stop of
  // cancel (if given) ends the stream early.
  Error Events(std::string_view deviceId, const EventHandler& handler, const Waiter* cancel = nullptr);

 private:
  const std::string base_;
  const std::shared_ptr<HttpTransport> transport_;
  RouteCache& routes_;
  const Millis timeout_;
};

// Trims trailing "/" from base, asks routes for the transport (choosing the route on
// first use or after a reset) and builds a client with the 60 s exchange limit.
std::shared_ptr<Relay> NewRelay(std::string_view base, RouteCache& routes, Millis exchangeTimeout = Seconds(60));

}  // namespace sv
