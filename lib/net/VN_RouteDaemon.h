// VN_RouteDaemon: the kinds of daemon in a routing word (origin bits 28-31,
// destination bits 24-27).
#pragma once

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

const char* route_daemon_name(int kind);
