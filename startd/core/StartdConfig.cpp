// StartdConfig: the node daemon's configuration hook and parameter reading.
// Input:  the configuration the net process reads (its cluster object and
//         machine table, copied into StartdSettings), the environment, the
//         kernel.
// Action: config() reads the parameters, writes the start banner, loads the
//         energy modules, reads the environment switches, recovers the
//         execute directory, rebuilds the environment and starts process
//         tracking.  init_params() runs again at every reconfiguration.
// Caveat: a fatal configuration error is a VnError: config() explains it and
//         ends the daemon with 1; a reconfiguration hands it to reconfig().
#include <strings.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netdb.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>
#include <thread>

#include "lib/log/Printer.h"
#include "lib/config/VnConfig.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/log/VnError.h"
#include "lib/log/dprintfx.h"
#include "lib/model/SwitchServices.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdEuid.h"
#include "startd/jobcontrol/StartdJobCmd.h"
#include "startd/nodetree/StartdMasterPort.h"
#include "startd/start/StartdJobStart.h"
#include "startd/core/StartdSpecific.h"
#include "startd/core/StartdStep.h"

namespace startd {

namespace {

std::string localHostName() {
  char h[256] = {0};
  if (gethostname(h, sizeof h - 1) != 0) return "localhost";
  return h;
}

}  // namespace

int Startd::config() {
  // The node daemon's own classes of the data model, and its data of each
  // thread.
  Machine::_allocFcn = StartdMachine::createStartdMachine;
  Step::_allocFcn = StartdStep::createStartdStep;
  JobStartOrder::_allocFcn = &StartdJobStartOrder::allocStartdJobStartOrder;
  JobStartOrder::installFactory();
  HierJobCmd::_allocFcn = &StartdJobCmd::allocStartdJobCmd;
  HierJobCmd::installFactory();
  HierMasterPort::_allocFcn = &StartdMasterPort::allocStartdMasterPort;
  HierMasterPort::installFactory();
  VnNetProcessSpecific::_allocFcn = StartdSpecific::allocStartdSpecific;
  try {
    init_params();
  } catch (VnError& e) {
    e.explain();
    ::exit(1);
  }
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "**          VARN_STARTD STARTING UP          **\n");
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "\n");

  StartdEuid::setEuid(0);
  if (checkAndLoadEnergyDependModules()) {
    machine_energy_aware = 1;
  } else {
    isEnergyAware = 0;
    dprintfx(D_ALWAYS, "WARN: The energy function is disabled because of can't load kernel module.\n");
  }
  StartdEuid::unsetEuid();

  readEnvironmentSwitches();
  Terse = 1;
  cleanup_execute_dir();
  init_environ();
  process_tracking_start();
  return process_tracking_get_starter_list();
}

