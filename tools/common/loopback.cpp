#include "common/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace sv::devtools {
namespace {

// whole is only used in the message; an empty text, a sign, trailing characters or anything above
// 65535 is refused, while 0 passes.
Result<int> ParsePort(std::string_view text, std::string_view whole) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return Error::format("bad port in {}", whole);
  }
  return port;
}

}  // namespace

bool IsLoopbackLiteral(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

Result<std::string> LoopbackHost(std::string_view host) {
  // The exact lowercase "localhost" is mapped without a lookup; other spellings fall through to
  // the literal check.
  if (host == "localhost") return std::string("127.0.0.1");
  if (IsLoopbackLiteral(host)) return std::string(host);
  return Error::format("not a loopback address: {}", host);
}

std::string HostPort::Display() const {
  // A colon in the host means IPv6, which needs brackets before the port.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<HostPort> ParseHostPort(std::string_view text, int defaultPort) {
  std::string_view host;
  std::string_view rest;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return Error::format("bad address: {}", text);
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    // After the bracket only nothing or ":PORT" may follow, so "[::1]x" is refused.
    if (!rest.empty() && !rest.starts_with(':')) return Error::format("bad address: {}", text);
  } else {
    auto colon = text.rfind(':');
    // More than one colon without brackets is refused: in "::1" the first and last colons differ.
    if (colon != std::string_view::npos && text.find(':') != colon) {
      return Error::format("bad address: {} (write IPv6 addresses as [::1]:PORT)", text);
    }
    // With no colon, substr up to npos keeps the whole text as the host.
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  auto literal = LoopbackHost(host);
  if (!literal) return literal.error();
  HostPort hp{*literal, defaultPort};
  if (rest.empty()) {
    // A negative defaultPort means the port is required.
    if (defaultPort < 0) return Error::format("missing port in {}", text);
    return hp;
  }
  // "[::1]:" leaves an empty port text, which ParsePort refuses.
  auto port = ParsePort(rest.substr(1), text);
  if (!port) return port.error();
  hp.port = *port;
  return hp;
}

std::string HttpBase::Display() const { return "http://" + at.Display() + prefix; }

Result<HttpBase> ParseHttpBase(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return Error::format("not a plain http:// address: {}", url);
  auto rest = url.substr(kScheme.size());
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  // User information before the host is refused.
  if (authority.find('@') != std::string_view::npos) return Error::format("bad address: {}", url);
  auto at = ParseHostPort(authority, 80);
  if (!at) return at.error();
  // Unlike a bare listener address, an HTTP base may not use port 0.
  if (at->port == 0) return Error::format("bad port in {}", url);
  HttpBase base{*at, std::string(slash == std::string_view::npos ? std::string_view() : rest.substr(slash))};
  if (base.prefix.find_first_of("?#") != std::string::npos) return Error::format("bad address: {}", url);
  while (base.prefix.ends_with('/')) base.prefix.pop_back();
  return base;
}

}  // namespace sv::devtools
