// vnrmovespool: moves the job records of a lost job-queue daemon's spool to
// another job-queue daemon, which adopts them with their running steps.
// Input:  -h host (the receiving daemon; the last -h counts), -d directory
//         (the spool; default the current directory), -q (ignored), or one
//         of -?, -H, -v.
// Action: says what it moves where, hands the move to vnr_move_spool, prints
//         each job's outcome as the library reports it and "The transfer
//         is complete." when the move ran.
// Caveat: exit code 0 when the move ran, 1 otherwise; a job that was not
//         transferred does not by itself change the exit code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "commands/common/CmdLineHelpers.h"
#include "commands/common/CmdMessage.h"
#include "lib/log/dprintfx.h"
#include "lib/net/ConnectionStart.h"
#include "lib/ui/VnGetOpt.h"
#include "lib/ui/VnrApi.h"
#include "lib/ui/VnrMoveSpool.h"

namespace {

const char* const kName = "vnrmovespool";

void usage(bool to_err) {
  auto out = [&](int n, const char* t) {
    if (to_err) cmdErr(1, n, "%s", t);
    else cmdOut(1, n, "%s", t);
  };
  if (to_err) cmdErr(1, 42, "Usage: %1$s", kName);
  else cmdOut(1, 42, "Usage: %1$s", kName);
  out(45, " {");
  out(49, " -?");
  out(48, " |");
  out(47, " -H");
  out(48, " |");
  out(50, " -v");
  out(48, " |");
  out(43, " [");
  out(83, " -d");
  out(158, " directory");
  out(44, " ]");
  out(87, " -h");
  out(157, " hostname");
  out(46, " }");
  out(0, "\n");
}

void extendedHelp() {
  cmdOut(0, 0, "\n");
  usage(false);
  cmdHelpOptions();
  cmdOut(1, 83, " -d");
  cmdOut(1, 158, " directory");
  cmdOut(1, 159, "\n\n     Specifies a directory name.");
  cmdOut(0, 0, "\n\n");
  cmdOut(1, 87, " -h");
  cmdOut(1, 157, " hostname");
  cmdOut(1, 160, "\n\n     Specifies a single hostname.");
  cmdOut(0, 0, "\n\n");
}

void printJobStatus(const char* job_id, int result, const char* messages) {
  if (result != 0) {
    if (messages && *messages) cmdErr(0, 0, "%s", messages);
    cmdOut(60, 4, "The records for job %1$s were not transferred.\n", job_id);
  } else if (messages && *messages) {
    cmdOut(0, 0, "%s", messages);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!startCommand(kName, argc, argv)) return 1;
  std::string host, dir;
  VnGetOpt opt(argc, argv, "?Hqvh:d:");
  for (int c; (c = opt.next()) != -1;) {
    if (answerInfoOption(c, kName, [] { usage(false); }, extendedHelp)) return 0;
    switch (c) {
      case 'q':
        break;
      case 'h':
        if (!opt.value()) {
          usage(true);
          return 1;
        }
        host = opt.value();
        break;
      case 'd':
        if (!opt.value()) {
          usage(true);
          return 1;
        }
        dir = opt.value();
        break;
      default:
        usage(true);
        return 1;
    }
  }
  if (host.empty()) {
    usage(true);
    return 1;
  }
  if (dir.empty()) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      char err[128];
      std::snprintf(err, sizeof err, "%s", std::strerror(errno));
      cmdErr(2, 58, "%1$s: 6381-090 The getcwd function failed with error %2$s.\n", kName, err);
      return 1;
    }
    dir = cwd;
  }
  cmdOut(60, 1, "The job spool records in %1$s are being moved to %2$s.\n", dir.c_str(), host.c_str());
  std::fflush(stdout);

  void* handle = nullptr;
  VnError* error = nullptr;
  int rc = vnr_init_resmgr(VNR_API_VERSION, &handle, &error);
  if (rc == 0) {
    char* hosts[] = {host.data(), nullptr};
    vnr_move_spool_param param{hosts, dir.data(), VNR_MOVE_SPOOL_JOBS};
    vnr_move_spool_param* params[] = {&param, nullptr};
    rc = vnr_move_spool(handle, params, &printJobStatus, &error);
  }
  if (rc != 0) {
    if (error) vnr_explain(error);
  } else {
    cmdOut(60, 3, "The transfer is complete.\n");
  }
  delete error;
  if (handle) {
    VnError* e = nullptr;
    vnr_free_resmgr(&handle, &e);
    delete e;
  }
  std::fflush(stdout);
  return rc == 0 ? 0 : 1;
}
