// ScheddStatusInboundTransaction: the readers and checks the node daemons'
// status and usage reports share.
#include "schedd/dispatch/ScheddStatusInboundTransaction.h"

#include <ctime>
#include <vector>

#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/model/Step.h"
#include "lib/config/MasterConfigData.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AnswerWindow.h"
#include "schedd/core/JobRecord.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/TimeText.h"

namespace schedd {

namespace {
// Reads the parts of a node daemon's status or usage report off the stream, checks that the peer
// may send one, and applies the values to stored statuses and totals. The route methods share the
// stream's position, so they are called in wire order, routeStepId first because it turns the
// stream to decoding; each leaves its outcome in TransAction::status and returns 0 on failure.
// Accepted reports of a window collect through heldAnswer in a list of the thread, and
// finishReports waits for their stores before it answers them. Other answers go through answer,
// which empties that list first.
constexpr int kMaxStepId = 1024;
constexpr unsigned long long kRollup = D_PROCUSAGE | D_USAGE;

// The cluster's daemon user (VarnUserid of the master configuration file).
std::string daemonUser() {
  // Filled once, at the first call, so a later change of the file is not seen while the process
  // runs. Without a configuration file the name stays empty, which isNodeDaemon takes as no such
  // user.
  static const std::string user = [] {
    const char* file = get_varn_cfg();
    return file ? get_config_value(file, "VarnUserid") : std::string();
  }();
  return user;
}
// The answers of the window of reports on this thread's connection.
struct HeldReport {
  VnStream* stream;
  int ack;
  std::string sid;
  // A bare pointer, unlike the copied strings beside it, so it must point to text that outlives
  // the transaction, such as a literal.
  const char* prefix;
  std::string from;
};

// After an acknowledgement of 99: the node daemon's number of networks.
bool readNumberOfNetworks(VnStream& stream, const char* prefix, const char* sid, const char* from) {
  stream.decode();
  int n = 0;
  // The count comes in a record of its own, so the stream first moves past the record read before
  // it.
  bool ok = stream.skiprecord() && stream.route(n);
  if (!ok) {
    dprintfx(D_ALWAYS, "QRN: %s: Error receiving num_network for step %s.\n", prefix, sid);
    return false;
  }
  dprintfx(D_PARALLEL, "QRN: %s: Step %s: received number_of_networks=%d from Startd %s\n", prefix, sid, n, from);
  // A count of 0 or less is no error: the daemon keeps its earlier number and the caller still
  // gets true.
  if (n > 0 && VxDaemon::theVxDaemon) VxDaemon::theVxDaemon->number_of_networks = n;
  return true;
}
// One list for each thread, used without a lock: heldAnswer fills it and finishReports empties it,
// so both have to run on the thread that serves the connection.
thread_local std::vector<HeldReport> t_reports;

// Ends a window: one wait covers the stores of the held reports, then the answers go out in the
// order the reports came. With 1, 99 and 1 held, it sends 1, sends 99, reads the network count,
// and only then sends the last 1. With nothing held it returns at once, so callers need no test of
// their own.
void finishReports() {
  if (t_reports.empty()) return;
  std::vector<HeldReport> held;
  // The swap empties the shared list before anything can wait or fail, so no way out of here
  // leaves an entry behind to be answered twice.
  held.swap(t_reports);
  const int rc = jobrecord::awaitHeldStores();
  if (rc < 0) {
    // Nothing of it is answered: the node daemons send it again.
    dprintfx(D_ALWAYS, "STATUS_UPDATE: The %zu status reports of a window cannot be stored; they are not "
             "acknowledged, and the connection ends.\n", held.size());
    held.front().stream->close();
    return;
  }
  dprintfx(D_DAEMON, "STATUS_UPDATE: %zu status reports answered after their stores.\n", held.size());
  for (HeldReport& h : held) {
    h.stream->encode();
    if (!h.stream->routeInt(h.ack) || !h.stream->endofrecord(1)) {
      dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", h.sid.c_str());
      // The later answers use the same stream, so after a failed send or read they are dropped and
      // not tried.
      break;
    }
    if (h.ack == 99 && !readNumberOfNetworks(*h.stream, h.prefix, h.sid.c_str(), h.from.c_str())) break;
  }
}
}  // namespace

// elem is the one pointer this destructor gives up; ss, step and status are left alone here.
ScheddStatusInboundTransaction::~ScheddStatusInboundTransaction() { Element::discard(elem); }

// Chooses between heldAnswer and answer: 1 or 99 may wait while a window is open, but a refusal of
// -1 is never held.
bool ScheddStatusInboundTransaction::answerHeld(int ack) const {
  return (ack == 1 || ack == 99) && stream && fwork::windowOpen();
}

// Stores made while this is on are the ones finishReports waits for, so it has to be on before the
// status is applied.
void ScheddStatusInboundTransaction::heldApply(bool on) { jobrecord::holdStores(on); }

// Queues the answer with copies of the step id and the sender's name, because it may be sent when
// this transaction is gone.
void ScheddStatusInboundTransaction::heldAnswer(int ack) {
  t_reports.push_back({stream, ack, std::string(sid.c_str()), msg_prefix, std::string(senderName().c_str())});
  // Nothing more here: the window ends now.
  if (!stream->peerStirred() || t_reports.size() >= static_cast<size_t>(fwork::kMaxWindow)) finishReports();
  else fwork::atWindowEnd(&finishReports);
}

bool ScheddStatusInboundTransaction::answer(int ack) {
  // The waiting answers go first, so that this one does not overtake those of earlier reports.
  finishReports();
  return send_ack(ack);
}

bool ScheddStatusInboundTransaction::isNodeDaemon(const PeerIdentity& id) {
  // The uid and user name count only once the peer is authenticated. Root passes without any
  // configuration; with no daemon user configured, the test for empty keeps a peer with an empty
  // name from matching.
  if (!id.authenticated) return false;
  if (id.uid == 0) return true;
  std::string user = daemonUser();
  return !user.empty() && id.user == user;
}

int ScheddStatusInboundTransaction::commandFilter() {
  if (isNodeDaemon(identity())) return 0;
  dprintfx(D_ALWAYS, "%s: %s from %s (user %s) refused: only node daemons report step statuses.\n",
           dprintf_command(), transaction_name(stream ? stream->routeCommand() : 0),
           senderName().c_str(), identity().user.c_str());
  return 1;
}

void ScheddStatusInboundTransaction::set_thread_control() { fwork::loseControl(); }

// Null when there is no machine or when it is of another class, so the result needs a test.
VnMachine* ScheddStatusInboundTransaction::sender() { return dynamic_cast<VnMachine*>(machine); }

string ScheddStatusInboundTransaction::senderName() {
  return machine ? machine->name : string("unknown");
}

int ScheddStatusInboundTransaction::routeStepId() {
  stream->decode();
  // The qualified name is needed: this class has a Status pointer called status, which hides the
  // base class's result flag.
  TransAction::status = stream->route(sid, kMaxStepId);
  if (!TransAction::status) {
    dprintfx(D_ALWAYS, "%s: Error(%d) receiving step id from Startd on %s.\n", msg_prefix, 0,
             senderName().c_str());
    return 0;
  }
  dprintfx(D_HIERARCHY, "%s: Received step id(%s) from Startd(%s)\n", msg_prefix, sid.c_str(),
           senderName().c_str());
  return 1;
}

// Works in both directions and does not set one, so it relies on the decode call in routeStepId.
// The time travels as an int although the member is a long, and a failed read leaves dispatch_time
// as it was.
int ScheddStatusInboundTransaction::routeDispatchTime() {
  int ok = 1;
  if (stream->decoding()) {
    int t = 0;
    ok = stream->route(t);
    if (ok) dispatch_time = t;
  } else if (stream->encoding()) {
    int t = static_cast<int>(dispatch_time);
    ok = stream->route(t);
  }
  TransAction::status = ok;
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: Error(%d) receiving dispatch_time from Startd on %s, for step %s.\n",
             msg_prefix, 0, senderName().c_str(), sid.c_str());
    return 0;
  }
  dprintfx(D_HIERARCHY, "%s: Received dispatch_time(%s) from Startd(%s) for step(%s)\n", msg_prefix,
           localTimeText(dispatch_time).c_str(), senderName().c_str(), sid.c_str());
  return 1;
}

