// VxDaemon: configuration and reconfiguration: the daemon's part of the
// configuration step, the SIGHUP handling with its diagnostic dumps, the
// reliability log and the job numbers.
// Input:  the cluster object the framework's configuration step read, the
//         environment (VN_SIMULATOR), SIGHUP.
// Action: init_params copies the daemon's values out of the cluster object,
//         turns simulator mode on, asks for remote central-manager contacts
//         after a re-read, sets up (or switches off) the multicluster SSL
//         and database branches and makes a new reliability log;
//         handleSighup re-reads under the configuration lock, writes the
//         dumps and re-applies the timer intervals.
// Caveat: a failing re-read keeps every value read before.  The dumps are
//         written only as regular files owned by this process, never
//         through a symbolic link, with mode 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/model/FairShare.h"
#include "lib/model/FairShareHashtable.h"
#include "lib/config/VnConfig.h"
#include "lib/process/RASModule.h"
#include "lib/process/SslSecurity.h"
#include "lib/log/dprintfx.h"
#include "lib/store/JobQueue.h"
#include "schedd/core/ScheddRas.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "lib/trans/MachineQueueTable.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {

// True when the local machine is one of the local cluster's gateways.
bool amIGatewayMachine(VnMCluster* mc, const string& host) {
  for (const Vector<string>* list : {&mc->outbound_hosts, &mc->inbound_hosts})
    for (int i = 0; i < list->count; ++i)
      if (Machine::nameCompare(list->rep[i], host) == 0) return true;
  return false;
}

// Opens `path` for a fresh dump: never through a symbolic link, only a
// regular file that this process owns (or a new one, mode 0600); -1 else.
int openDump(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot open the dump file %s: %s\n", "VxDaemon", path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    dprintfx(D_ALWAYS, "%s: The dump file %s is not a regular file of this daemon; it is not written.\n",
             "VxDaemon", path);
    ::close(fd);
    return -1;
  }
  if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

constexpr unsigned long long kDumpFlag = D_DUMPS;

}  // namespace

int VxDaemon::init_params() {
  static const char* fn = "virtual void VxDaemon::init_params()";
  int rc = VnNetProcess::init_params();
  if (rc != 0) return rc;
  settings.load(my_cluster);
  // Orders to a machine's master (a migration's) go to the configured port.
  MachineQueueTable::setMasterPort(settings.master_port);
  // The log is the configured one from the first reading on.
  startLog();

  const char* sim = getenv("VN_SIMULATOR");
  if (sim && std::strcmp(sim, "1") == 0) {
    dprintfx(D_ALWAYS, "VN_SIMULATOR=1; running in simulator mode.\n");
    vn_simulator = 1;
  }
  // At start-up startThreads asks for the contacts itself.
  if (VnConfig::global_config_count > 1) requestRemoteCMContacts();
  // The job and reservation history files follow the accounting switches.
  initHistoryFiles();

  // Multicluster TLS: a gateway of a cluster that asks for it takes the
  // cluster's key and certificate (vnrclusterauth); once set up, a new
  // reading only loads the accepted certificates again. Without them
  // multicluster processing is switched off here.
  if (my_cluster && my_cluster->multicluster) {
    if (VnMCluster* mc = my_cluster->getMCluster()) {
      if (mc->ssl_mode == 1 && amIGatewayMachine(mc, my_hostname)) {
        std::string why;
        if (ssl_security) {
          if (ssl_security->readKeys(why) != 0) dprintfx(D_ALWAYS, "%s: %s\n", fn, why.c_str());
        } else {
          auto tls = std::make_unique<SslSecurity>();
          if (tls->initializeSsl(my_cluster->release_dir.c_str(), why) == 0) {
            dprintfx(D_DAEMON, "%s: TLS is set up for cluster %s (%zu accepted certificates).\n", fn,
                     tls->localCluster().c_str(), tls->acceptedCount());
            ssl_security = std::move(tls);
          } else {
            dprintfx(D_ALWAYS, "%s: %s\n", fn, why.c_str());
            dprintfx(D_ALWAYS,
                     "%s: Unable to initialize the SSL security environment. Multi-cluster processing "
                     "will be disabled.\n",
                     fn);
            sendSslFailureMail();
            my_cluster->multicluster = 0;
            settings.multicluster = 0;
          }
        }
      }
      mc->rel_ref(fn);
    }
  }

  // Database and energy coefficients: with a configuration database, its
  // pool, this cluster's id and its coefficients (VxDaemonEnergy.cpp).
  initEnergy(fn);
  dprintfx(D_DAEMON, "%s: The energy function is %s\n", fn, isEnergyEnabled ? "enabled" : "disabled");

  // The reliability log, made anew at each reading.
  if (my_cluster) {
    string dir = my_cluster->ras_dir.empty() ? my_cluster->log_dir : my_cluster->ras_dir;
    std::string path = std::string(dir.c_str()) + "/SCHEDD.RAS";
    scheddras::install(path, settings.ras_trace_flags, _ras_timer);
  }
  return 0;
}

