// Negotiator: see Negotiator.h.
#include "platform/negotiator/Negotiator.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <shared_mutex>
#include <memory>

#include "lib/config/VnConfig.h"
#include "lib/model/VnClass.h"
#include "lib/model/VnMachine.h"
#include "platform/negotiator/MachineFit.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/CommandTable.h"
#include "platform/negotiator/ClusterFailure.h"
#include "platform/negotiator/JobStartOutboundTransaction.h"
#include "platform/negotiator/MigrationPlacement.h"
#include "platform/negotiator/MoveRequest.h"
#include "platform/negotiator/NegotiatorInbound.h"
#include "platform/negotiator/RemoteQueries.h"
#include "platform/negotiator/ReservationBook.h"
#include "platform/negotiator/ScaleAcross.h"
#include "lib/net/SecurityMethod.h"
#include "platform/negotiator/SendAllJobsOutboundTransaction.h"
#include "platform/negotiator/StepLimit.h"
#include "platform/negotiator/UserJobControl.h"
#include "platform/negotiator/UserJobModify.h"
#include "lib/log/VnError.h"
#include "lib/log/dprintfx.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/process/ProtocolReset.h"

Negotiator::Negotiator() : VnNetProcess(1) {}
Negotiator::~Negotiator() = default;

// Reads the options as pairs of flag and value. The loop ends one short of the last argument, so a
// flag without a value is ignored, and arguments it does not know are passed over. A negative -F
// becomes 0, which is fair share off.
int Negotiator::initialize(int argc, char** argv) {
  int rc = VnNetProcess::initialize(argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "-p") port_ = std::atoi(argv[++i]);
    else if (a == "-a") address_ = argv[++i];
    else if (a == "-L") log_ = argv[++i];
    else if (a == "-D") debug_ = argv[++i];
    else if (a == "-F") fair_share_interval_ = std::max(0, std::atoi(argv[++i]));
  }
#define VN_COMMAND(command, name, cls, rule, lock) VN_COMMAND_ROW(command, name, cls, rule, lock)
  // Each VN_COMMAND line of the .def file expands to one row here, so a new command is added there
  // and not in this function.
  static const CommandRow rows[] = {
#include "platform/negotiator/NegotiatorCommands.def"
  };
#undef VN_COMMAND
  command_table->fill(rows);
  return rc;
}

VnConfig* Negotiator::allocateConfig() { return new VnConfig(); }

// Does nothing once the threads run or a shutdown has begun. Options win over the configuration
// because only values still unset are filled in: with -p 5000 port_ stays 5000, without it the
// initial -1 is replaced by the configured port. The daemons' port has no option and is always
// taken from the cluster.
int Negotiator::init_params() {
  if (started_ || shuttingDown()) return 0;
  if (!theConfig) theConfig = allocateConfig();
  // A null result means the configuration was read; otherwise the error is thrown as a copy, and
  // config() explains it and exits.
  if (std::unique_ptr<VnError> err = theConfig->read()) throw VnError(*err);
  VnCluster* c = VnConfig::this_cluster;
  if (c) {
    if (port_ < 0) port_ = c->negotiator_stream_port;
    schedd_port_ = c->schedd_stream_port;
    if (log_.empty()) log_ = c->negotiator_log.c_str();
    if (debug_.empty()) debug_ = c->negotiator_debug.c_str();
  }
  return 0;
}

int Negotiator::config() {
  try {
    init_params();
  } catch (VnError& e) {
    e.explain();
    ::exit(1);
  }
  // Comes after init_params, which settles the values that form_logfilename and get_debugflags
  // hand out.
  init_printer(0);
  dprintfx(D_ALWAYS, "NEGOTIATOR: Starting: first-come first-served matcher on port %d.\n", port_);
  if (fair_share_interval_ > 0)
    dprintfx(D_ALWAYS, "NEGOTIATOR: Fair share on: FAIR_SHARE_INTERVAL = %d; the data is logged, not used.\n",
             fair_share_interval_);
  learnConfiguredMachines();
  // A port of 0 makes startThreads leave out the TLS listener, so a failed setup costs only that
  // listener and the daemon still starts.
  if (!scaleacross::setUpTls(*this, tls_port_)) tls_port_ = 0;
  return VnNetProcess::config();
}

