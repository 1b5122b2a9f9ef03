// Master: the object, its options, its command table and the small hooks
// through which the skeleton asks for names, ports and log settings.
#include "master/Master.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/model/ModelFactories.h"
#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/CommandTable.h"
#include "lib/fwork/HierarchicalFailureIn.h"
#include "lib/fwork/HierarchicalMessageIn.h"
#include "master/DaemonProcess.h"
#include "master/FileSystemMonitor.h"
#include "master/MasterConfigService.h"
#include "master/MasterCkptOrder.h"
#include "master/MasterMigrate.h"
#include "master/MasterControl.h"
#include "master/MasterFailover.h"
#include "master/MasterManagerTimeouts.h"
#include "master/MasterNames.h"
#include "master/MasterScheddHosts.h"
#include "lib/config/ClusterKeywords.h"
#include "lib/log/dprintfx.h"
#include "lib/process/Mailer.h"

namespace master {

using namespace master_names;

Master* Master::theMaster = nullptr;
int Master::background = 1;
int Master::detach_fd = -1;
int quietmode = 0;

namespace {
// The master's command table: numbers 0 to 256.
constexpr int kMasterCommandTableSize = 257;

// The keyword table's default of a port keyword (used when there is no
// cluster object).
int defaultPort(const char* keyword) {
  const auto& d = clusterKeywordDefaults();
  auto it = d.find(keyword);
  return it == d.end() ? 0 : std::atoi(it->second.c_str());
}
}  // namespace

Master::Master()
    : VnNetProcess(1),
      theCMRTimer(std::make_unique<ManagerRoleTimer>(ManagerRole::Central)),
      theRESDRTimer(std::make_unique<ManagerRoleTimer>(ManagerRole::Resource)),
      theRegMgrRTimer(std::make_unique<ManagerRoleTimer>(ManagerRole::Region)) {
  theScheddHostTimer = std::make_unique<ScheddHostTimer>();
  theMaster = this;
}

Master::~Master() {
  theRestartTimer.stop();
  theCMRTimer.reset();
  theRESDRTimer.reset();
  theRegMgrRTimer.reset();
  theScheddHostTimer.reset();
  delete fs_timer;
  fs_timer = nullptr;
  {
    std::unique_lock<std::shared_mutex> hold(daemon_list_lock);
    for (DaemonProcess*& d : daemon_processes)
      if (d) {
        d->rel_ref(__PRETTY_FUNCTION__);
        d = nullptr;
      }
  }
  if (theMaster == this) theMaster = nullptr;
}

// ---- options ----

int Master::initialize(int argc, char** argv) {
  if (argc > 0 && argv[0]) {
    program_name = argv[0];
    const char* slash = std::strrchr(argv[0], '/');
    base_name = slash ? slash + 1 : argv[0];
  }
  if (base_name.empty()) base_name = masterName;
  dprintf_set_program(masterName);
  if (argc > 6) usage();
  drain_startd = 0;
  bool check_config = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0') usage();
    switch (a[1]) {
      case 'C':
        // A missing directory is a usage error.
        if (i + 1 >= argc) usage();
        core_dir = argv[++i];
        break;
      case 'E': FullVersion = 2; break;
      case 'V': FullVersion = 1; break;
      case 'c': check_config = true; break;
      case 'd': drain_startd = 1; break;
      case 'f': ++foreground; break;
      case 'n': ++NotFlag; break;
      case 'q': quietmode = 1; break;
      case 'r': ++Master_Recycle; break;
      case 't': ++TermLog; break;
      case 'v':
        vn_print_version_line(base_name.c_str());
        exit(0);
        break;
      default: usage();
    }
    if (check_config) {
      if (VnConfig::global_config_count == 0) {
        theConfig = allocateConfig();
        if (!theConfig) {
          dprintfx(D_ALWAYS | D_CATALOG, 30, 77, "%1$s: 6317-447 VnNetProcess: Unable to instantiate VnConfig object.\n",
                   base_name.c_str());
          exit(1);
        }
      }
      set_dynamic_adapters();
      std::unique_ptr<VnError> err = theConfig->read();
      clear_dynamic_adapters();
      if (err) {
        err->explain();
        exit(1);
      }
      exit(0);
    }
  }

  // The control request's and the checkpoint order's parameters (with the
  // job owner's credential) are decoded by their type number.
  register_usage_records();
  register_job_factories();

