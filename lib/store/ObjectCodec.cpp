// ObjectCodec: spool encoding of data-model objects.
#include "lib/store/ObjectCodec.h"

#include <limits>

#include "lib/model/Context.h"
#include "lib/model/Element.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"

namespace objectq {

bool ObjectCodec::encode(Element* e, std::string& out, unsigned route_flag) {
  datum buf;
  VnStream s(buf, XDR_ENCODE);
  s.routeFlag(route_flag);
  // Lists in a spool row name their members without asking the reader to
  // find them in its tables: a daemon reading its spool at start-up makes
  // the machines of its steps as it reads them.
  s.routeListLocate(0);
  if (!Element::route_encode(s, e)) return false;
  if (!s.xdrbuf_flush()) return false;
  out.assign(buf.dptr ? buf.dptr : "", static_cast<size_t>(buf.dsize));
  return true;
}

namespace {
// The bytes of a decoding stream, read where they are: the stream only
// reads its buffer, so the buffer points at them without owning them.
struct BorrowedBytes {
  datum buf;
  explicit BorrowedBytes(std::string_view bytes) {
    if (bytes.empty()) return;
    buf.dptr = const_cast<char*>(bytes.data());
    buf.dsize = static_cast<int>(bytes.size());
  }
  ~BorrowedBytes() {
    buf.dptr = nullptr;
    buf.dsize = 0;
  }
  BorrowedBytes(const BorrowedBytes&) = delete;
  BorrowedBytes& operator=(const BorrowedBytes&) = delete;
};
}  // namespace

Element* ObjectCodec::decode(std::string_view bytes, unsigned route_flag) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  BorrowedBytes in(bytes);
  VnStream s(in.buf, XDR_DECODE);
  s.routeFlag(route_flag);
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) return nullptr;
  if (s.remaining() > 0) {  // more than one object: not a row of ours
    Element::discard(e);
    return nullptr;
  }
  return e;
}

}  // namespace objectq