// Runs before the listeners start, so the matcher knows the configured machines before the first
// report can arrive.
void Negotiator::learnConfiguredMachines() {
  if (!theConfig) return;
  // Each machine runs the starters and class slots of its stanza until its
  // report says otherwise.
  for (VnMachine* m : theConfig->machines) {
    if (!m || !m->startd_runs_here) continue;
    MachineSaid said;
    {
      // The lock covers only the copying of the values; it is free again before the matcher, which
      // has a lock of its own, is called.
      std::shared_lock<std::shared_mutex> hold(m->object_lock);
      said = machinefit::saidOf(*m);
    }
    // Without a run policy the configured maximum counts, and a negative one is taken as 0.
    if (!m->runpolicy) said.starters = std::max(0, m->cfg_max_starters);
    // The 1 marks the machine usable, with the meaning machineUsable gives it in
    // NegotiatorInbound.cpp, until a report says otherwise.
    matcher.machineValues(m->name.c_str(), said, 1);
  }
  // Null and nameless classes and the "default" stanza get no entry; of two classes with one name,
  // the later sets the limit.
  std::map<std::string, int> limits;
  for (VnClass* c : theConfig->classes)
    if (c && !c->_name.empty() && std::string(c->_name.c_str()) != "default") limits[c->_name.c_str()] = c->max_jobs;
  matcher.classLimits(limits);
}

int Negotiator::startThreads() {
  // From here on init_params returns at once, so a later call cannot change the ports and names in
  // use.
  started_ = true;
  // Port 0 is the usual way to let the system choose a free port; it is used when neither an
  // option nor the configuration gave one.
  tcp_.port = port_ < 0 ? 0 : port_;
  tcp_.address = address_;
  tcp_.service = "negotiator";
  startStreamConnectionThread(tcp_);
  if (tls_port_ > 0 && !started_tls_) {
    // Keeps a second call from starting the TLS listener twice.
    started_tls_ = true;
    tls_.port = tls_port_;
    tls_.address = address_;
    tls_.service = "negotiator-tls";
    tls_.security_method = SEC_SSL;
    startStreamConnectionThread(tls_);
  }
  // The interval is in milliseconds, which gives one check a second.
  wait_over_.update_interval(1000);
  synchronizeListeners(30000);
  dprintfx(D_ALWAYS, "NEGOTIATOR: Listening on port %d; %d machines known.\n", tcp_.port,
           matcher.machineCount());
  return 0;
}

void Negotiator::endServing() {
  wait_over_.stop();
  VnNetProcess::endServing();
}

void WaitOverTimer::IntervalAction() {
  negotiator_->check_orphan();
  scaleacross::dueAgain();
  // Matching runs only when a wait has ended, so most ticks need not go through the steps.
  if (negotiator_->matcher.waitOver()) negotiator_->dispatch();
}

void Negotiator::form_logfilename(string& name) { name = log_.c_str(); }
const char* Negotiator::get_debugflags() { return debug_.c_str(); }

// Turns each match into a start order. Scale-across is asked first, and a start it takes gets no
// ordinary order; the others are queued to the daemon that holds the step.
void Negotiator::dispatch() {
  for (Matcher::Start& s : matcher.match()) {
    if (scaleacross::takeStart(matcher, s, schedd_port_)) continue;
    auto* t = new JobStartOutboundTransaction(matcher, s.step_id, s.step, s.machines);
    if (!MachineQueueTable::queueTransaction(s.schedd_host, "schedd", schedd_port_, t, SockStream, 0)) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot queue the start order for step %s to %s.\n", s.step_id.c_str(),
               s.schedd_host.c_str());
      // The matcher has already given this start out, so it must hear that no order will follow.
      matcher.startFailed(s.step_id, 0);
      t->get_ref("Negotiator::dispatch");
      t->rel_ref("Negotiator::dispatch");  // never queued: gone
    }
  }
}

// Looks and notes in one step under the lock: insert() reports true only for a new host, so of two
// reports arriving together from one daemon just one gets true and its jobs are fetched once.
bool Negotiator::firstReportFrom(const std::string& host) {
  std::lock_guard<std::mutex> hold(heard_lock_);
  return heard_.insert(host).second;
}

// Returns a copy made under the lock, so callers can walk it while new reports come in. The hosts
// are in sorted order, as the set keeps them.
std::vector<std::string> Negotiator::reportedSchedds() {
  std::lock_guard<std::mutex> hold(heard_lock_);
  return std::vector<std::string>(heard_.begin(), heard_.end());
}

// A request that cannot be queued is logged and dropped; nothing here tries it again.
void Negotiator::fetchJobs(const std::string& host) {
  auto* t = new SendAllJobsOutboundTransaction(host);
  if (!MachineQueueTable::queueTransaction(host, "schedd", schedd_port_, t, SockStream, 0)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot ask %s for its jobs.\n", host.c_str());
    t->get_ref("Negotiator::fetchJobs");
    t->rel_ref("Negotiator::fetchJobs");  // never queued: gone
  }
}

bool Negotiator::queueToSchedd(const std::string& host, OutboundTransAction* t) {
  return MachineQueueTable::queueTransaction(host, "schedd", schedd_port_, t, SockStream, 0) != 0;
}
