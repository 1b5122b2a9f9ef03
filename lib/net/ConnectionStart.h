// ConnectionStart: the first record of every connection between programs.
// Input:  the sender's command number; on the receiving side the stream of a
//         new connection and the host its socket came from.
// Action: the sender writes one record: int command, int protocol version,
//         string user name, string credential (the security layer's
//         connection credential, which binds the command).  The receiver
//         reads it, has the credential verified, and refuses the connection
//         unless the credential decodes, is for the same command, and names
//         exactly the user the record claims.
// Caveat: a refused connection gets no answer; the receiver closes it.
#pragma once

#include <string>

#include "lib/thread/ControlLock.h"

class VnStream;

namespace connstart {

constexpr int kProtocolVersion = 231;

// The user name of this process's effective user id.
std::string processUser();

// Writes the connection start and ends its record; 1 on success.
int send(VnStream& s, int command, std::string& error);
// Writes the connection start without ending the record (datagrams carry
// the start and the transaction in one record).
int write(VnStream& s, int command, std::string& error);

// A client's connection to a daemon: connects to host:port within
// `connect_ms` (from `source` when given), makes a record stream whose reads
// wait at most `read_ms`, and sends the connection start for `command`.
// The stream is the caller's; null with `error` when any step fails.
VnStream* open(const std::string& host, int port, int command, int connect_ms, int read_ms,
               std::string& error, const std::string& source = "");

// Reads and checks a connection start; 1 when accepted, with `command` and
// `id` filled (id.host = `peer_host`).  0 with `error` when refused.
// `end_record`: skip to the next record afterwards (stream connections).
int receive(VnStream& s, const std::string& peer_host, int& command, PeerIdentity& id,
            std::string& error, bool end_record = true);

}  // namespace connstart
