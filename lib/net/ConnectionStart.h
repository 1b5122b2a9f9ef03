// ConnectionStart: the first record of every connection between programs.
// Input:  the sender's command number; on the receiving side the stream of a
//         new connection and the host its socket came from.
// Action: the sender writes one record: int command, int protocol version,
//         string user name, string credential (the security layer's
//         connection credential, which binds the command).  The receiver
//         reads it, has the credential verified, and refuses the connection
//         unless the credential decodes, is for the same command, and names
//         exactly the user the record claims.  A sender that may run more
//         transactions on the connection says so in an int of options after
//         the credential (kMoreTransactions; a record without it has none);
//         each further transaction then starts with the same record, whose
//         credential is empty: the connection's first one proved the user,
//         and the record must name that same user.
//         A connection between two clusters (after its TLS handshake) starts
//         instead with a cluster start record: int command, int protocol
//         version, string the sending cluster's name, string the sending
//         host's name; the receiver decides whether TLS proved that cluster
//         and whether the host is one of its gateways (sendCluster,
//         receiveCluster).  It carries one transaction.
// Caveat: a refused connection gets no answer; the receiver closes it.
#pragma once

#include <string>

#include "lib/thread/ControlLock.h"

class VnStream;

namespace connstart {

constexpr int kProtocolVersion = 231;
// Options of a start record: further transactions may follow on the
// connection once this one has ended.
constexpr int kMoreTransactions = 1;

// The user name of this process's effective user id.
std::string processUser();

// Writes the connection start and ends its record; 1 on success.  `more`:
// further transactions may follow on this connection (sendNext).
int send(VnStream& s, int command, std::string& error, bool more = false);
// Starts a further transaction on a connection that `send` started with
// `more`: the start record without a credential.  `flush` false keeps the
// record to go with the transaction's first (for a transaction that begins
// by sending).
int sendNext(VnStream& s, int command, std::string& error, bool flush = true);
// Writes the connection start without ending the record (datagrams carry
// the start and the transaction in one record).
int write(VnStream& s, int command, std::string& error);

// A client's connection to a daemon: connects to host:port within
// `connect_ms` (from `source` when given), makes a record stream whose reads
// wait at most `read_ms`, and sends the connection start for `command`.
// The stream is the caller's; null with `error` when any step fails.
// `more`: further transactions may follow on the connection (sendNext).
VnStream* open(const std::string& host, int port, int command, int connect_ms, int read_ms,
               std::string& error, const std::string& source = "", bool more = false);

// Reads and checks a connection start; 1 when accepted, with `command` and
// `id` filled (id.host = `peer_host`).  0 with `error` when refused.
// `end_record`: skip to the next record afterwards (stream connections);
// only such a start carries options, answered in `options` when given.
int receive(VnStream& s, const std::string& peer_host, int& command, PeerIdentity& id,
            std::string& error, bool end_record = true, int* options = nullptr);
// Reads the start of a further transaction on a connection `connection`
// proved; 1 with `command`, `id` (the connection's, with the version the
// record names) and `options`.  0 otherwise: `error` stays empty when the
// peer sent nothing more (it closed, or stayed quiet for the stream's
// time-out), else says why the start is refused.
int receiveNext(VnStream& s, const PeerIdentity& connection, int& command, PeerIdentity& id, int& options,
                std::string& error);

// Longest cluster and host names a cluster start record may carry.
constexpr unsigned kMaxClusterName = 64;
constexpr unsigned kMaxHostName = 255;

// Writes and ends a cluster start record for `command`; 1 on success.
int sendCluster(VnStream& s, int command, const std::string& cluster, const std::string& host,
                std::string& error);
// Reads a cluster start record; 1 with the fields when both names are
// non-empty, within their bounds and printable (no blank, no control
// character), else 0 with `error` (peer text in it escaped).
int receiveCluster(VnStream& s, int& command, int& version, std::string& cluster, std::string& host,
                   std::string& error);

}  // namespace connstart
