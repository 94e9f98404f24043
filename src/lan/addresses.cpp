/*
 * Lists the system's network interfaces and turns them into the "ip:port" strings the phone may
 * dial on the local network. SystemInterfaces groups the getifaddrs entries by interface name into
 * NetInterface values holding textual addresses. FilterLANAddresses keeps only the private IPv4
 * addresses of interfaces that are up and not loopback, and LANAddresses joins the two with
 * kLanPort.
 */
#include "lan/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "lan/server.h"

namespace sv {
namespace {

bool PrivateIPv4(const in_addr& a) {
  uint32_t ip = ntohl(a.s_addr);
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) || (ip >> 16) == ((192u << 8) | 168);
}

// A deleter for unique_ptr, so the list from getifaddrs is freed on every return path.
struct IfAddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

}  // namespace

std::vector<std::string> FilterLANAddresses(std::span<const NetInterface> interfaces, int port) {
  std::vector<std::string> out;
  for (const auto& nic : interfaces) {
    if (!nic.up || nic.loopback) continue;
    for (const auto& text : nic.addresses) {
      in_addr a{};
      // IPv6 texts fail to parse as AF_INET and are skipped here along with public IPv4 addresses.
      if (inet_pton(AF_INET, text.c_str(), &a) != 1 || !PrivateIPv4(a)) continue;
      char dotted[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, dotted, sizeof dotted);
      out.push_back(fmt::format("{}:{}", dotted, port));
    }
  }
  return out;
}

std::vector<NetInterface> SystemInterfaces() {
  ifaddrs* raw = nullptr;
  // When listing fails the result is empty, and LANAddresses then reports no addresses.
  if (getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);

  // getifaddrs gives one entry per address; interfaces keep the order of their first entry.
  std::vector<NetInterface> out;
  for (ifaddrs* e = list.get(); e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& n) { return n.name == e->ifa_name; });
    if (it == out.end()) {
      // up and loopback are taken from the first entry seen for that name.
      out.push_back(NetInterface{e->ifa_name, (e->ifa_flags & IFF_UP) != 0, (e->ifa_flags & IFF_LOOPBACK) != 0, {}});
      it = out.end() - 1;
    }
    // An entry without an address still registers its interface, with no addresses added.
    if (e->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN];
    // Families other than IPv4 and IPv6, such as link-layer entries, add nothing.
    if (e->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) it->addresses.emplace_back(text);
    } else if (e->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) it->addresses.emplace_back(text);
    }
  }
  return out;
}

std::vector<std::string> LANAddresses() {
  auto interfaces = SystemInterfaces();
  return FilterLANAddresses(interfaces, kLanPort);
}

}  // namespace sv