  // The command table.  The master's own transactions join it as they are
  // built; the library's tree messages are served from the start.
  if (!command_table) command_table = new CommandTable(kMasterCommandTableSize);
#define VN_COMMAND(command, name, cls, rule, lock) VN_COMMAND_ROW(command, name, cls, rule, lock)
  static const CommandRow rows[] = {
#include "master/MasterCommands.def"
  };
#undef VN_COMMAND
  command_table->fill(rows);
  return 0;
}

void Master::usage() {
  dprintfx(D_ALWAYS | D_CATALOG, 23, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n",
           base_name.empty() ? masterName : base_name.c_str());
  exit(1);
}

// ---- configuration hook ----

int Master::config() {
  init_environ();
  int rc = init_params();
  return rc;
}

VnConfig* Master::allocateConfig() { return new VnConfig(); }

// ---- small hooks ----

const char* Master::netprocessService() { return MasterService; }

int Master::netprocessStreamPort() {
  const VnCluster* c = VnConfig::this_cluster;
  return c ? c->get_master_stream_port() : defaultPort("MASTER_STREAM_PORT");
}

int Master::netprocessDgramPort() {
  const VnCluster* c = VnConfig::this_cluster;
  return c ? c->get_master_dgram_port() : defaultPort("MASTER_DGRAM_PORT");
}

const char* Master::myName() { return masterName; }
const char* Master::myDCEName() { return masterName_DCE; }
int Master::transactionOrigin() { return 9; }

void Master::form_logfilename(string& name) {
  const VnCluster* c = VnConfig::this_cluster;
  name = c ? c->get_master_log() : string();
}
const char* Master::get_debugflags() {
  const VnCluster* c = VnConfig::this_cluster;
  return c ? c->get_master_debug().c_str() : "";
}
long long Master::get_max_log_size() {
  const VnCluster* c = VnConfig::this_cluster;
  return c ? c->get_max_master_log() : 0;
}
long long Master::get_max_logbuffer_size() {
  const VnCluster* c = VnConfig::this_cluster;
  return c ? c->get_max_master_logbuffer() : 0;
}
int Master::get_trunc_on_open() {
  const VnCluster* c = VnConfig::this_cluster;
  return c ? c->get_trunc_master_log_on_open() : 0;
}

void Master::set_dynamic_adapters() { dynamic_adapters = 1; }
int Master::get_dynamic_adapters() { return dynamic_adapters; }
void Master::clear_dynamic_adapters() { dynamic_adapters = 0; }

// ---- the communication directory ----

namespace {
// The access check "for all users": -1 (errno set) when the directory
// does not exist or the permission is not granted to every user, 0 when it
// is.
int access_all_users(const char* path, mode_t other_bit) {
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (other_bit != 0 && (st.st_mode & other_bit) == 0) {
    errno = EACCES;
    return -1;
  }
  return 0;
}
}  // namespace

string& Master::commDirectory() {
  if (!comm_directory.empty()) return comm_directory;
  const VnCluster* c = VnConfig::this_cluster;
  string dir = c ? c->get_comm_directory() : string();
  int problem_errno = 0;
  bool problem = dir.empty();
  if (problem) problem_errno = ENOENT;
  // Existence, then read, write and search for every user.
  for (mode_t bit : {static_cast<mode_t>(0), static_cast<mode_t>(S_IROTH), static_cast<mode_t>(S_IWOTH),
                     static_cast<mode_t>(S_IXOTH)}) {
    if (problem) break;
    if (access_all_users(dir.c_str(), bit) == -1) {
      problem = true;
      problem_errno = errno;
    }
  }
  if (!problem) {
    comm_directory = dir;
    return comm_directory;
  }
  char line1[2048], line2[512], line3[512];
  std::snprintf(line1, sizeof line1,
                "Access is not permitted for all users to the communication directory %s specified by the COMM "
                "configuration keyword. errno=%d [%s]\n",
                dir.c_str(), problem_errno, std::strerror(problem_errno));
  std::snprintf(line2, sizeof line2,
                "Varnock daemons cannot run on %s with this communication directory access problem.\n",
                my_hostname.c_str());
  std::snprintf(line3, sizeof line3, "The \"COMM\" keyword in the configuration file must be changed on %s\n",
                my_hostname.c_str());
  dprintfx(D_ALWAYS, "%s", line1);
  dprintfx(D_ALWAYS, "%s", line2);
  dprintfx(D_ALWAYS, "%s", line3);
  std::string body = std::string(line1) + "\n" + line2 + "\n" + line3;
  dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
  mail_to_admin(MAIL_SUBJECT_PROBLEM, body.c_str(), 0);
  exit(1);
  return comm_directory;
}

}  // namespace master