int ScheddStatusInboundTransaction::routeStatus(Status& st) {
  // Version 219 takes the self-describing form and 220 the fast path. Both ends have to choose
  // alike, since the reader cannot tell the forms apart here.
  bool element = stream->peerVersion() < 220;
  int ok;
  if (element) {
    Element* e = &st;
    ok = routeElement(*stream, static_cast<Element* const&>(e));
  } else {
    ok = st.routeFastPath(*stream);
  }
  TransAction::status = ok;
  if (!ok) {
    dprintfx(D_ALWAYS,
             element ? "%s: Error receiving status for step(%s) from Startd(%s)\n"
                     : "%s: Error receiving status for step(%s)from Startd(%s)\n",
             msg_prefix, sid.c_str(), senderName().c_str());
    return 0;
  }
  if (string(msg_prefix) == string("STATUS_UPDATE"))
    dprintfx(D_HIERARCHY, "%s: Received status(%s) for step(%s) from Startd(%s)\n", msg_prefix,
             st.stateName(), sid.c_str(), senderName().c_str());
  else
    dprintfx(D_HIERARCHY, "%s: Received dispatch_usage for step(%s) from Startd(%s)\n", msg_prefix,
             sid.c_str(), senderName().c_str());
  return 1;
}

int ScheddStatusInboundTransaction::routeStatusList() {
  bool element = stream->peerVersion() < 220;
  // Starts at 0, so on the fast path a stream that is neither decoding nor encoding counts as a
  // failure, while routeDispatchTime would return 1.
  int ok = 0;
  if (element) {
    Element* e = &statusList;
    ok = routeElement(*stream, static_cast<Element* const&>(e));
  } else if (stream->decoding()) {
    ok = statusList.decodeFastPath(*stream);
  } else if (stream->encoding()) {
    ok = statusList.encodeFastPath(*stream);
  }
  TransAction::status = ok;
  if (!ok) {
    dprintfx(D_ALWAYS,
             element ? "%s: Error(%d) receiving step %s status from Startd on %s.\n"
                     : "%s: Error(%d) receiving status list for step %s from Startd on %s.\n",
             msg_prefix, 0, sid.c_str(), senderName().c_str());
    return 0;
  }
  dprintfx(D_HIERARCHY, "%s: Received status list for step(%s) from Startd(%s)\n", msg_prefix,
           sid.c_str(), senderName().c_str());
  return 1;
}

