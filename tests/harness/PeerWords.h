// A record as vnpeer's words: an object the tests build with the common
// library, encoded as its sender would route it, given to `vnpeer send` as
// unsigned words.
#pragma once

#include <string>
#include <vector>

#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"

namespace harness {

// `e` routed from the query interface to the job-queue daemon for
// `command`, as "u:N" words.
inline std::vector<std::string> wordsOf(Element* e, int command) {
  datum d;
  {
    VnStream buf(d, XDR_ENCODE);
    buf.routeFlag(VN_XactAPI, VN_XactSchedd, command);
    Element::route_encode(buf, e);
    buf.xdrbuf_flush();
  }
  std::string b(d.dptr ? d.dptr : "", d.dsize);
  std::vector<std::string> words;
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    unsigned w = (static_cast<unsigned char>(b[i]) << 24) | (static_cast<unsigned char>(b[i + 1]) << 16) |
                 (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    words.push_back("u:" + std::to_string(w));
  }
  return words;
}

// A list of texts as a Vector<string> travels (its count, its increment,
// the texts), as vnpeer's words.
inline std::vector<std::string> textListWords(const std::vector<std::string>& list) {
  std::vector<std::string> w{"i:" + std::to_string(list.size()), "i:5"};
  for (const std::string& s : list) w.push_back("s:" + s);
  return w;
}

}  // namespace harness
