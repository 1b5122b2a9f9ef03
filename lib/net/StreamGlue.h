// StreamGlue: the few stream operations the transaction framework needs.
// Input:  a connected descriptor (stream socket), or a VnStream.
// Action: makes a record stream over a descriptor, and reads or sets its XDR
//         handle, routing word, peer version and state; ends and skips
//         records.  Every use the framework makes of a stream goes through
//         here, so the listeners, queues and transactions stay independent of
//         the stream's inner layout.
// Caveat: streams made here wait at most 30 seconds for a read.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <string>

#include "lib/net/VnStream.h"

namespace glue {

// A record stream over `fd`; the stream owns the descriptor.
VnStream* makeStream(int fd);
void deleteStream(VnStream* s);

XDR* xdr(VnStream& s);
void encode(VnStream& s);
void decode(VnStream& s);
int endofrecord(VnStream& s);  // flushes at once
int skiprecord(VnStream& s);

unsigned routeWord(VnStream& s);
void setRouteWord(VnStream& s, unsigned word);
int peerVersion(VnStream& s);
void setPeerVersion(VnStream& s, int version);

int fd(VnStream& s);
// Reads wait at most `ms` (-1: for ever).
void setReadTimeout(VnStream& s, int ms);
bool isEnabled(VnStream& s);
// Closes the stream's socket; isEnabled answers false afterwards.
void disable(VnStream& s);

// The authenticated sender, for the stream's own identity accessors.
void setPeerIdentity(VnStream& s, const std::string& user, const std::string& host);

// Datagrams: one XDR buffer per datagram.
bool hasDatagrams();
// A decoder over a bound datagram socket (the stream does not own it).
VnStream* makeDatagramReceiver(int fd);
// Reads the next datagram into the decoder; false on failure.
bool receiveDatagram(VnStream& s);
// The host the last datagram came from.
std::string datagramPeerHost(VnStream& s);
// An encoder over a connected datagram socket (the stream owns it): each
// endofrecord sends one datagram.
VnStream* makeDatagramSender(int fd);

// Plain routing helpers for the framework's own records.
bool routeInt(VnStream& s, int& v);
bool routeString(VnStream& s, std::string& v, unsigned max = 1u << 20);

}  // namespace glue