int ScheddStatusInboundTransaction::routeRollupUsages() {
  // Both are cleared before the flag is tested: if an earlier reader failed, nothing is read, the
  // log shows zeros and that failure is returned.
  stepUsage.zero();
  starterUsage.zero();
  if (TransAction::status) {
    TransAction::status = stepUsage.routeFastPath(*stream);
    if (!TransAction::status) {
      dprintfx(D_ALWAYS, "%s: (%s) Error(%d) receiving cumulative step usage from %s.\n", msg_prefix,
               sid.c_str(), 0, senderName().c_str());
      return 0;
    }
    dprintfx(D_HIERARCHY, "%s: Received cumulative step usage for step(%s) from Startd(%s)\n",
             msg_prefix, sid.c_str(), senderName().c_str());
    // Both usages have the same type, so only the order of the reads tells them apart: step first,
    // then starter.
    TransAction::status = starterUsage.routeFastPath(*stream);
    if (!TransAction::status) {
      dprintfx(D_ALWAYS, "%s: (%s) Error(%d) receiving cumulative starter usage from %s.\n",
               msg_prefix, sid.c_str(), 0, senderName().c_str());
      return 0;
    }
    dprintfx(D_HIERARCHY, "%s: Received cumulative starter usage for step(%s) from Startd(%s)\n",
             msg_prefix, sid.c_str(), senderName().c_str());
  }
  // Microseconds are padded to six digits: 3 seconds and 4500 microseconds print as 3.004500, not
  // as 3.4500.
  dprintfx(kRollup,
           "%s: received cpu usage for %s\n job stime = %d.%06d, utime = %d.%06d\n starter stime = "
           "%d.%06d, utime = %d.%06d\n",
           msg_prefix, sid.c_str(), static_cast<int>(stepUsage.ru_stime_sec),
           static_cast<int>(stepUsage.ru_stime_usec), static_cast<int>(stepUsage.ru_utime_sec),
           static_cast<int>(stepUsage.ru_utime_usec), static_cast<int>(starterUsage.ru_stime_sec),
           static_cast<int>(starterUsage.ru_stime_usec), static_cast<int>(starterUsage.ru_utime_sec),
           static_cast<int>(starterUsage.ru_utime_usec));
  return TransAction::status;
}

