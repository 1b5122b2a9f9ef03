// vnracctmrg: the administrator's accounting merge: the history files of
// the cluster's job-queue daemons gathered into one global history file.
// Input:  [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]; the
//         configuration (GLOBAL_HISTORY, VARN_ADMIN, the machines).
// Action: checks that the caller is an administrator, names the global file
//         (globalhist.YYYYMMDDHHmm, or reservation_globalhist. with -R) and
//         fetches each host's history file in turn into it, one line per
//         host saying how that went.
// Caveat: a host that fails does not stop the others and leaves its file
//         as it was; the exit code is 1 only for a refusal before the
//         transfers.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/common/CmdLineHelpers.h"
#include "commands/common/CmdMessage.h"
#include "lib/log/LogText.h"
#include "lib/ui/AcctMrgCommand.h"
#include "lib/ui/VnrApi.h"

namespace {

const char* const kName = "vnracctmrg";

void usage(bool to_err) {
  const char* t = "%1$s: Usage: vnracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
  if (to_err) cmdErr(3, 1, t, kName);
  else cmdOut(3, 1, t, kName);
}

void extendedHelp() {
  cmdOut(3, 8,
         "%1$s: Usage: vnracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:\n\n -?  Provides a "
         "short usage message.\n\n -H  Provides extended help information.\n\n -v  Outputs the name of the command, "
         "release number, service level,\n     service level date, and operating system used to build the "
         "command.\n\n -R  Collect reservation history rather than job history.\n\n -h  <hostlist>\n\n     "
         "Specifies a blank delimited list of machines from which to collect data.\n     The default is all "
         "machines in the Varnock cluster.\n\n -d  <directory>\n\n     Specifies the directory to hold the new "
         "global history file. If not\n     specified, the directory specified in the GLOBAL_HISTORY keyword in "
         "the\n     configuration file is used.\n\nvnracctmrg merges individual machine history files together "
         "into a single\nhistory file named globalhist.YYYYMMDDHHmm or, if -R is used,\n"
         "reservation_globalhist.YYYYMMDDHHmm. By default, it collects data from\nall the machines identified in "
         "the administration file. To override the\ndefault, specify a machine or a list of machines using the -h "
         "flag.\n\n",
         kName);
}

int fail(int rc) {
  std::fflush(stdout);
  return rc;
}

void refusedByGroup(const std::string& group) {
  cmdErr(8, 35,
         "%1$s: 6381-193 %2$s is enabled for this Varnock cluster. Only members of the %3$s group %4$s are permitted "
         "to issue this command.\n",
         kName, "ZORVEC", "ZORVEC", group.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (!startCommand(kName, argc, argv)) return 1;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "-?", 2) == 0) {
      usage(false);
      return fail(0);
    }
  bool reservation = false, have_hosts = false, have_dir = false;
  std::vector<std::string> hosts;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-H") {
      extendedHelp();
      return fail(0);
    }
    if (a == "-v") {
      printVersionLine(kName);
      return fail(0);
    }
    if (a == "-R") {
      reservation = true;
    } else if (a.rfind("-h", 0) == 0) {
      // The option's argument and every following word that is neither
      // empty nor an option.
      have_hosts = true;
      if (a.size() > 2) hosts.push_back(a.substr(2));
      else if (i + 1 < argc) hosts.push_back(argv[++i]);
      else {
        usage(true);
        return fail(1);
      }
      while (i + 1 < argc && argv[i + 1][0] != '-' && argv[i + 1][0] != '\0') hosts.push_back(argv[++i]);
    } else if (a.rfind("-d", 0) == 0) {
      have_dir = true;
      if (a.size() > 2) dir = a.substr(2);
      else if (i + 1 < argc) dir = argv[++i];
      else {
        usage(true);
        return fail(1);
      }
    } else {
      usage(true);
      return fail(1);
    }
  }

  // The command object makes no output of its own while it is made.
  AcctMrgCommand cmd(kName, reservation);
  if (!cmd.started()) {
    cmdErr(1, 17, "%1$s: 6381-023 Could not obtain configuration data.\n", kName);
    return fail(1);
  }
  VnCluster* c = cmd.cluster();
  std::string admin_group;
  if (strcasecmp(c->sec_mechanism_name.c_str(), "ZORVEC") == 0) {
    admin_group = c->sec_admin_group.c_str();
    if (admin_group.empty()) {
      cmdErr(8, 34,
             "%1$s: 6381-191 %2$s is enabled for this Varnock cluster. The %3$s keyword of the configuration file "
             "must be assigned a value.\n",
             kName, "ZORVEC", "SEC_ADMIN_GROUP");
      return fail(1);
    }
  }
  switch (cmd.verifyConfig()) {
    case -1: cmdErr(1, 17, "%1$s: 6381-023 Could not obtain configuration data.\n", kName); return fail(1);
    case -2:
      cmdErr(1, 8,
             "%1$s: 6381-007 VARN_ADMIN not specified in configuration file!\nNo administrator commands are "
             "permitted.\n",
             kName);
      return fail(1);
    case -3:
      cmdErr(1, 19, "%1$s: 6381-025 Only the Varnock administrator is permitted to issue this command.\n", kName);
      return fail(1);
    case -4:
      cmdErr(8, 35,
             "%1$s: 6381-193 %2$s is enabled for this Varnock cluster. Only members of the %3$s group %4$s are "
             "permitted to issue this command.\n",
             kName, "DCE", "DCE", admin_group.c_str());
      return fail(1);
    default: break;
  }
  if (have_dir) cmd.directory = dir;
  if (cmd.directory.empty()) {
    cmdErr(3, 7,
           "%1$s: 6381-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
           "directory.\n",
           kName);
    return fail(1);
  }
  if (!have_hosts) {
    if (getClusterMachineNamesFromResd(hosts, nullptr, nullptr, 0) < 0) {
      cmdErr(1, 18, "%1$s: 6381-024 Error occurred getting cluster hostnames.\n", kName);
      return fail(1);
    }
  } else {
    for (std::string& h : hosts) h = formFullHostname(h);
  }
  cmd.buildFileName();
  for (const std::string& h : hosts) {
    const std::string host = escapeForLog(h);
    cmd.sendTransaction(SCHEDD, h);
    switch (cmd.transactionReturnCode) {
      case 1:
        cmdOut(3, 9, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n", kName, host.c_str(),
               static_cast<long>(cmd.bytesXfer));
        break;
      case -1:
        cmdErr(1, 13, "%1$s: 6381-017 Command transmission to Varn_schedd on host %2$s failed.\n", kName,
               host.c_str());
        break;
      case -2:
        cmdErr(3, 5, "%1$s: 6381-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n",
               kName, cmd.historyFile.c_str(), host.c_str());
        break;
      case -3: cmdOut(3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", kName, host.c_str()); break;
      case -4: cmdOut(3, 2, "%1$s: No history file is available on host %2$s.\n", kName, host.c_str()); break;
      case -5: cmdErr(3, 6, "%1$s: Error receiving history file from %2$s.\n", kName, host.c_str()); break;
      case -6:
        cmdErr(3, 6, "%1$s: Error receiving history file from %2$s.\n", kName, host.c_str());
        refusedByGroup(admin_group);
        break;
      default:
        cmdErr(1, 16, "%1$s: 6381-021 Cannot connect to Varn_schedd on host %2$s.\n", kName, host.c_str());
        break;
    }
    std::fflush(stdout);
  }
  return fail(0);
}
