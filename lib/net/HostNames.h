// HostNames: the one service that names hosts.
// Input:  this machine, or an address (a socket's peer, a datagram's sender,
//         a credential's origin).
// Action: local() is this machine's name.  ofAddress() names an address:
//         this machine for 127.0.0.1 and for a Unix-domain peer; otherwise
//         the name the reverse lookup gives when the forward lookup of that
//         name leads back to the address, else the address's number.  Names
//         of addresses are kept for a minute (at most 4,096 of them), so a
//         slow name server costs its time-out once per address, not once
//         per connection.
// Caveat: the other loopback addresses (127.0.0.2, ...) go by their names or
//         numbers, so that peers on one machine can stand for several.
#pragma once

#include <sys/socket.h>

#include <string>

namespace hostnames {

std::string local();
std::string ofAddress(const sockaddr* address, socklen_t length);
// The peer of a connected socket; this machine for a Unix-domain socket,
// "unknown" when the socket has no peer address.
std::string ofPeer(int fd);

}  // namespace hostnames