int Startd::init_params() {
  if (hostname.empty()) hostname = localHostName();
  // A reconfiguration for adapter changes only harvests the adapters again
  // and marks the machine for a full report; nothing else is read.
  if (theConfig && theConfig->adapter_reconfig && local_machine) {
    finishParams();
    return 0;
  }
  // The common library's own parameters: it reads the configuration into
  // the cluster object and the machine table; the node daemon's values are
  // copied out of them.
  if (VnNetProcess::init_params() != 0 || !my_cluster)
    throw VnError("", 0, "", "The configuration could not be read, aborting\n");
  settings.load(*my_cluster, theConfig, hostname);
  ++global_config_count;
  init_printer(4);
  MachineQueueTable::setMasterPort(settings.master_port);
  regmgr_recovery_timeout = cm_recovery_timeout;

  if (settings.machine_group.empty()) {
    dprintfx(D_ALWAYS, "This machine does not belong to any machine group.\n");
    dprintfx(D_ALWAYS, "%s, line %d\n", __FILE__, __LINE__);
    ::exit(1);
  }
  machine_group = settings.machine_group;
  process_tracking = settings.process_tracking;
  execute_dir = settings.execute_dir;
  starter_log = settings.starter_log;
  admin_uid = settings.admin_uid;
  admin_gid = settings.admin_gid;
  process_tracking_extension_path = settings.process_tracking_extension;

  // The region manager of the machine's region (reports go there).
  init_regional_manager_queues();
  init_regional_manager();

  if (must_check_for_multiple_startd) {
    must_check_for_multiple_startd = 0;
    if (process_tracking) check_for_multiple_startd();
  }
  // The local machine is the configuration's machine of this host, made
  // through the factory above with the adapters of its stanza.
  Machine::_allocFcn = StartdMachine::createStartdMachine;
  Machine* configured = Machine::find_machine(hostname.c_str(), 1);
  auto* mine = dynamic_cast<StartdMachine*>(configured);
  if (!mine && configured) configured->rel_ref("Startd::init_params");
  if (mine && mine == local_machine) {
    mine->rel_ref("Startd::init_params");
  } else if (mine || !local_machine) {
    if (!mine) {
      mine = new StartdMachine(hostname);
      mine->get_ref("Startd::init_params");
    }
    if (local_machine) local_machine->rel_ref("Startd::init_params");
    local_machine = mine;
    local_machine->starters = &Starters;
    local_machine->force_report = [this] { forceReport(); };
  }
  if (!machine_group.empty()) {
    VnMachineGroupInstance* gi = local_machine->get_machine_group_instance();
    if (!gi || strcmpx(gi->_name.c_str(), machine_group.c_str()) != 0) {
      auto* fresh = new VnMachineGroupInstance();
      fresh->_name = machine_group.c_str();
      fresh->add_machine(string(hostname.c_str()));
      local_machine->set_machine_group_instance(fresh);
    }
    if (gi) gi->rel_ref("Startd::init_params");
  }
  local_machine->settings.execute_dir = execute_dir.empty() ? "/tmp" : execute_dir;
  local_machine->settings.machine_group = machine_group;
  {
    // The machine's resource-set support: anything but the three kinds
    // supports none.
    const std::string& r = settings.rset_support;
    local_machine->settings.rset_support = strcasecmp(r.c_str(), "RSET_MCM_AFFINITY") == 0      ? RSET_MCM_AFFINITY
                                           : strcasecmp(r.c_str(), "RSET_CONSUMABLE_CPUS") == 0 ? RSET_CONS_CPUS
                                           : strcasecmp(r.c_str(), "RSET_USER_DEFINED") == 0    ? RSET_USER_DEFINED
                                                                                                : RSET_NONE;
  }
  local_machine->settings.machine_speed = settings.machine_factor;
  local_machine->configureRunpolicy(settings.max_starters, settings.start_expr);
  local_machine->setPolicyExpressions(settings.suspend_expr, settings.continue_expr, settings.vacate_expr,
                                      settings.kill_expr);
  local_machine->settings.custom_metric_command = settings.custom_metric_command;

  actionOnSwitchTableError = settings.action_on_switch_table_error;
  // The switch services log their calls beside the node daemon's log.
  if (!settings.startd_log.empty()) {
    const std::string log = settings.startd_log.c_str();
    const size_t slash = log.rfind('/');
    SwitchServices::setLog((slash == std::string::npos ? std::string(".") : log.substr(0, slash)) + "/SwitchLog");
  }
  dprintfx(D_DAEMON, "ACTION_ON_SWITCH_TABLE_ERROR = %s\n", actionOnSwitchTableError.c_str());
  local_machine->reset();
  machine_factor = settings.machine_factor;

  Starter = settings.starter_program;
  if (Starter.empty())
    throw VnError("", 0, "", "No Starter executable specified in config file, aborting\n");
  local_machine->initState();
  SmtStateType smt = SMT_NOT_SUPPORT;
  local_machine->buildSmtOrigState(&smt);
  // A step that switched SMT before this daemon restarted left the
  // machine's own state behind.
  local_machine->set_smt_original_state(smt == SMT_NOT_SUPPORT ? smt : local_machine->keptSmtOriginal(smt));
  local_machine->set_smt_state(smt);
  dprintfx(D_FULLDEBUG, "%s: Got the SMT original boot state = %s.\n", __PRETTY_FUNCTION__,
           smtStateName(smt));
  if (settings.release_dir.empty())
    throw VnError("", 0, "", "RELEASEDIR not specified in config file, aborting\n");

  struct Script {
    const std::string& path;
    const char* kind;
    const char* fatal_fmt;
    const char* drain_fmt;
  } scripts[] = {
      {settings.job_prolog, "job_prolog",
       "Access error for prolog program, %s. errno = %d: %s, aborting.\n",
       "Access error for prolog program, %s. errno = %d: %s, draining node.\n"},
      {settings.job_epilog, "job_epilog",
       "Access error for epilog program, %s. errno = %d: %s, aborting\n",
       "Access error for epilog program, %s. errno = %d: %s, draining node.\n"},
  };
  for (const Script& s : scripts) {
    if (s.path.empty() || access(s.path.c_str(), X_OK) == 0) continue;
    int e = errno;
    char buf[4096];
    if (global_config_count <= 1) {
      snprintf(buf, sizeof buf, s.fatal_fmt, s.path.c_str(), e, strerror(e));
      throw VnError("", 0, "", buf);
    }
    // At a reconfiguration the node is drained and the administrators told.
    dprintfx(D_ALWAYS, s.drain_fmt, s.path.c_str(), e, strerror(e));
    int rc = Thread::start(&Startd::drainStartdThread, this, UNCONTROLLED_THREAD,
                           "Startd::drainStartd");
    if (rc < 0) {
      dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
      ::exit(1);
    }
    std::string kind = s.kind;
    std::string path = s.path;
    PrologErrorMail(kind.data(), path.data());
  }

  init_execute();

  int& pre = settings.prestarted_starters;
  if (pre < 0) {
    dprintfx(D_ALWAYS, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n", pre);
    pre = 1;
  }
  int most = settings.max_starters + settings.dstg_max_starters;
  if (pre > most) {
    dprintfx(D_ALWAYS,
             "Prestarted_Starters value( %d) can't be more the Max_Starters( %d) and "
             "Dstg_Max_Starters(%d). Prestarted_Starters are set to Max_Starters + "
             "Dstg_Max_Starters(%d).\n",
             pre, settings.max_starters, settings.dstg_max_starters, most);
    pre = most;
  }
  prestarted_starters = pre;
  finishParams();
  return 0;
}

void Startd::finishParams() {
  harvestAdapters();
  dprintfx(D_ALWAYS, "Setting changebits for this machine.\n");
  local_machine->setChangeBits();
  // The next report carries the whole adapter list.
  local_machine->set_refresh_adapter_list(1);
  dprintfx(D_ALWAYS, "Setting changebits for this machine group instance.\n");
}

void Startd::drainStartdThread(void* daemon) { static_cast<Startd*>(daemon)->drainStartd(); }

int Startd::init_execute() {
  if (execute_dir.empty()) return 0;
  struct stat st;
  if (::stat(execute_dir.c_str(), &st) != 0) mkdir(execute_dir.c_str(), 0755);
  return 0;
}

int Startd::check_for_multiple_startd() { return 0; }

void Startd::init_printer(int) {
  // The log keeps to MAX_STARTD_LOG: past it, the file moves to ".old" and
  // a new one begins.  A reconfiguration that changes the size opens anew.
  if (!settings.startd_log.empty() &&
      (dprintf_log_path() != settings.startd_log || opened_log_size != settings.startd_max_log_size)) {
    bool first = dprintf_log_path() != settings.startd_log;
    dprintf_open_log(settings.startd_log.c_str(), get_max_log_size(),
                     dprintf_log_path() == settings.startd_log ? 0 : get_trunc_on_open());
    opened_log_size = settings.startd_max_log_size;
    if (first) VnConfig::logShmSource();  // read before the log was open
  }
  dprintf_set_log_buffer(get_max_logbuffer_size());
  dprintf_set_debug(settings.startd_debug.c_str());
  // The starter log's printer: made once; opened again only when its file
  // or its size limit changed (truncated, when so configured, only at the
  // first opening), its debug flags taken at every call.
  if (!starterPrinter) {
    starterPrinter = new VnPrinter(1);
    starterPrinter->get_ref();
  }
  DaemonLog log;
  log._debug_flags = settings.starter_debug.c_str();
  // A 32-bit size, as the starters read it.
  log._max = std::min<long long>(settings.starter_max_log_size, INT_MAX);
  bool first = starter_log_opened.empty();
  if (!settings.starter_log.empty() &&
      (starter_log_opened != settings.starter_log || starter_log_opened_size != log._max)) {
    log._file_name = settings.starter_log.c_str();
    log._truncate = first ? settings.starter_trunc_log_on_open : 0;
  }
  int rc = starterPrinter->init(log);
  if (rc != 0)
    dprintfx(D_ALWAYS, "%s: cannot open the starter log %s: %s\n", __PRETTY_FUNCTION__,
             settings.starter_log.c_str(), std::strerror(-rc));
  else if (!log._file_name.empty()) {
    starter_log_opened = settings.starter_log;
    starter_log_opened_size = log._max;
  }
}

VnConfig* Startd::allocateConfig() { return new VnConfig(); }

void Startd::hostnameResolutionThread() {
  std::vector<std::string> hosts;
  {
    std::shared_lock<std::shared_mutex> g(Machine::MachineSync);
    for (Machine* m : Machine::all_machines()) hosts.push_back(m->name.c_str());
  }
  for (const std::string& h : hosts) {
    dprintfx(D_TRACE, "%s: resolving %s\n", __PRETTY_FUNCTION__, h.c_str());
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(h.c_str(), nullptr, &hints, &res) == 0 && res) freeaddrinfo(res);
  }
}

}  // namespace startd
