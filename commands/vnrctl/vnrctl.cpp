// vnrctl: the administrator's daemon control command: starts the daemons of
// this machine, of a named machine or of every machine of the cluster, and
// sends their masters control requests (stop, recycle, reconfig, drain,
// resume, capture, dumplogs), lists versions, checks the configuration and
// removes the configuration segments.
// Input:  [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword> [words]; the
//         configuration (MASTER, BIN, VN_RSH_COMMAND, VARN_ADMIN); the
//         configurator program (VARN_CONFIGURATOR, else
//         /usr/bin/Varn_configurator).
// Action: a start runs the master here, or this command on the other
//         machine through the remote shell; a control request goes to each
//         host's master (71); version, ckconfig and rmshm run the master or
//         the configurator here or through the remote shell; on a cluster
//         configured from a database or configuration hosts, stop, recycle,
//         reconfig and rmshm have the configurator act on each registered
//         host.
// Caveat: nothing runs through a shell here: every line is an argument
//         vector; a remote line is one argument of the remote shell, each
//         word quoted.  A host name from -h must be a plain host name.  A
//         host that fails is reported by name and the others are still
//         served; the exit code is then 1.
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/common/CmdLineHelpers.h"
#include "commands/common/CmdMessage.h"
#include "commands/vnrctl/VnrCtl.h"
#include "lib/config/MasterConfigData.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/CtlParms.h"
#include "lib/model/VnMachine.h"
#include "lib/store/VnDatabase.h"
#include "lib/ui/ControlCommand.h"
#include "lib/ui/VnrApi.h"
#include "lib/util/SafeName.h"

