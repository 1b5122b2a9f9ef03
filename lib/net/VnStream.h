// VnStream: the stream the data model and the transactions route through.
// Input:  a descriptor, datagram socket or memory buffer (see
//         NetRecordStream), then the routing word and the peer's protocol
//         version set by whoever opened it.
// Action: adds to NetRecordStream the routing word (origin kind bits 28-31,
//         destination kind 24-27, command 0-23), the peer version, the
//         settings routed lists read (refresh mode, locate and owner
//         settings), the peer identity the listener attaches, and the
//         routing of arrays, elements and objects.
// Caveat: a stream with no known peer counts as the current protocol
//         version (231). Nested objects are bounded in depth (kMaxDepth).
#pragma once

#include <string>

#include "lib/net/RouteDaemon.h"
#include "lib/net/NetRecordStream.h"
#include "lib/net/SecurityMethod.h"

class GenericVector;

// How a receiving list treats the members it already has.
enum refresh_values { CLEAR_LIST = 0, UPDATE_OR_APPEND = 1, UPDATE_ONLY = 2 };

// The current protocol version, and what a stream with no known peer counts as.
constexpr int VN_PROTOCOL_VERSION = 231;

class VnStream : public NetRecordStream {
 public:
  static constexpr int kMaxDepth = 64;

  using NetRecordStream::NetRecordStream;
  ~VnStream() override;

  // Routing word.
  static unsigned makeRouteFlag(int origin, int destination, int command) {
    return vn_route_word(origin, destination, command);
  }
  unsigned routeFlag() const { return route_flag_; }
  void routeFlag(unsigned word) { route_flag_ = word; }
  void routeFlag(int origin, int destination, int command) {
    route_flag_ = makeRouteFlag(origin, destination, command);
  }
  void clearRouteFlag() { route_flag_ = 0; }
  int routeOrigin() const { return static_cast<int>(route_flag_ >> 28); }
  int routeDestination() const { return static_cast<int>((route_flag_ >> 24) & 0xF); }
  int routeCommand() const { return static_cast<int>(route_flag_ & 0x00FFFFFFu); }

  // The peer's protocol version: -1 while unknown, which counts as current.
  int peerVersion() const { return peer_version_ < 0 ? VN_PROTOCOL_VERSION : peer_version_; }
  bool peerVersionKnown() const { return peer_version_ >= 0; }
  void peerVersion(int version) { peer_version_ = version; }

  // Settings of routed lists.
  refresh_values refreshRoute() const { return refresh_; }
  void refreshRoute(refresh_values mode) { refresh_ = mode; }
  int routeListLocate() const { return list_locate_; }
  void routeListLocate(int setting) { list_locate_ = setting; }
  int routeListOwner() const { return list_owner_; }
  void routeListOwner(int setting) { list_owner_ = setting; }
  // What a list sends for a flag under a setting: 0 sends 0, 2 the list's
  // own flag, any other value 1.
  static int listFlag(int setting, int own) { return setting == 0 ? 0 : setting == 2 ? own : 1; }

  // The authenticated peer, attached by the listener once the connection's
  // credential is checked (empty until then).
  const string& userName() const { return user_name_; }
  const string& peerHost() const { return peer_host_; }
  void setPeerIdentity(const string& user, const string& host) {
    user_name_ = user;
    peer_host_ = host;
  }

  // While set, objects leave out the values that only their owner and the
  // administrators may read (a reply to another user).
  bool privateHidden() const { return private_hidden_; }
  void hidePrivate(bool on) { private_hidden_ = on; }

  // While set, objects leave out every value whose specification number
  // `wanted` answers false for (an answer form that carries only what its
  // reader uses); nullptr, the default, routes them all.
  using FieldsWanted = bool (*)(int spec);
  FieldsWanted fieldsWanted() const { return fields_wanted_; }
  void wantFields(FieldsWanted wanted) { fields_wanted_ = wanted; }

  // The proven user and host with the address, for log lines (escaped).
  std::string peerText() const override;

  // Takes `from`'s routing word, peer version, list settings, private
  // hiding, wanted values, peer identity and idle state: a memory stream then encodes or decodes as
  // `from` would.
  void takeSettings(const VnStream& from);

  SecurityMethod security_method = SEC_NOT_SET;
  unsigned idle_state = 0;

  using NetStream::route;
  // A 64-bit value as one XDR int (narrowed to 32 bits when encoding).
  int route32(long& value);
  // An array: its own route (count, increment, elements).
  int route(GenericVector& v);
  // Objects with their type go through routeElement (lib/model/Element.h):
  // the stream knows nothing of the data model.

  // Streams over sockets.  connected: a record stream over a connected
  // stream socket, which it owns; a read waits at most 30 seconds.
  // datagramReceiver: a decoder over a bound datagram socket (not owned);
  // receiveDatagram reads the next datagram into it.  datagramSender: an
  // encoder over a connected datagram socket (owned); each endofrecord
  // sends one datagram.
  static VnStream* connected(int fd);
  static VnStream* datagramReceiver(int fd);
  static VnStream* datagramSender(int fd);
  // The host the last datagram came from (this host for a loopback sender).
  std::string datagramPeerHost();

  // The peer's protocol version, -1 while unknown.
  int knownPeerVersion() const { return peerVersionKnown() ? peer_version_ : -1; }
  void setPeerIdentity(const std::string& user, const std::string& host) {
    setPeerIdentity(string(user.c_str()), string(host.c_str()));
  }
  // The framework's own plain values: an XDR int, and a text of at most
  // `max` bytes (no zero bytes).
  bool routeInt(int& v) { return xdr_int(stream, &v) != 0; }
  bool routeText(std::string& v, unsigned max = 1u << 20);

  // Nesting of decoded objects, bounded by kMaxDepth.
  bool enterNested();
  void leaveNested() { --depth_; }

 private:
  unsigned route_flag_ = 0;
  int peer_version_ = -1;
  refresh_values refresh_ = UPDATE_OR_APPEND;
  int list_locate_ = 2;
  int list_owner_ = 2;
  bool private_hidden_ = false;
  FieldsWanted fields_wanted_ = nullptr;
  int depth_ = 0;
  string user_name_;
  string peer_host_;
};
