// ControlCommand: the interface's control requests of the daemon control
// command: the configuration it reads, whether the caller may control the
// daemons, and request 71 to one machine's master.
// Input:  the program name; the configuration this process reads
//         (VARN_CONFIG_FILE or /etc/Varn.cfg); control parameters and a host.
// Action: the constructor reads the configuration through vnr_init_resmgr
//         (the process object); verifyConfig answers whether the command
//         may go on; sendTransaction opens one authenticated connection to
//         the host's master, sends the parameters and reads the master's
//         acknowledgement within bounded times.
// Caveat: the master decides by the connection's proven user; its refusal
//         (-1) is kept as result code -3, its "not carried out" (-2) as -2.
//         The object's configuration lives as long as the object.
#pragma once

#include <string>

#include "lib/config/VnConfig.h"

class CtlParms;

// The administrator commands' session with the query interface: the
// configuration this process reads, opened at construction (none when it
// cannot be read) and freed with the object.
class AdminSession {
 public:
  AdminSession();
  ~AdminSession();
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  VnConfig* config() const { return config_; }
  VnCluster* cluster() const { return config_ ? config_->cluster : nullptr; }

 private:
  void* handle_ = nullptr;
  VnConfig* config_ = nullptr;
};

class ControlCommand {
 public:
  explicit ControlCommand(const char* name);

  // 0: go on; -1 no configuration; -2 no administrator configured; -8 the
  // master program is missing; -3 the caller is not an administrator.
  int verifyConfig();
  // 1 when the request was sent and answered (result_code holds the
  // answer: 0 done, -3 refused, other values not done); 0 when it could not
  // be sent or no answer came (`error` says why).
  int sendTransaction(CtlParms& parms, const std::string& host);

  VnConfig* config() const { return session_.config(); }
  VnCluster* cluster() const { return session_.cluster(); }

  std::string myName;
  std::string my_hostname;  // this machine's name
  std::string master_path;  // the configuration's MASTER program
  int result_code = 0;
  std::string error;

 private:
  AdminSession session_;
};

// Whether the process's real user is one of the cluster's administrators.
bool callerIsAdministrator(const VnCluster* cluster);