void VxDaemon::handleSighup() {
  static const char* fn = "virtual void VxDaemon::handleSighup()";
  dprintfx(D_DAEMON, "SIGHUP occurred. Rereading configuration files.\n");
  dprintfx(D_LOCKS, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
           config_lock.state());
  config_lock.p(fn);
  dprintfx(D_LOCKS, "%s: Got Configuration write lock, (Current state is %s)\n", fn, config_lock.state());
  if (FairShare::isOn && globalScheddFairShareHashtable) globalScheddFairShareHashtable->update_all(fn, 0);
  if (init_params() != 0)
    dprintfx(D_ALWAYS, "%s: The configuration could not be read again; the old values stay.\n", fn);
  if (FairShare::isOn) FairShare::printData("Schedd::reconfig");
  print_Reservation("/tmp/SCHEDD.VnReservation");
  print_Step("/tmp/SCHEDD.VnStep");
  init_wakeup_timers();
  number_of_networks = -1;
  dprintfx(D_PARALLEL, "QRN: %s: set number_of_networks = -1 at reconfig\n", fn);
  config_lock.v(fn);
  dprintfx(D_LOCKS, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
           fn, config_lock.state(), config_lock.sharedLocks());
}

int VxDaemon::createCluster() {
  static const char* fn = "int VxDaemon::createCluster()";
  // A new block is committed without the job tree lock: requests that come
  // meanwhile wait for the block, not every user of the trees.
  std::lock_guard<std::mutex> hold(job_number_lock_);
  if (job_number_next_ >= job_number_end_) {
    int first = jobQueue ? jobQueue->getNextIDs(kJobNumberBlock) : -1;
    if (first < 0) {
      dprintfx(D_ALWAYS, "Error: jobQueue return -1 as the next Job ID.\n");
      return -1;
    }
    job_number_next_ = first;
    job_number_end_ = first + kJobNumberBlock;
  }
  lockScheddTree(fn);
  int id = job_number_next_++;
  unlockScheddTree(fn);
  return id;
}

void VxDaemon::print_Step(const char* file) {
  if (!dprintf_flag_is_set(kDumpFlag)) return;
  static const char* fn = "void VxDaemon::print_Step(char*)";
  shareScheddTree(fn);
  if (globalScheddStepTree.empty()) {
    unlockScheddTree(fn);
    return;
  }
  std::string text;
  for (auto& [id, ss] : globalScheddStepTree) {
    Step* s = ss ? ss->step : nullptr;
    text += "Step " + std::string(id) + ": state " + stepaccess::stepStateName(s) + ", " +
            std::to_string(stepaccess::machineCount(s)) + " machines\n";
    stepaccess::forEachMachine(s, [&](VnMachine* m, Status* st) {
      text += "    " + std::string(m->name.c_str()) + " " +
              (st ? Status::stateName(stepaccess::statusState(st)) : "no status") + "\n";
    });
  }
  unlockScheddTree(fn);
  int fd = openDump(file);
  if (fd < 0) return;
  writeAll(fd, text);
  ::close(fd);
}

void VxDaemon::print_Reservation(const char* file) {
  if (!dprintf_flag_is_set(kDumpFlag)) return;
  static const char* fn = "void VxDaemon::print_Reservation(char*)";
  shareScheddReservationTree(fn);
  if (globalScheddReservationTree.empty()) {
    unlockScheddReservationTree(fn);
    return;
  }
  std::string text;
  for (auto& [id, r] : globalScheddReservationTree) {
    string one;
    r->to_string(one);
    text += std::string(one.c_str()) + "\n\n";
  }
  unlockScheddReservationTree(fn);
  int fd = openDump(file);
  if (fd < 0) return;
  writeAll(fd, text);
  ::close(fd);
}

}  // namespace schedd
