// NetCredential: the connection credential as the net layer uses it.
// Input:  a command number and the connection's socket (sending side); a
//         credential text, the command it must be for and the socket it came
//         on (receiving side).
// Action: forwards to the security layer's connection credential
//         (MungeAuth): make one naming this process's user, the command and
//         the connection's destination, or verify one and answer the user
//         and group it proves.  A credential is good only at the end it was
//         made for: the destination it names must be the receiving socket's
//         own address and port (any address of this machine for a socket
//         bound to all of them; the path of a Unix-domain socket), and the
//         machine MUNGE says made it must be the connection's peer (the
//         same address, or both this machine, or two addresses of one host
//         name).
// Caveat: no MUNGE call of its own: MungeAuth is the one wrapper of
//         munged; this only turns its results into the net layer's 1/0 and
//         error text.  A descriptor that is no socket (a pipe, a file) has
//         the destination "local".
#pragma once

#include <sys/socket.h>

#include <string>

namespace netcred {

// The destination a sender names for its connection on `fd`: the address
// it is connected to (or `peer`, a datagram's receiver, when given).
std::string destinationOf(int fd, const sockaddr* peer = nullptr, socklen_t peer_len = 0);

// 1 and the credential for `command` to `destination`, or 0 with `error`.
int makeConnection(int command, const std::string& destination, std::string& cred, std::string& error);
// 1 when `cred` is good, for `command`, for the socket `fd` it came on and
// made on the connection's peer (`peer`, a datagram's sender, when given;
// else the socket's own peer).  uid, gid and the user's name (empty when
// the uid is unknown here).  0 with `error` otherwise.
int verifyConnection(const std::string& cred, int command, int fd, const sockaddr* peer, socklen_t peer_len,
                     unsigned& uid, unsigned& gid, std::string& user, std::string& error);
// Whether a credential made on `origin` (an address as text; "" or
// "0.0.0.0" when MUNGE does not know it) may come from `peer` (null: this
// machine, as over a Unix-domain socket).
bool originMatches(const std::string& origin, const sockaddr* peer, socklen_t peer_len);
// Whether munged answers.
bool available();

}  // namespace netcred