namespace {

const char* const cmdName = "vnrctl";
const char* const VN_CONF_PATH = "/usr/bin/Varn_configurator";
int silent = 0;
std::string keyword;
std::string rsh_cmd;

void shortUsage(bool to_err) {
  const char* t = "%1$s: Usage: vnrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
  if (to_err) cmdErr(0, 0, t, cmdName);
  else cmdOut(0, 0, t, cmdName);
}

void fullUsage(bool to_err) {
  if (silent) return;
  std::string t = cmdFormat("%s: Usage: vnrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", cmdName);
  t += "        -H means display usage\n"
       "        -v means display command version\n"
       "        -q means display error messages only\n"
       "        -g means send command to all machines in the cluster\n"
       "        -h means send command to <hostname>\n"
       "Where <keyword> is one of\n";
  for (const char* k : {"version", "start", "stop", "recycle", "reconfig", "dumplogs [buffer | locks]",
                        "drain [jobmgr]", "resume [jobmgr]", "capture <eventname>", "ckconfig", "rmshm"})
    t += std::string("        \"") + k + "\"\n";
  if (to_err) cmdErr(0, 0, "%s", t.c_str());
  else cmdOut(0, 0, "%s", t.c_str());
}

[[noreturn]] void endWith(int rc) {
  std::fflush(stdout);
  std::exit(rc);
}

void pause100ms() {
  struct timespec t {0, 100 * 1000 * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::string configuratorPath() {
  const char* env = std::getenv("VARN_CONFIGURATOR");
  return env && *env ? env : VN_CONF_PATH;
}

bool exitedZero(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The remote shell's argument vector for `line` on `host`.
std::vector<std::string> remote(const std::string& host, const std::string& line) {
  return {rsh_cmd, host, "-n", line};
}

std::string lang() {
  const char* l = std::getenv("LANG");
  return l ? l : "";
}

bool zorvec(VnCluster* c) { return c && strcasecmp(c->sec_mechanism_name.c_str(), "ZORVEC") == 0; }

struct Run {
  ControlCommand& cc;
  CtlParms& parms;
  int argc;
  char** argv;
  bool drained = false;

  VnCluster* cluster() const { return cc.cluster(); }

  // Start (BOOT, BOOTDRAINED) on one host; failures are reported only.
  int start(const std::string& host) {
    VnCluster* c = cluster();
    if (c && c->machine_authenticate) {
      VnConfig* cfg = cc.config();
      bool listed = false;
      for (VnMachine* m : cfg->machines)
        if (m && Machine::nameCompare(m->name.c_str(), host.c_str()) == 0) listed = true;
      if (!listed) {
        cmdOut(8, 5, "%s: Host name %s not in machine list.\n", cmdName, host.c_str());
        cmdOut(8, 6, "%s: Not starting Varnock on %s.\n", cmdName, host.c_str());
        return 0;
      }
    }
    if (Machine::nameCompare(host.c_str(), cc.my_hostname.c_str()) == 0) {
      if (!silent) cmdOut(8, 2, "%1$s: Attempting to start Varnock on host %2$s\n", cmdName, host.c_str());
      std::fflush(stdout);
      std::vector<std::string> line = {cc.master_path};
      if (silent) line.push_back("-q");
      if (drained) line.push_back("-d");
      std::string core = c ? c->master_coredump_dir.c_str() : "";
      if (!core.empty() && core != "/tmp") line.insert(line.end(), {"-C", core});
      if (!exitedZero(vnrctl::runAndWait(line)))
        cmdErr(8, 6, "%s: Not starting Varnock on %s.\n", cmdName, host.c_str());
      return 0;
    }
    std::vector<std::string> words = {std::string(c ? c->bin_dir.c_str() : "") + "/vnrctl"};
    for (const std::string& a : vnrctl::forwardedArguments(argc, argv)) words.push_back(a);
    std::fflush(stdout);
    int status = vnrctl::runAndWait(remote(host, vnrctl::remoteLine(words)));
    pause100ms();
    if (!exitedZero(status)) cmdErr(8, 6, "%s: Not starting Varnock on %s.\n", cmdName, host.c_str());
    return 0;
  }

  // A control request to one host's master; 1 when it counts as an error.
  int control(const std::string& host) {
    int sent = cc.sendTransaction(parms, host);
    int errors = 0;
    if (cc.result_code == -3) {
      if (zorvec(cluster()))
        cmdErr(8, 35,
               "%1$s: 6381-193 %2$s is enabled for this Varnock cluster. Only members of the %3$s group %4$s are "
               "permitted to issue this command.\n",
               cmdName, "ZORVEC", "UNIX", cluster()->sec_admin_group.c_str());
      else
        cmdErr(1, 19, "%1$s: 6381-025 Only the Varnock administrator is permitted to issue this command.\n", cmdName);
      cc.result_code = 0;
      // The refusal names the host, as any other failed request does.
      sent = 0;
    }
    if (sent == 0 || cc.result_code != 0) {
      if (!cc.error.empty()) dprintfx(D_ALWAYS, "%s: %s: %s\n", cmdName, host.c_str(), cc.error.c_str());
      cmdErr(8, 10, "%1$s: 6381-183 Error occurred sending %2$s command to %3$s\n", cmdName, keyword.c_str(),
             host.c_str());
      errors = 1;
    } else if (!silent) {
      cmdOut(8, 3, "%1$s: Sent %2$s command to host %3$s\n", cmdName, keyword.c_str(), host.c_str());
    }
    if (parms.ctl_type == CtlParms::RECYCLE || parms.ctl_type == CtlParms::REREAD_CONFIG) pause100ms();
    return errors;
  }

  // Version, Check and Removal: the line here, or through the remote shell.
  int runHere(const std::string& host, const std::vector<std::string>& local, const std::string& remote_line,
              bool with_n) {
    std::fflush(stdout);
    int status = host == cc.my_hostname ? vnrctl::runAndWait(local)
                 : with_n                ? vnrctl::runAndWait(remote(host, remote_line))
                                         : vnrctl::runAndWait({rsh_cmd, host, remote_line});
    if (exitedZero(status)) return 0;
    cmdErr(8, 6, "%s: Unable to reach host %s.\n", cmdName, host.c_str());
    return 1;
  }

  int host(const std::string& h) {
    const std::string master = cc.master_path;
    switch (parms.ctl_type) {
      case CtlParms::BOOT:
      case CtlParms::BOOTDRAINED: return start(h);
      case CtlParms::VERSION:
        return runHere(h, {master, "-E"},
                       "LANG=" + vnrctl::shellQuote(lang()) + " " + vnrctl::shellQuote(master) + " -E", true);
      case CtlParms::CKCONFIG:
        return runHere(h, {master, "-c"},
                       "LANG=" + vnrctl::shellQuote(lang()) + " " + vnrctl::shellQuote(master) + " -c", true);
      case CtlParms::RMSHM:
        return runHere(h, {configuratorPath(), "-d"}, vnrctl::shellQuote(configuratorPath()) + " -d", false);
      default: return control(h);
    }
  }
};

// One registered host's configurator line; 0 when the host was reached.
int execCommand(const ControlCommand& cc, const std::string& host, const std::vector<std::string>& line) {
  int status;
  if (host != cc.my_hostname) {
    std::string text = vnrctl::remoteLine(line);
    dprintfx(D_CONFIGSERVICE, "Sending %s(%s) command to node %s\n", keyword.c_str(), text.c_str(), host.c_str());
    std::fflush(stdout);
    status = vnrctl::runAndWait(remote(host, text));
  } else {
    std::fflush(stdout);
    status = vnrctl::runAndWait(line);
  }
  if (!exitedZero(status)) {
    cmdErr(8, 6, "%s: Unable to reach host %s.\n", cmdName, host.c_str());
    return 1;
  }
  if (!silent) cmdOut(8, 3, "%1$s: Sent %2$s command to host %3$s\n", cmdName, keyword.c_str(), host.c_str());
  return 0;
}

int reconfigureRegisteredHosts(ControlCommand& cc, CtlParms::CtlType type, bool all, const std::string& target) {
  const char* fn = "reconfigureRegisteredHosts";
  std::vector<std::string> line = {configuratorPath()};
  switch (type) {
    case CtlParms::REREAD_CONFIG: line.insert(line.end(), {"-u", "reconfig"}); break;
    case CtlParms::RECYCLE: line.insert(line.end(), {"-u", "recycle"}); break;
    case CtlParms::RMSHM: line.push_back("-d"); break;
    default: line.insert(line.end(), {"-u", "stop"}); break;
  }
  std::vector<std::string> hosts;
  if (all) {
    std::string error;
    const MasterConfigData* m = cc.config() ? cc.config()->master_config_data.get() : nullptr;
    auto db = m ? vndb::VnDatabase::open(m->odbc_stanza, "", "", false, 1, &error) : nullptr;
    if (db && db->getRegisteredHostList(hosts) != 0) hosts.clear();
    if (hosts.empty()) dprintfx(D_CONFIGSERVICE, "%s No registered hosts were found in the database\n", fn);
    else dprintfx(D_CONFIGSERVICE, "%s Received %d registered hosts from the database\n", fn, int(hosts.size()));
  } else {
    hosts.push_back(target);
  }
  int failed = 0;
  for (const std::string& h : hosts) {
    if (!safeHostName(h)) {
      cmdErr(8, 6, "%s: Unable to reach host %s.\n", cmdName, escapeForLog(h).c_str());
      failed = 1;
      continue;
    }
    failed |= execCommand(cc, h, line);
  }
  return failed;
}

void ignoreInterrupt(int) {}

}  // namespace

int main(int argc, char** argv) {
  if (!startCommand(cmdName, argc, argv)) return 1;
  bool all = false, one = false;
  std::string named;
  opterr = 0;
  for (int c; (c = ::getopt(argc, argv, "+h:avgqs?H")) != -1;) {
    switch (c) {
      case 'H': fullUsage(false); endWith(0);
      case 'v': printVersionLine(cmdName); endWith(0);
      case 'q': silent = 1; break;
      case 'g':
        if (one) {
          cmdErr(1, 32, "%1$s: 6381-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                 cmdName, "-g", "-h");
          shortUsage(true);
          endWith(1);
        }
        all = true;
        break;
      case 'h':
        if (all) {
          cmdErr(1, 32, "%1$s: 6381-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                 cmdName, "-h", "-g");
          shortUsage(true);
          endWith(1);
        }
        one = true;
        named = optarg ? optarg : "";
        if (!safeHostName(named)) {
          cmdErr(1, 33, "%1$s: 6381-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", cmdName,
                 escapeForLog(named).c_str(), "-h");
          shortUsage(true);
          endWith(1);
        }
        break;
      case 'a':
      case 's': fullUsage(true); endWith(1);
      default: shortUsage(false); endWith(0);
    }
  }
  if (optind >= argc) {
    fullUsage(true);
    endWith(1);
  }
  for (int i = optind; i < argc; ++i)
    if (argv[i][0] == '-') {
      fullUsage(true);
      endWith(1);
    }

  CtlParms parms;
  keyword = argv[optind];
  switch (parms.setResmgrCtlParms(argc, argv, optind)) {
    case 0: break;
    case -2:
      cmdErr(8, 12, "%1$s: 6381-185 No event name specified for capture. Command was not sent.\n", cmdName);
      fullUsage(true);
      endWith(1);
    case -3:
      cmdErr(1, 33, "%1$s: 6381-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", cmdName,
             argv[optind + 1], "dumplogs");
      fullUsage(true);
      endWith(1);
    default:
      cmdErr(8, 9, "%1$s: 6381-182 The keyword %2$s is not valid.\n", cmdName, keyword.c_str());
      fullUsage(true);
      endWith(1);
  }
  const CtlParms::CtlType type = parms.ctl_type;
  const bool starting = type == CtlParms::BOOT || type == CtlParms::BOOTDRAINED;

  if (type == CtlParms::RMSHM && !all && !one) {
    // The configuration is not read: this machine's segments go whatever
    // state they are in.
    std::fflush(stdout);
    endWith(exitedZero(vnrctl::runAndWait({configuratorPath(), "-d"})) ? 0 : 1);
  }

  ControlCommand cc(cmdName);
  VnCluster* cluster = cc.cluster();
  if (zorvec(cluster)) {
    const char* empty = cluster->sec_admin_group.length() == 0      ? "SEC_ADMIN_GROUP"
                        : cluster->sec_services_group.length() == 0 ? "SEC_SERVICES_GROUP"
                                                                    : nullptr;
    if (empty) {
      cmdErr(8, 34,
             "%1$s: 6381-191 %2$s is enabled for this Varnock cluster. The %3$s keyword of the configuration file "
             "must be assigned a value.\n",
             cmdName, "ZORVEC", empty);
      endWith(1);
    }
  }
  switch (cc.verifyConfig()) {
    case 0: break;
    case -3:
      if (starting) break;
      cmdErr(1, 19, "%1$s: 6381-025 Only the Varnock administrator is permitted to issue this command.\n", cmdName);
      endWith(1);
    case -8: cmdErr(1, 27, "%1$s: 6381-034 File %2$s not found.\n", cmdName, cc.master_path.c_str()); endWith(1);
    case -2:
      cmdErr(1, 8, "%1$s: 6381-007 VARN_ADMIN not specified in configuration file!\nNo administrator commands are permitted.\n",
             cmdName);
      endWith(1);
    case -1: cmdErr(1, 17, "%1$s: 6381-023 Could not obtain configuration data.\n", cmdName); endWith(1);
    default: endWith(1);
  }
  cluster = cc.cluster();

  std::string target = cc.my_hostname;
  if (one) target = formFullHostname(named);
  if (all && type == CtlParms::CKCONFIG) {
    cmdErr(1, 33, "%1$s: 6381-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", cmdName, "-g",
           "ckconfig");
    all = false;
  }

  rsh_cmd = "/usr/bin/rsh";
  const std::string configured_rsh = cluster->rsh_command.c_str();
  if (!configured_rsh.empty() && configured_rsh != "default") {
    if (::access(configured_rsh.c_str(), X_OK) != 0) {
      cmdErr(28, 182,
             "%1$s: 6381-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not found on the "
             "system.  Please verify that the full path name of the executable is specified.\n",
             cmdName, "VN_RSH_COMMAND", configured_rsh.c_str(), configured_rsh.c_str());
      endWith(1);
    }
    rsh_cmd = configured_rsh;
  }

  const MasterConfigData* mcd = cc.config()->master_config_data.get();
  if ((type == CtlParms::SHUTDOWN || type == CtlParms::RECYCLE || type == CtlParms::REREAD_CONFIG ||
       type == CtlParms::RMSHM) &&
      mcd && (mcd->_flags & (MasterConfigData::SOURCE_IS_DB | MasterConfigData::SOURCE_IS_SERVER)))
    endWith(reconfigureRegisteredHosts(cc, type, all, target));

  std::vector<std::string> hosts;
  if (all) {
    if (getClusterMachineNamesFromResd(hosts, nullptr, nullptr, 0) < 0) {
      cmdErr(1, 18, "%1$s: 6381-024 Error occurred getting cluster hostnames.\n", cmdName);
      endWith(1);
    }
  } else {
    hosts.push_back(target);
  }

  if (!starting && type != CtlParms::VERSION) {
    struct sigaction sa {};
    sa.sa_handler = ignoreInterrupt;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
  }

  Run run{cc, parms, argc, argv, type == CtlParms::BOOTDRAINED};
  int errors = 0;
  for (const std::string& h : hosts) {
    if (!safeHostName(h)) {
      cmdErr(8, 10, "%1$s: 6381-183 Error occurred sending %2$s command to %3$s\n", cmdName, keyword.c_str(),
             escapeForLog(h).c_str());
      ++errors;
      continue;
    }
    errors += run.host(h);
  }
  endWith(errors ? 1 : 0);
}