// Belongs after the last field of the report; called earlier, it would pass over fields still to
// be read.
int ScheddStatusInboundTransaction::routeSkipRecord() {
  stream->decode();
  TransAction::status = stream->skiprecord();
  if (!TransAction::status) {
    dprintfx(D_ALWAYS, "%s: Error(%d) receiving end-of-record from Startd on %s, for step %s.\n",
             msg_prefix, 0, senderName().c_str(), sid.c_str());
    return 0;
  }
  dprintfx(D_HIERARCHY, "%s: Received end-of-record for step(%s) from Startd(%s)\n", msg_prefix,
           sid.c_str(), senderName().c_str());
  return 1;
}

// Needs ss set and routeRollupUsages done, and runs once for a report, since a second call would
// add the same usage again. The totals are read back afterwards, so the log shows the sums and not
// the report's own values.
int ScheddStatusInboundTransaction::accumulateRollupUsages() {
  ss->accumulateUsages(stepUsage, starterUsage);
  {
    const Rusage used = ss->stepUsageTotal(), starter = ss->starterUsageTotal();
    dprintfx(kRollup,
             "%s: rollup usages after accumlation for %s\n job stime = %d.%06d, utime = %d.%06d\n "
             "starter stime = %d.%06d, utime = %d.%06d\n",
             msg_prefix, sid.c_str(), static_cast<int>(used.ru_stime_sec), static_cast<int>(used.ru_stime_usec),
             static_cast<int>(used.ru_utime_sec), static_cast<int>(used.ru_utime_usec),
             static_cast<int>(starter.ru_stime_sec), static_cast<int>(starter.ru_stime_usec),
             static_cast<int>(starter.ru_utime_sec), static_cast<int>(starter.ru_utime_usec));
  }
  return 1;
}

bool ScheddStatusInboundTransaction::receiveNumberOfNetworks() {
  return readNumberOfNetworks(*stream, msg_prefix, sid.c_str(), senderName().c_str());
}

void ScheddStatusInboundTransaction::applyStatus(Status* stored, Status& rec) {
  if (rec.isTerminated() || rec.state == Status::STATE_PREEMPTED) {
    dprintfx(D_DAEMON,
             "[7AQ] %s: current update power = %10.2f, gips = %10.2f, gbs = %10.2f cpi = %10.2f, Pre "
             "update power = %10.2f, gips = %10.2f, gbs = %10.2f cpi = %10.2f\n",
             "static void ScheddStatusInboundTransaction::applyStatus(Status*, Status&)", stored->power,
             stored->gips, stored->gbs, stored->cpi, stored->prev_power, stored->prev_gips,
             stored->prev_gbs, stored->prev_cpi);
    // Each prev_ field holds the sum over finished dispatches. If a machine is preempted at power
    // 30, prev_power goes from 0 to 30; when the next dispatch ends with 20, rec.power becomes 50
    // and so does prev_power. A final report must pass here once, as a second pass would add the
    // sum again. Other states skip this and carry only their own values.
    rec.power += stored->prev_power;
    stored->prev_power = rec.power;
    rec.gips += stored->prev_gips;
    stored->prev_gips = rec.gips;
    rec.gbs += stored->prev_gbs;
    stored->prev_gbs = rec.gbs;
    rec.cpi += stored->prev_cpi;
    stored->prev_cpi = rec.cpi;
  }
  // Comes last, so that the stored status takes the summed values from rec.
  stored->update(rec);
}

// All three conditions must hold: with the step in PREEMPT_PENDING and the machine stored as
// PREEMPTED, a received RUNNING is refused, but a received terminal state is not.
bool ScheddStatusInboundTransaction::fsmInvalid(int step_state, int stored, int received) {
  return step_state == Step::STATE_PREEMPT_PENDING && stored == Status::STATE_PREEMPTED &&
         (received == Status::STATE_RUNNING || received == Status::STATE_SOME_RUNNING);
}

void ScheddStatusInboundTransaction::sendMasterPort(ScheddStep* ss) {
  if (VxDaemon::theVxDaemon) VxDaemon::theVxDaemon->tryToSendMasterPort(ss);
}

}  // namespace schedd
