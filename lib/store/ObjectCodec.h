// ObjectCodec: turns a data-model object into the bytes a queue row stores
// and back.
// Input:  a routable object (Element) and the routing word of the file it is
//         stored in (job-queue daemon to job queue file, command 0).
// Action: encode writes the object as one self-describing element (type
//         number, then its routed values) into a memory stream; decode reads
//         it back, the object made by the registered factories (so a job the
//         job-queue daemon reloads is its own job class).
//         Routed lists are written with their locate flag off, so reading
//         a row makes the members it names (machines of a step) instead of
//         looking them up in tables that are still empty at start-up.
// Caveat: decode answers null for bytes that do not hold exactly one object;
//         the caller owns what it answers (one reference for contexts).
#pragma once

#include <string>
#include <string_view>

class Element;

namespace objectq {

// The routing word of the spool: job-queue daemon (2) to job queue file (6),
// command 0.
constexpr unsigned kSpoolRouteFlag = (2u << 28) | (6u << 24);

class ObjectCodec {
 public:
  static bool encode(Element* e, std::string& out, unsigned route_flag = kSpoolRouteFlag);
  static Element* decode(std::string_view bytes, unsigned route_flag = kSpoolRouteFlag);
};

}  // namespace objectq
