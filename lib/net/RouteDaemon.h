// VN_RouteDaemon: the kinds of daemon a routing word names.
// Input:  none.
// Action: the sender kind goes in bits 28-31 of a stream's routing word, the
//         receiver kind in bits 24-27, the command number in bits 0-23.
// Caveat: a wire format; the values never change.  The data model's
//         numbering header holds the enumeration; this file adds the word.
#pragma once

#include "lib/net/VN_RouteDaemon.h"

// The routing word of an exchange from `origin` to `destination` for `command`.
constexpr unsigned vn_route_word(int origin, int destination, int command) {
  return (static_cast<unsigned>(origin) << 28) |
         ((static_cast<unsigned>(destination) << 24) & 0x0F000000u) |
         (static_cast<unsigned>(command) & 0x00FFFFFFu);
}
