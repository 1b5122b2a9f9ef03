// An element's bytes on the wire and back, for the data model's tests: both
// directions route with the same flag, so a round trip needs no peer.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "lib/model/Element.h"
#include "lib/net/VnStream.h"

namespace modeltest {

inline std::vector<char> encode(Element* e) {
  datum buf;
  VnStream out(buf, XDR_ENCODE);
  out.routeFlag(0x23000007u);
  EXPECT_TRUE(routeElement(out, e));
  out.xdrbuf_flush();
  return buf.dptr ? std::vector<char>(buf.dptr, buf.dptr + buf.dsize) : std::vector<char>();
}

// The element the bytes hold, or null when they do not decode.
inline Element* decode(const std::vector<char>& bytes) {
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(0x23000007u);
  Element* e = nullptr;
  if (!routeElement(in, e)) return nullptr;
  return e;
}

}  // namespace modeltest
