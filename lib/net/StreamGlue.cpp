// StreamGlue: see StreamGlue.h.
#include "lib/net/StreamGlue.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lib/net/VnSocket.h"

namespace glue {

VnStream* makeStream(int f) {
  VnStream* s = new VnStream(f, true);
  s->setTimeout(30000);
  return s;
}
void deleteStream(VnStream* s) { delete s; }
XDR* xdr(VnStream& s) { return s.stream; }
unsigned routeWord(VnStream& s) { return s.routeFlag(); }
void setRouteWord(VnStream& s, unsigned w) { s.routeFlag(w); }
int peerVersion(VnStream& s) { return s.peerVersionKnown() ? s.peerVersion() : -1; }
void setPeerVersion(VnStream& s, int v) { s.peerVersion(v); }
int fd(VnStream& s) { return s.get_fd(); }
void setReadTimeout(VnStream& s, int ms) { s.setTimeout(ms); }
bool isEnabled(VnStream& s) { return s.isEnabled() != 0; }
void disable(VnStream& s) { s.close(); }
int endofrecord(VnStream& s) { return s.endofrecord(1); }
int skiprecord(VnStream& s) { return s.skiprecord(); }
void setPeerIdentity(VnStream& s, const std::string& user, const std::string& host) {
  s.setPeerIdentity(string(user.c_str()), string(host.c_str()));
}
bool hasDatagrams() { return true; }
VnStream* makeDatagramReceiver(int f) { return new VnStream(f, XDR_DECODE, nullptr, 0, false); }
bool receiveDatagram(VnStream& s) { return s.receiveDatagram() != 0; }
std::string datagramPeerHost(VnStream& s) {
  const sockaddr_storage& a = s.peerAddress();
  if (a.ss_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&a);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) return VnSocket::localHostName();
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), s.peerAddressLength(), host,
                    sizeof host, nullptr, 0, 0) == 0)
      return host;
  }
  return VnSocket::localHostName();
}
VnStream* makeDatagramSender(int f) { return new VnStream(f, XDR_ENCODE, nullptr, 0, true); }

void encode(VnStream& s) { xdr(s)->x_op = XDR_ENCODE; }
void decode(VnStream& s) { xdr(s)->x_op = XDR_DECODE; }

bool routeInt(VnStream& s, int& v) { return xdr_int(xdr(s), &v) != 0; }

bool routeString(VnStream& s, std::string& v, unsigned max) {
  // The stream's own text routing: bounded, refuses zero bytes.
  string t(v.c_str());
  if (!s.route(t, static_cast<int>(max))) return false;
  if (xdr(s)->x_op == XDR_DECODE) v = t.c_str();
  return true;
}

}  // namespace glue
