// VN_RouteDaemon: the kinds of daemon a routing word names.
// Input:  none.
// Action: the sender kind goes in bits 28-31 of a stream's routing word, the
//         receiver kind in bits 24-27, the command number in bits 0-23.
// Caveat: a wire format; the values never change.  The data model's
//         numbering header holds the enumeration; this file adds the word.
#pragma once

#if __has_include("platform/vnrapi/model/VN_RouteDaemon.h")
#include "platform/vnrapi/model/VN_RouteDaemon.h"
#else
enum VN_RouteDaemon : int {
  VN_XactIgnore = 0,
  VN_XactCommand = 1,
  VN_XactSchedd = 2,
  VN_XactCM = 3,
  VN_XactStartd = 4,
  VN_XactStarter = 5,
  VN_XactQueue = 6,
  VN_XactHistory = 7,
  VN_XactAPI = 8,
  VN_XactMaster = 9,
  VN_XactBuf = 10,
  VN_XactRegMgr = 11,
  VN_XactResd = 12,
  VN_XactConfigurator = 13,
};
#endif

// The routing word of an exchange from `origin` to `destination` for `command`.
constexpr unsigned vn_route_word(int origin, int destination, int command) {
  return (static_cast<unsigned>(origin) << 28) |
         ((static_cast<unsigned>(destination) << 24) & 0x0F000000u) |
         (static_cast<unsigned>(command) & 0x00FFFFFFu);
}
