// StreamGlue: see StreamGlue.h.
#include "platform/vnrapi/net/StreamGlue.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/vnrapi/log/dprintfx.h"
#include "platform/vnrapi/net/VnSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#ifdef VARN_STREAM_STANDIN
namespace {

// Reads wait at most this long for a byte, so a silent peer never holds a
// thread forever.
constexpr int kIoTimeoutMs = 30000;

// Read callback of the xdrrec layer. It returns the number of bytes received, which may be less
// than `len`, or -1 on a closed stream, timeout, error or end of stream.
int fd_read(void* handle, void* buf, int len) {
  VnStream* s = static_cast<VnStream*>(handle);
  if (s->fd < 0) return -1;
  struct pollfd p = {s->fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, kIoTimeoutMs);
    // A signal restarts the wait with the full timeout.
    if (r < 0 && errno == EINTR) continue;
    // Zero means the timeout ran out, which is reported just like a poll error.
    if (r <= 0) return -1;
    break;
  }
  for (;;) {
    ssize_t n = ::recv(s->fd, buf, static_cast<size_t>(len), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;  // end of stream is an error inside a record
    return static_cast<int>(n);
  }
}

// Write callback of the xdrrec layer. send may take only part of the buffer, so it loops until all
// of `len` is out; the result is `len` or -1, never a partial count.
int fd_write(void* handle, void* buf, int len) {
  VnStream* s = static_cast<VnStream*>(handle);
  if (s->fd < 0) return -1;
  const char* p = static_cast<const char*>(buf);
  int left = len;
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the process.
    ssize_t n = ::send(s->fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    left -= static_cast<int>(n);
  }
  return len;
}

}  // namespace

VnStream::VnStream(int f) : fd(f) {
  // `this` becomes the handle passed to fd_read and fd_write, so the object must stay at its
  // address while the XDR is in use.
  xdrrec_create(&xdr_store, 4096, 4096, reinterpret_cast<char*>(this), fd_read, fd_write);
  // Positions the reader before the first record; reads nothing.
  xdrrec_skiprecord(&xdr_store);
  stream = &xdr_store;
}

VnStream::~VnStream() {
  xdr_destroy(&xdr_store);
  // glue::disable leaves fd at -1, so a descriptor it closed is not closed a second time here.
  if (fd >= 0) ::close(fd);
}
#endif

namespace glue {

#ifndef VARN_STREAM_STANDIN
VnStream* makeStream(int f) {
  VnStream* s = new VnStream(f, true);
  // Same 30 second limit as kIoTimeoutMs in the other build branch.
  s->setTimeout(30000);
  return s;
}
void deleteStream(VnStream* s) { delete s; }
XDR* xdr(VnStream& s) { return s.stream; }
unsigned routeWord(VnStream& s) { return s.routeFlag(); }
void setRouteWord(VnStream& s, unsigned w) { s.routeFlag(w); }
// -1 stands for a version not yet known, so callers need no second query.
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
    // With flags 0, getnameinfo gives the numeric address when no name is found, so an unresolved
    // peer still gets a distinct text.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), s.peerAddressLength(), host,
                    sizeof host, nullptr, 0, 0) == 0)
      return host;
  }
  return VnSocket::localHostName();
}
VnStream* makeDatagramSender(int f) { return new VnStream(f, XDR_ENCODE, nullptr, 0, true); }
#else
void setPeerIdentity(VnStream&, const std::string&, const std::string&) {}
void setReadTimeout(VnStream&, int) {}
// This branch has no datagram support: the two makers below return null and receiveDatagram
// reports failure, so callers should ask here first.
bool hasDatagrams() { return false; }
VnStream* makeDatagramReceiver(int) { return nullptr; }
bool receiveDatagram(VnStream&) { return false; }
std::string datagramPeerHost(VnStream&) { return std::string(); }
VnStream* makeDatagramSender(int) { return nullptr; }
VnStream* makeStream(int f) { return new VnStream(f); }
void deleteStream(VnStream* s) { delete s; }
XDR* xdr(VnStream& s) { return s.stream; }
unsigned routeWord(VnStream& s) { return s.route_word; }
void setRouteWord(VnStream& s, unsigned w) { s.route_word = w; }
int peerVersion(VnStream& s) { return s.peer_version; }
void setPeerVersion(VnStream& s, int v) { s.peer_version = v; }
int fd(VnStream& s) { return s.fd; }
bool isEnabled(VnStream& s) { return s.fd >= 0; }
// Setting fd to -1 makes isEnabled false and makes later reads and writes fail at once, while the
// object itself stays valid until deleteStream. A second call does nothing.
void disable(VnStream& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}
int endofrecord(VnStream& s) {
  // The 1 asks xdrrec to send the record now instead of holding it in the buffer for more records.
  int rc = xdrrec_endofrecord(s.stream, 1);
  dprintfx(0x40, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.fd);
  return rc;
}
int skiprecord(VnStream& s) {
  dprintfx(0x40, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", s.fd);
  return xdrrec_skiprecord(s.stream);
}
#endif

// One XDR serves both directions, so the direction must be set before routing; routeInt and
// routeString follow whatever x_op holds.
void encode(VnStream& s) { xdr(s)->x_op = XDR_ENCODE; }
void decode(VnStream& s) { xdr(s)->x_op = XDR_DECODE; }

bool routeInt(VnStream& s, int& v) { return xdr_int(xdr(s), &v) != 0; }

bool routeString(VnStream& s, std::string& v, unsigned max) {
#ifndef VARN_STREAM_STANDIN
  // The stream's own text routing: bounded, refuses zero bytes.
  string t(v.c_str());
  // Routing works on the copy `t`, so a failed decode leaves `v` as it was.
  if (!s.route(t, static_cast<int>(max))) return false;
  if (xdr(s)->x_op == XDR_DECODE) v = t.c_str();
  return true;
#else
  XDR* x = xdr(s);
  if (x->x_op == XDR_ENCODE) {
    // An oversized text is refused before any of it is put on the stream.
    if (v.size() > max) return false;
    char* p = const_cast<char*>(v.c_str());
    return xdr_string(x, &p, max) != 0;
  }
  if (x->x_op == XDR_DECODE) {
    // A null pointer tells xdr_string to allocate the buffer itself, with `max` bounding the
    // length it accepts from the peer.
    char* p = nullptr;
    if (!xdr_string(x, &p, max)) return false;
    v.assign(p ? p : "");
    XDR f;
    // The XDR_FREE pass releases the buffer xdr_string allocated; `v` already holds its own copy.
    f.x_op = XDR_FREE;
    xdr_string(&f, &p, max);
    return true;
  }
  return true;
#endif
}

}  // namespace glue
