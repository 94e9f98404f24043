// Socket options for the program's own listeners.
//
// HTTP libraries commonly set SO_REUSEPORT as well as SO_REUSEADDR. With it, a second
// process could listen on the same port beside this one: a second receiver would not
// find the first, and a stranger could take part of the connections. So only
// SO_REUSEADDR, which lets a restarted receiver bind while old connections linger.
#pragma once

#include <sys/socket.h>

namespace sv {

inline void ReuseAddressOnly(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace sv
