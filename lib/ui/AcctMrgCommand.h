// AcctMrgCommand: the interface's accounting merge: the history files of
// the cluster's job-queue daemons gathered into one global history file.
// Input:  the program name and whether reservation history is wanted; the
//         configuration this process reads; one host at a time.
// Action: the constructor reads the configuration (the process object);
//         verifyConfig answers whether the caller may merge; buildFileName
//         names the global file in `directory`; sendTransaction asks the
//         host's job-queue daemon for its history file (49), appends the
//         file to the global file, and only once it is on disk there tells
//         the daemon that it may empty its own.
// Caveat: a transfer that fails leaves the global file as it was and tells
//         the daemon to keep its file.  Every connect and read is bounded.
#pragma once

#include <string>

#include "lib/config/VnConfig.h"
#include "lib/ui/ControlCommand.h"

// The daemon a command object talks to.
enum VN_Daemon { SCHEDD = 1 };

class AcctMrgCommand {
 public:
  AcctMrgCommand(const char* name, bool reservation);

  // 0: go on; -1 no configuration; -2 no administrator configured; -3 the
  // caller is not an administrator.
  int verifyConfig();
  // historyFile: "globalhist.YYYYMMDDHHmm" (or "reservation_globalhist.")
  // in `directory`.
  void buildFileName();
  // transactionReturnCode: 1 transferred (bytesXfer bytes); 0 no
  // connection; -1 the request could not be sent or not answered; -2 no
  // space for the global file; -3 the host's file is empty; -4 the host has
  // none; -5 the file did not arrive whole (or the daemon refused);
  // -6 refused under the ZORVEC mechanism.
  void sendTransaction(VN_Daemon daemon, const std::string& host);

  VnCluster* cluster() const { return session_.cluster(); }
  bool started() const { return session_.config() != nullptr; }

  std::string myName;
  std::string directory;    // from GLOBAL_HISTORY, or -d
  std::string historyFile;  // the global history file
  long long bytesXfer = 0;
  int transactionReturnCode = 0;
  int retry_max = 1;
  bool reservation = false;

 private:
  AdminSession session_;
};
