// NetStream: see NetStream.h.
#include "lib/net/NetStream.h"

#include <cstdlib>
#include <cstring>

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"

// Moves values between memory and an XDR handle, in the direction its x_op holds, and answers 1 or
// 0. The header's inline route functions try the direct windows first and fall back to xdrRoute
// here; texts, byte buffers and skips share those windows through getBytes. A decoded length is
// checked against the caller's bound, and against remaining() where that is known, before memory
// is taken for it. Ending and skipping a record go to virtual hooks that a subclass overrides.
NetStream::NetStream() : stream(&xdr_handle) { xdr_handle.x_op = XDR_ENCODE; }

NetStream::~NetStream() {
  // Subclass members are already destroyed here, so a handle whose destroy operation uses them
  // must be destroyed earlier and handle_made cleared.
  if (handle_made && xdr_handle.x_ops) XDR_DESTROY(&xdr_handle);
}

int NetStream::get_fd() { return -1; }

int NetStream::endofrecord(int flush) {
  int rc = do_endofrecord(flush);
  dprintfx(debugflags::D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
  return rc;
}

int NetStream::skiprecord() {
  dprintfx(debugflags::D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
  return do_skiprecord();
}

int NetStream::receiveOpaque(char* buf, u_int size) {
  if (size == 0) return 1;
  if (!getBytes(buf, size)) return 0;
  char padding[BYTES_PER_XDR_UNIT];
  u_int rest = size % BYTES_PER_XDR_UNIT;
  // Padding is read but not checked: 5 bytes leave rest 1, so 3 more are read.
  return rest == 0 || getBytes(padding, BYTES_PER_XDR_UNIT - rest);
}

int NetStream::skipBytes(size_t bytes) {
  // Bytes wholly inside the window are skipped by moving the pointer; otherwise they are read in
  // pieces, 1200 as 512, 512 and 176.
  if (getDirect(bytes)) {
    get_at_ += bytes;
    return 1;
  }
  char buf[512];
  while (bytes > 0) {
    u_int n = static_cast<u_int>(bytes < sizeof buf ? bytes : sizeof buf);
    if (!getBytes(buf, n)) return 0;
    bytes -= n;
  }
  return 1;
}

int NetStream::skipCounted(u_int max_len) {
  u_int size = 0;
  if (!route(size)) return 0;
  // remaining() is -1 when unknown; with a 64-bit long, even a length of 0 would exceed that
  // without the >= 0 test.
  if (size > max_len || (remaining() >= 0 && size > remaining())) {
    dprintfx(D_ALWAYS, "%s: value of %u bytes is longer than allowed (%u) or than the record; refused.\n",
             "NetStream::skipCounted", size, max_len);
    return 0;
  }
  // Widening before the + 3 keeps a length near the u_int maximum from wrapping to a tiny skip. A
  // length of 5 skips 8 bytes.
  return skipBytes((static_cast<size_t>(size) + 3) & ~size_t{3});
}

int NetStream::do_endofrecord(int) { return 1; }
int NetStream::do_skiprecord() { return 1; }

int NetStream::xdrRoute(int& value) {
  if (stream->x_op == XDR_FREE) return 1;
  return xdr_int(stream, &value);
}

int NetStream::xdrRoute(unsigned int& value) {
  if (stream->x_op == XDR_FREE) return 1;
  return xdr_u_int(stream, &value);
}

int NetStream::xdrRoute(long& value) {
  if (stream->x_op == XDR_FREE) return 1;
  // The copy gives the XDR call the exact type it needs, and a failed read leaves value as it was.
  int64_t v = value;
  if (!xdr_int64_t(stream, &v)) return 0;
  value = static_cast<long>(v);
  return 1;
}

int NetStream::xdrRoute(long long& value) {
  if (stream->x_op == XDR_FREE) return 1;
  int64_t v = value;
  if (!xdr_int64_t(stream, &v)) return 0;
  value = v;
  return 1;
}

int NetStream::xdrRoute(unsigned long& value) {
  if (stream->x_op == XDR_FREE) return 1;
  u_int64_t v = value;
  if (!xdr_u_int64_t(stream, &v)) return 0;
  value = static_cast<unsigned long>(v);
  return 1;
}

int NetStream::xdrRoute(double& value) {
  if (stream->x_op == XDR_FREE) return 1;
  return xdr_double(stream, &value);
}

int NetStream::xdrRoute(bool& value) {
  if (stream->x_op == XDR_FREE) return 1;
  int v = value ? 1 : 0;
  if (!xdr_int(stream, &v)) return 0;
  value = v != 0;
  return 1;
}

// Text: an XDR string (unsigned length, the bytes, padding to 4).
int NetStream::route(string& value, int max_len) {
  switch (stream->x_op) {
    case XDR_FREE:
      return 1;
    case XDR_ENCODE: {
      // A null rep is sent as an empty text.
      char* p = const_cast<char*>(value.rep ? value.rep : "");
      // As xdr_string writes it: the length up to the first zero byte, the
      // bytes, zeros up to a multiple of 4.
      size_t size = std::strlen(p);
      if (size > static_cast<u_int>(max_len)) return 0;
      size_t padded = (size + 3) & ~size_t{3};
      // Length and padded text must fit together, 12 bytes for a text of 5; otherwise nothing has
      // been written yet and the handle writes it all.
      if (!putDirect(4 + padded)) return xdr_string(stream, &p, static_cast<u_int>(max_len));
      put32(static_cast<uint32_t>(size));
      std::memcpy(put_at_, p, size);
      std::memset(put_at_ + size, 0, padded - size);
      put_at_ += padded;
      return 1;
    }
    case XDR_DECODE: {
      u_int size = 0;
      if (!route(size)) return 0;
      if (size > static_cast<u_int>(max_len) || (remaining() >= 0 && size > remaining())) {
        dprintfx(D_ALWAYS, "%s: text of %u bytes is longer than allowed (%d) or than the record; refused.\n",
                 "NetStream::route(string&)", size, max_len);
        return 0;
      }
      // Most texts are short: those are read into the stack.
      char small[256];
      // 255 bytes still fit with their terminator; 256 go to the heap.
      char* buf = size < sizeof small ? small : static_cast<char*>(std::malloc(size + 1));
      if (!buf) return 0;
      int ok = receiveOpaque(buf, size);
      if (ok) {
        buf[size] = '\0';
        // An embedded zero would silently cut the text when it is assigned as a C string.
        if (std::memchr(buf, '\0', size) != nullptr) {
          dprintfx(D_ALWAYS, "%s: text holds a zero byte; record refused.\n",
                   "NetStream::route(string&)");
          ok = 0;
        } else if (!(value == buf)) {
          // An unchanged text is left unwritten: a machine found by its
          // name is decoded into while other threads read that name.
          value = buf;
        }
      }
      if (buf != small) std::free(buf);
      return ok;
    }
  }
  return 0;
}

// Byte buffer: an XDR counted opaque (unsigned length, the bytes, padding).
int NetStream::route(datum& value, int max_len) {
  switch (stream->x_op) {
    case XDR_FREE:
      value.release();
      return 1;
    case XDR_ENCODE: {
      u_int size = static_cast<u_int>(value.dsize);
      if (!xdr_u_int(stream, &size)) return 0;
      // An empty buffer sends only its length and never touches dptr.
      return size == 0 || xdr_opaque(stream, value.dptr, size);
    }
    case XDR_DECODE: {
      u_int size = 0;
      if (!route(size)) return 0;
      if (size > static_cast<u_int>(max_len) || (remaining() >= 0 && size > remaining())) {
        dprintfx(D_ALWAYS, "%s: buffer of %u bytes is longer than allowed (%d) or than the record; refused.\n",
                 "NetStream::route(datum&)", size, max_len);
        return 0;
      }
      // malloc(0) may answer null, which would look like a failure below.
      if (size == 0) {
        value.release();
        return 1;
      }
      char* buf = static_cast<char*>(std::malloc(size));
      if (!buf) return 0;
      if (!receiveOpaque(buf, size)) {
        std::free(buf);
        return 0;
      }
      // value changes only once all bytes have arrived; from here on buf is no longer freed by
      // this function.
      value.adopt(buf, static_cast<int>(size));
      return 1;
    }
  }
  return 0;
}
