// The addresses at which the phone can reach this receiver on the local network.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace sv {

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addresses;  // textual IPs in system order, IPv4 or IPv6
};

// "ip:port" for every private IPv4 address (10/8, 172.16/12, 192.168/16) of every
// interface that is up and not a loopback, in the given order: no sorting, no removal
// of duplicates, no limit. Other addresses are skipped. Pure.
std::vector<std::string> FilterLANAddresses(std::span<const NetInterface> interfaces, int port);

// The system's interfaces, in its order, with their IPv4 and IPv6 addresses; empty
// when they cannot be listed.
std::vector<NetInterface> SystemInterfaces();

// FilterLANAddresses of the system's interfaces with the LAN server's port.
std::vector<std::string> LANAddresses();

}  // namespace sv
