// The development relay's HTTP face: the receiver-facing protocol, the phone-facing
// endpoints and the /dev/ controls, over plain HTTP on a loopback address.
//
// Handlers translate between HTTP and RelayState; they hold no state of their own.
// Every request is logged on one line ("relay: METHOD PATH STATUS") when its answer has
// been written; an event stream is logged when it opens, since it stays open.
// Requests outside /dev/ are also recorded for GET /dev/requests.
#pragma once

#include <httplib.h>

#include <chrono>

#include "base/result.h"
#include "common/loopback.h"
#include "relay/state.h"

namespace sv::devrelay {

class RelayServer {
 public:
  // ping: how long an event stream may stay silent before it gets a keep-alive comment.
  explicit RelayServer(RelayState& state, std::chrono::milliseconds ping = std::chrono::seconds(15));
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds the listener; port 0 takes any free port. Returns the bound port.
  Result<int> Bind(const devtools::HostPort& at);
  // Serves until Stop; returns an error when the listener fails on its own.
  Result<void> Serve();
  // Ends every stream and stalled request, then the listener. Safe from any thread.
  void Stop();

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  enum class Method { kGet, kPost, kPut };
  void Route(Method method, const char* pattern, Handler handler);
  void Routes();

  void ServeChunk(const httplib::Request& req, httplib::Response& res);
  void ServeEvents(const httplib::Request& req, httplib::Response& res);

  RelayState& state_;
  const std::chrono::milliseconds ping_;
  httplib::Server svr_;
};

}  // namespace sv::devrelay
