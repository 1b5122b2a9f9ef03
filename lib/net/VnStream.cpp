// VnStream: see VnStream.h.
#include "lib/net/VnStream.h"

#include "lib/net/HostNames.h"

#include "lib/util/SimpleVector.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"

VnStream::~VnStream() = default;

int VnStream::route32(long& value) {
  switch (op()) {
    case XDR_FREE:
      return 1;
    case XDR_ENCODE: {
      int v = i64toi32(value);
      return xdr_int(stream, &v);
    }
    case XDR_DECODE: {
      int v = 0;
      if (!xdr_int(stream, &v)) return 0;
      value = v;
      return 1;
    }
  }
  return 0;
}

int VnStream::route(GenericVector& v) { return v.route(*this); }

void VnStream::takeSettings(const VnStream& from) {
  route_flag_ = from.route_flag_;
  peer_version_ = from.peer_version_;
  refresh_ = from.refresh_;
  list_locate_ = from.list_locate_;
  list_owner_ = from.list_owner_;
  private_hidden_ = from.private_hidden_;
  fields_wanted_ = from.fields_wanted_;
  user_name_ = from.user_name_;
  peer_host_ = from.peer_host_;
  security_method = from.security_method;
  idle_state = from.idle_state;
}

std::string VnStream::peerText() const {
  std::string where = NetRecordStream::peerText();
  if (user_name_.empty() && peer_host_.empty()) return where;
  return escapeForLog(user_name_.c_str(), 64) + "@" + escapeForLog(peer_host_.c_str(), 128) + " (" + where + ")";
}

bool VnStream::enterNested() {
  if (depth_ >= kMaxDepth) return false;
  ++depth_;
  return true;
}

VnStream* VnStream::connected(int fd) {
  VnStream* s = new VnStream(fd, true);
  s->setTimeout(30000);
  return s;
}

VnStream* VnStream::datagramReceiver(int fd) { return new VnStream(fd, XDR_DECODE, nullptr, 0, false); }

VnStream* VnStream::datagramSender(int fd) { return new VnStream(fd, XDR_ENCODE, nullptr, 0, true); }

std::string VnStream::datagramPeerHost() {
  return hostnames::ofAddress(reinterpret_cast<const sockaddr*>(&peerAddress()), peerAddressLength());
}

bool VnStream::routeText(std::string& v, unsigned max) {
  // The stream's own text routing: bounded, refuses zero bytes.
  string t(v.c_str());
  if (!route(t, static_cast<int>(max))) return false;
  if (stream->x_op == XDR_DECODE) v = t.c_str();
  return true;
}
