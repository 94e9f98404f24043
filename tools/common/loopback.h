// Where the development tools may listen and connect: loopback addresses only.
//
// The relay and the phone simulator run whole systems on one machine; they must never
// reach anything else. Every host they use goes through these parsers, which accept
// only the literal addresses 127.0.0.0/8 and ::1, and the name "localhost", which is
// mapped to 127.0.0.1 here rather than looked up (a hosts file could point it
// elsewhere). No other name is ever resolved.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace sv::devtools {

// A loopback endpoint. host is a literal address ("127.0.0.1", "::1").
struct HostPort {
  std::string host;
  int port = 0;

  // "127.0.0.1:8787" or "[::1]:8787".
  std::string Display() const;
};

// True for a literal address in 127.0.0.0/8 or ::1.
bool IsLoopbackLiteral(std::string_view host);

// Maps "localhost" to 127.0.0.1 and passes loopback literals through; refuses the rest
// with "not a loopback address: HOST".
Result<std::string> LoopbackHost(std::string_view host);

// Parses "HOST:PORT" or "[IPv6]:PORT". When defaultPort is not negative the port may be
// left out. Port 0 is accepted (a listener may ask for any free port); a client refuses
// it itself.
Result<HostPort> ParseHostPort(std::string_view text, int defaultPort = -1);

// A plain-HTTP base address on loopback: "http://HOST[:PORT][/PREFIX]".
struct HttpBase {
  HostPort at;
  std::string prefix;  // "" or "/path" without a trailing "/"

  std::string Display() const;  // "http://127.0.0.1:8787" plus the prefix
};

Result<HttpBase> ParseHttpBase(std::string_view url);

}  // namespace sv::devtools
