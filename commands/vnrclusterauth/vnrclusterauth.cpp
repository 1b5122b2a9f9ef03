// vnrclusterauth: the administrator's command that makes this cluster's
// security material for traffic with other clusters.
// Input:  exactly one -k, or one of -?, -H, -v.
// Action: -k hands the key generation to vnr_cluster_auth (the key, the
//         certificate and the authorized-keys folder) and reports its error,
//         if any, on standard error.
// Caveat: exit code 0 when the keys were made (or for -?, -H, -v), 1
//         otherwise; no key material is ever printed by the command.
#include <cstdio>
#include <cstring>

#include "commands/common/CmdLineHelpers.h"
#include "commands/common/CmdMessage.h"
#include "commands/common/CommandLog.h"
#include "lib/ui/VnGetOpt.h"
#include "lib/ui/VnrApi.h"
#include "lib/ui/VnrClusterAuth.h"

namespace {

const char* const kName = "vnrclusterauth";

void usage() {
  cmdOut(1, 42, "Usage: %1$s", kName);
  cmdOut(1, 45, " {");
  cmdOut(1, 49, " -?");
  cmdOut(1, 48, " |");
  cmdOut(1, 47, " -H");
  cmdOut(1, 48, " |");
  cmdOut(1, 50, " -v");
  cmdOut(1, 48, " |");
  cmdOut(1, 131, "-k");
  cmdOut(1, 46, " }");
  cmdOut(0, 0, "\n");
}

void extendedHelp() {
  usage();
  cmdOut(0, 0, "\n");
  cmdHelpOptions();
  cmdOut(1, 131, " -k");
  cmdOut(56, 5, "  Creates a public and private key, a security certificate,\n     and a directory for authorized keys.");
  cmdOut(0, 0, "\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  openCommandLog(kName);
  if (NLS_CommandLineCheck(argc - 1, argv + 1, kName) != 0) {
    cmdErr(17, 90,
           "%1$s: 6381-297 The arguments of this command contain characters not in the ASCII character set. "
           "Exiting.\n",
           kName);
    return 1;
  }
  // "-?" anywhere answers with the usage before any option is read.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "-?", 2) == 0) {
      usage();
      std::fflush(stdout);
      return 0;
    }
  int actions = 0;
  vnr_cluster_auth_param param{VNR_CLUSTER_AUTH_GENKEY};
  VnGetOpt opt(argc, argv, "v?Hk");
  for (int c; (c = opt.next()) != -1;) {
    if (answerInfoOption(c, kName, usage, extendedHelp)) {
      std::fflush(stdout);
      return 0;
    }
    if (c != 'k') {
      usage();
      std::fflush(stdout);
      return 1;
    }
    param.op = VNR_CLUSTER_AUTH_GENKEY;
    ++actions;
  }
  if (actions != 1) {
    usage();
    std::fflush(stdout);
    return 1;
  }
  vnr_cluster_auth_param* params[] = {&param, nullptr};
  VnError* error = nullptr;
  int rc = vnr_cluster_auth(VNR_API_VERSION, params, &error);
  std::fflush(stdout);
  vnr_error(&error, 0);
  return rc == 0 ? 0 : 1;
}
