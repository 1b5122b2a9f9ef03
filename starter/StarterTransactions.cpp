// StarterTransactions: see StarterTransactions.h.
#include "starter/StarterTransactions.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/model/Credential.h"
#include "lib/model/Elements.h"
#include "lib/model/Job.h"
#include "lib/model/MachinesByName.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnLimit.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/process/VnNetProcess.h"
#include "starter/DispatchTurn.h"
#include "starter/JobMgr.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"

namespace starter {

namespace {
constexpr unsigned kJobStepWord = 0x45000080u;  // node daemon to starter, 128
constexpr unsigned kSendJobWord = 0x45000058u;  // node daemon to starter, 88
constexpr unsigned kSendJobBackWord = 0x54000058u;  // starter to node daemon, 88

// A decoded job with one reference, or null.  The step of several
// clusters names machines of the others, which this cluster has no stanza
// for: they are kept by name, for that step only.
Job* decodeJob(VnStream& s, const char* label) {
  Element* e = nullptr;
  // Has to stand before the decode, because refuses() and first() are asked afterwards about the
  // machine names met in it.
  machinesbyname::Scope by_name;
  if (!routeElement(s, e) || !e) return nullptr;
  Job* j = dynamic_cast<Job*>(e);
  if (j && by_name.refuses(*j)) {
    dprintfx(D_ALWAYS, "%s: cannot decode the job: it names the machine %s, which is not a machine of this cluster.\n",
             label, escapeForLog(by_name.first()).c_str());
    // Sends a refused job down the same path as an element that is no Job: it is discarded and the
    // caller gets null.
    j = nullptr;
  }
  if (!j) {
    Element::discard(e);
    return nullptr;
  }
  // The caller owns this reference and must release it or hand it on, as JobStepInboundTransaction
  // does through assignJob.
  j->get_ref(label);
  return j;
}
}  // namespace

// ---------------------------------------------------------------- outbound

StarterOutboundTransaction::StarterOutboundTransaction(int command, int retries)
    : OutboundTransAction(command, SockStream) {
  origin = VN_XactStarter;
  destination = VN_XactStartd;
  retry_count = 0;
  retry_max = retries;
}

// Counts the failure and decides whether to go on. With retry_max 3, failures one to three return
// RETRY and the fourth gives up, leaving the reason in cmd_status: RC_RETRY on a Unix route,
// RC_FAIL on another.
int StarterOutboundTransaction::reInit(int) {
  Starter* st = Starter::theStarter;
  ++retry_count;
  dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", Starter::step_id.c_str(),
           transaction_name(command), retry_count);
  if (retry_count <= retry_max) return RETRY;
  std::string route = st ? st->routeName() : "";
  dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s.\n", Starter::step_id.c_str(),
           transaction_name(command), route.c_str());
  if (st && st->routeIsUnix()) {
    // Gives the object its full budget again, should it be used for a later attempt.
    retry_count = 0;
    st->cmd_status = Starter::RC_RETRY;
  } else if (st) {
    st->cmd_status = Starter::RC_FAIL;
  }
  return DEQUEUE;
}

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(const std::string& id)
    : StarterOutboundTransaction(SendJobStepCmd, 3), step_id(id) {}

SendJobStepOutboundTransaction::~SendJobStepOutboundTransaction() {
  // The reference came from decodeJob; job is null when no step was ever received.
  if (job) job->rel_ref("SendJobStepOutboundTransaction::~SendJobStepOutboundTransaction");
}

// Sends the step id, reads the ack, reads the level and the job, and acks the job in turn. Both
// sides must keep this order, since encode() and decode() only turn the direction of one stream.
void SendJobStepOutboundTransaction::do_command() {
  static const char* fn = "virtual void SendJobStepOutboundTransaction::do_command()";
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", sid, step_id.c_str());
  stream->encode();
  // route serves both directions and takes a variable, so the id is copied into a local instead of
  // being passed as a constant.
  string id(step_id.c_str());
  status = stream->route(id) && stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "%s GetStep failed, could not send job step id, errno=%d.\n", sid, errno);
    return;
  }
  stream->decode();
  int ack = 0;
  status = stream->route(ack) && stream->skiprecord();
  if (!status) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", sid, errno);
    return;
  }
  // A zero ack is the node daemon's refusal and no stream error: status keeps its success value
  // and cmd_status carries the failure.
  if (ack == 0) {
    dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", sid);
    if (Starter::theStarter) Starter::theStarter->cmd_status = Starter::RC_FAIL;
    return;
  }
  stream->routeFlag(kSendJobWord);
  int level = -1;
  status = stream->route(level);
  // A level that could not be read leaves the job untried, so the null test below covers both
  // failures.
  Job* j = status ? decodeJob(*stream, fn) : nullptr;
  if (!j) {
    status = 0;
    dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", sid);
    return;
  }
  stream->skiprecord();
  // When the command runs again on this object, the job of the earlier run is released before the
  // new one takes its place.
  if (job) job->rel_ref(fn);
  job = j;
  if (job->steps.size() > 0)
    if (auto* s = dynamic_cast<StarterStep*>(job->steps[0])) {
      s->hierarchical_level = level;
      // A count of zero leaves the starter's own value as it was, unlike in
      // JobStepInboundTransaction, which takes over whatever the step says.
      if (s->number_of_networks > 0 && Starter::theStarter) {
        Starter::theStarter->number_of_networks = s->number_of_networks;
        dprintfx(D_PARALLEL, "QRN: %s: step=%x(%s) step->number_of_networks=%d assigned to Starter\n", fn, 0,
                 s->step_id.c_str(), s->number_of_networks);
      }
    }
  stream->encode();
  int one = 1;
  status = stream->route(one) && stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
}

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction()
    : StarterOutboundTransaction(AvailableStarterCmd, 3) {}

// No ack is awaited, so status says that the record was sent and not that the pid was taken.
void AvailableStarterOutboundTransaction::do_command() {
  int pid = getpid();
  dprintfx(D_ALWAYS, "Sending starter pid %d.\n", pid);
  stream->encode();
  status = stream->route(pid) && stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
}

// The notice changes no state the step depends on: it gets the budget of the
// other requests to the node daemon, so that a node daemon that is gone
// holds the step's way out (the epilogs, the final status) up for seconds,
// not for a minute.
UserTasksTerminatedOutboundTransaction::UserTasksTerminatedOutboundTransaction(const std::string& id)
    : StarterOutboundTransaction(UserTasksTerminatedTx, 3), step_id(id) {}

void UserTasksTerminatedOutboundTransaction::do_command() {
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_FULLDEBUG, "%s Sending UserTasksTerminatedTx to startd.\n", sid);
  stream->encode();
  string id(step_id.c_str());
  if (!stream->route(id) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  int ack = 0;
  // The value of the ack is not looked at; an ack that can be read is enough for success.
  status = receive_ack(ack);
  if (!status) dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", sid, errno);
}

// Builds a Status of its own, so the transaction does not depend on the life of the caller's
// object. The fields are copied one by one: one that is not named here goes out as new Status()
// set it, so a new field that is to be sent needs its line.
StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(const std::string& id, const Status& st)
    : StarterOutboundTransaction(JobStatusCmd, 3), step_id(id), status_copy(new Status()) {
  status_copy->state = st.state;
  status_copy->prev_state = st.prev_state;
  status_copy->completion_code = st.completion_code;
  status_copy->start_time = st.start_time;
  status_copy->messages = st.messages;
  status_copy->msg_level = st.msg_level;
  status_copy->step_rusage = st.step_rusage;
  status_copy->starter_rusage = st.starter_rusage;
  status_copy->machine_name = st.machine_name;
}

StarterStatusOutboundTransaction::~StarterStatusOutboundTransaction() { delete status_copy; }

// The id, the status and the end of the record go out as one message, and each step needs the one
// before. After a failure the rest is skipped and status is 0, so no ack is awaited for half a
// message.
void StarterStatusOutboundTransaction::do_command() {
  const char* sid = Starter::step_id.c_str();
  stream->encode();
  string id(step_id.c_str());
  status = stream->route(id);
  if (!status) {
    dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", sid, errno);
    return;
  }
  status = status_copy->routeFastPath(*stream);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Cannot send status object for step(%s).\n",
             "virtual void StarterStatusOutboundTransaction::do_command()", step_id.c_str());
    return;
  }
  status = stream->endofrecord(1);
  if (!status) {
    dprintfx(D_CATALOG | D_ALWAYS, 30, 55, "%1$s: 6317-425 Cannot send end of record for step %2$s.\n",
             dprintf_command(), step_id.c_str());
    return;
  }
  stream->decode();
  // ack is a member here, not a local as in the other commands, so its value can still be read
  // after the command has ended.
  status = stream->route(ack) && stream->skiprecord();
}

// Follows the rules of StarterOutboundTransaction::reInit with its own log texts; a change to the
// budget or to cmd_status belongs in both.
int StarterStatusOutboundTransaction::reInit(int) {
  Starter* st = Starter::theStarter;
  ++retry_count;
  dprintfx(D_ALWAYS, "%s Status outbound transaction failed, retry_count=%d.\n", Starter::step_id.c_str(),
           retry_count);
  if (retry_count <= retry_max) return RETRY;
  std::string route = st ? st->routeName() : "";
  dprintfx(D_ALWAYS, "%s Failed to transmit status outbound transaction to %s.\n", Starter::step_id.c_str(),
           route.c_str());
  if (st && st->routeIsUnix()) {
    retry_count = 0;
    st->cmd_status = Starter::RC_RETRY;
  } else if (st) {
    st->cmd_status = Starter::RC_FAIL;
  }
  return DEQUEUE;
}

// ---------------------------------------------------------------- inbound

void PingInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  // The answer waits for the dispatch lock, so a ping that is answered shows that the lock could
  // be had and not just that the connection works.
  DispatchTurn g(st->dispatch_lock);
  dprintfx(D_TRACE, "@@@ Ping\n");
  status = send_ack(1);
}

void JobStepInboundTransaction::do_command() {
  static const char* fn = "virtual void JobStepInboundTransaction::do_command()";
  Starter* st = Starter::theStarter;
  DispatchTurn g(st->dispatch_lock);
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_DAEMON, "%s Received JOB STEP command.\n", sid);
  stream->routeFlag(kJobStepWord);
  stream->decode();
  // Both start values stand for "not received": when the level cannot be read, j stays null and
  // the order fails below.
  int level = -1;
  Job* j = nullptr;
  if (stream->route(level)) j = decodeJob(*stream, fn);
  if (!j) {
    dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", sid);
    st->cmd_status = Starter::RC_FAIL;
    status = 0;
    return;
  }
  stream->skiprecord();
  dprintfx(D_TRACE, "@@@ JobStepCmd jobid %s\n", j->job_id.c_str());
  // The same job id may come again and is handled further down. Another id leaves the held job in
  // place, gives back the new job's reference and sends no ack.
  if (st->job && !(st->job->job_id == j->job_id)) {
    dprintfx(D_ALWAYS, "%s Received job step %s from Startd while processing another job step %s.\n", sid,
             j->job_id.c_str(), st->job->job_id.c_str());
    j->rel_ref(fn);
    return;
  }
  status = send_ack(1);
  // A failed ack is only logged; the step was received whole and is still taken over below.
  if (!status) dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
  StarterStep* s = j->steps.size() > 0 ? dynamic_cast<StarterStep*>(j->steps[0]) : nullptr;
  if (s) {
    s->hierarchical_level = level;
    // Set from the step just received before the held step is looked at, since the branch for a
    // repeated step copies the count from the starter.
    st->number_of_networks = s->number_of_networks;
    dprintfx(D_PARALLEL, "QRN: %s: step=%x(%s) step->number_of_networks=%d assigned to Starter\n", fn, 0,
             s->step_id.c_str(), s->number_of_networks);
  }
  if (!st->job) {
    st->assignJob(j);  // the starter holds the reference now
  } else {
    // The held step again: only the level and the networks change.
    if (StarterStep* held = st->step()) {
      held->hierarchical_level = level;
      held->number_of_networks = st->number_of_networks;
    }
    j->rel_ref(fn);
  }
}

// ---------------------------------------------------------------- orders


void SendJobInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  DispatchTurn g(st->dispatch_lock);
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_DAEMON, "%s Received SEND JOB command.\n", sid);
  dprintfx(D_TRACE, "@@@ SendJob stepid %s\n", sid);
  stream->decode();
  // Nothing in the request is used, but its record has to be finished before the stream turns to
  // sending.
  stream->skiprecord();
  JobMgr* m = st->job_mgr_obj;
  // With a job manager its job is the one sent, even if that is null; the starter's own job counts
  // only before there is a manager.
  Job* j = m ? m->the_job : st->job;
  stream->routeFlag(kSendJobBackWord);
  stream->encode();
  Element* e = j;
  // The null test comes first, so an absent job ends as a failed command and is never given to the
  // encoder.
  if (!j || !Element::route_encode(*stream, e)) {
    dprintfx(D_ALWAYS, "%s Could not route job, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  // The pid follows the job in the same record, which is complete only with the endofrecord below.
  int pid = int(getpid());
  if (!stream->route(pid)) {
    dprintfx(D_ALWAYS, "%s Could not route pid %d, errno=%d.\n", sid, pid, errno);
    status = 0;
    return;
  }
  status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "%s Could not send job, errno=%d.\n", sid, errno);
}

// Must be called with the dispatch lock held, as both callers do. A vacate order ignores kill_OK;
// a kill order acts on 2 (handleSigint) and 3 (handleSigquit) and does nothing for other values.
void SignalJobInboundTransaction::carryOut(int command, int kill_OK) {
  Starter* st = Starter::theStarter;
  if (!st) return;
  if (command == VacateJobCmd) {
    st->handleSigtstp();
  } else if (command == KillJobCmd) {
    if (kill_OK == 2) st->handleSigint();
    if (kill_OK == 3) st->handleSigquit();
  }
}

void SignalJobInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  // The order is read before the turn; the turn lends the control lock
  // while it waits (as every served transaction does), so no wait for the
  // node daemon holds dispatch_lock and the two locks keep their order.
  stream->decode();
  int sig = 0, command = 0, kill_OK = 0, signal_flag = 0;
  string id;
  // The fields are read in the order they were sent, and && stops at the first that fails, so no
  // later field is read from the wrong place.
  status = stream->route(sig) && stream->route(id) && stream->route(command) && stream->route(kill_OK) &&
           stream->route(signal_flag);
  if (!status) {
    dprintfx(D_ALWAYS, "Could not get command data, errno=%d.\n", errno);
    return;
  }
  stream->skiprecord();
  DispatchTurn g(st->dispatch_lock);
  JobMgr* m = st->job_mgr_obj;
  // Keeps 0, negative numbers and values from NSIG up away from signalStep; signal 0 would only
  // probe a process.
  bool known_signal = sig > 0 && sig < NSIG;
  switch (command) {
    case SignalJobCmd:
      if (m && known_signal) m->signalStep(sig);
      break;
    case VacateJobCmd:
    case KillJobCmd:
      // With the flag set, the signal goes out now and the order after the grace time. If there is
      // no manager or the signal is out of range, nothing needs the wait and the order is carried
      // out at once.
      if (signal_flag == 1 && m && known_signal) {
        m->signalStep(sig);
        // The order follows once the signal had its time; the starter goes
        // on serving meanwhile.
        // (Refused at the end of the program, which ends the job anyway.)
        NetProcess::submitTask(
            [command, kill_OK] {
              // Sleeps before taking a lock, so signals and other orders are served during the
              // grace time. The starter is looked up again afterwards, because it may be gone by
              // then.
              std::this_thread::sleep_for(std::chrono::seconds(kSignalGraceSeconds));
              if (Starter* s = Starter::theStarter) {
                // A plain lock is enough: this task runs outside the transaction and has no
                // control lock to lend, which is what DispatchTurn is for.
                std::lock_guard<DispatchLock> lg(s->dispatch_lock);
                carryOut(command, kill_OK);
              }
            },
            "signal grace");
      } else {
        carryOut(command, kill_OK);
      }
      break;
    default:
      dprintfx(D_DAEMON, "Unknown command type\n");
      break;
  }
}

void CompleteJobInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  stream->decode();
  // The record is finished before the turn is asked for, so a slow sender is waited for without
  // the dispatch lock.
  stream->skiprecord();
  DispatchTurn g(st->dispatch_lock);
  dprintfx(D_DAEMON, "%s Received COMPLETE JOB command.\n", Starter::step_id.c_str());
  dprintfx(D_TRACE, "@@@ CompleteJob %s\n", Starter::step_id.c_str());
  if (st->job_mgr_obj) st->job_mgr_obj->completeOrder();
}

void MoveSpoolJobsInboundTransaction::do_command() {
  static const char* fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
  Starter* st = Starter::theStarter;
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_TRACE, "@@@ MoveSpoolJobsCmd stepid %s\n", sid);
  stream->decode();
  string host;
  // The host name is limited to 1024; a failure ends the command before the job is touched, and no
  // ack is sent.
  if (!stream->route(host, 1024)) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not receive the schedd host.\n", sid);
    status = 0;
    return;
  }
  stream->skiprecord();
  // Only the log gets the escaped text; the job and the status manager get the name as it was
  // received.
  const std::string shown = escapeForLog(host.c_str());
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) Step %s receiving request for move spool schedd host %s update.\n", sid,
           shown.c_str());
  {
    // The inner block ends the turn before the ack is sent, so the wait for the peer does not hold
    // the dispatch lock.
    DispatchTurn g(st->dispatch_lock);
    JobMgr* m = st->job_mgr_obj;
    if (!m || !m->the_job) {
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain job object for step %s.\n", sid, sid);
    } else {
      m->the_job->schedd_host = host;
    }
    // Checked apart from the job above, so either half is updated even when the other is missing.
    // The ack is 1 in each case: it says that the host name was read, not that both places took
    // it.
    if (!m || !m->status_mgr) {
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain status manager for step %s.\n", sid, sid);
    } else {
      m->status_mgr->saveScheddHost(host.c_str());
    }
  }
  if (!send_ack(1)) {
    dprintfx(D_ALWAYS, "%s: %s could not send acknowledgement.\n", fn, sid);
    status = 0;
  }
}

void RejectJobInboundTransaction::do_command() {
  static const char* fn = "virtual void RejectJobInboundTransaction::do_command()";
  Starter* st = Starter::theStarter;
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_DAEMON, "%s Receiving RejectJobCmd from Startd.\n", sid);
  stream->decode();
  // A text that does not come whole still rejects the step, with what came.
  if (!stream->routeText(error_msg, 1u << 16))
    dprintfx(D_ALWAYS, "%s Could not receive error_msg from Startd, errno=%d.\n", sid, errno);
  stream->skiprecord();
  // The ack goes out before the turn is taken, so the sender need not wait for the dispatch lock.
  // Without a sent ack the step is not rejected here.
  if (!send_ack(1)) {
    dprintfx(D_ALWAYS, "%s: %s could not send acknowledgement.\n", fn, sid);
    status = 0;
    return;
  }
  DispatchTurn g(st->dispatch_lock);
  // The text came over the stream, so it is escaped and bounded before it becomes the reason of
  // the rejection.
  if (st->job_mgr_obj)
    st->job_mgr_obj->rejectjobStep(escapeForLog(error_msg, 4096), Status::STATE_REJECTED);
  else
    dprintfx(D_ALWAYS, "%s Reject order with no step to reject.\n", sid);
}

void PreemptInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  DispatchTurn g(st->dispatch_lock);
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_DAEMON, "%s Received PREEMPT JOB command.\n", sid);
  dprintfx(D_TRACE, "@@@ JobPreempt stepid %s\n", sid);
  stream->decode();
  int adapter_preemptable = 0;
  status = stream->route(adapter_preemptable);
  if (!status) {
    dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from Schedd.\n", sid);
    return;
  }
  stream->skiprecord();
  // Before the step has arrived there is nothing to mark.
  JobMgr* m = st->job_mgr_obj;
  if (!m || !m->status_mgr) return;
  // Any nonzero value is stored as 1, so 7 becomes 1. The mark is set before stepPreempt, so it is
  // already in place when the status manager acts.
  if (m->the_step) m->the_step->adapter_preemptable = adapter_preemptable != 0 ? 1 : 0;
  m->status_mgr->stepPreempt();
}

void UnpreemptInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  DispatchTurn g(st->dispatch_lock);
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_DAEMON, "%s Received UNPREEMPT JOB command.\n", sid);
  dprintfx(D_TRACE, "@@@ JobResume stepid %s\n", sid);
  stream->decode();
  stream->skiprecord();
  JobMgr* m = st->job_mgr_obj;
  // adapter_preemptable keeps the value the preempt order gave it; only the status manager is
  // told.
  if (m && m->status_mgr) m->status_mgr->stepUnpreempt();
}

void InitiateExecInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  stream->decode();
  stream->skiprecord();
  DispatchTurn g(st->dispatch_lock);
  dprintfx(D_DAEMON, "%s Received INITIATE EXECUTABLE command.\n", Starter::step_id.c_str());
  dprintfx(D_TRACE, "@@@ InitiateExecutable stepid %s\n", Starter::step_id.c_str());
  // An order that comes before there is a job manager is dropped and not kept for later.
  if (st->job_mgr_obj) st->job_mgr_obj->initiateExecOrder();
}

void JobLimitInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  DispatchTurn g(st->dispatch_lock);
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_ALWAYS, "%s Received JOB LIMIT command.\n", sid);
  dprintfx(D_TRACE, "@@@ JobLimit stepid %s\n", sid);
  stream->decode();
  // The order carries two separate things: this type, which tells the job manager what to do, and
  // a limit whose own kind selects the field to update. Neither is derived from the other.
  int type = -1;
  if (!stream->route(type)) {
    dprintfx(D_ALWAYS, "%s Could not receive limit type, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  // The kind given here is only a starting value; the switch below goes by what the object holds
  // after the decode.
  VnLimit received(VnLimit::LIMIT_WALL_CLOCK);
  Element* e = &received;
  if (!Element::route_decode(*stream, e)) {
    dprintfx(D_ALWAYS, "%s Could not receive limit, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  stream->skiprecord();
  VnLimit* got = &received;
  JobMgr* m = st->job_mgr_obj;
  Step* step = m ? m->the_step : nullptr;
  // Without a step or its variables no limit is stored, but the type can still be queued as long
  // as there is a job manager.
  if (step && step->step_vars) {
    VnLimit* into = nullptr;
    switch (got->kind) {
      case VnLimit::LIMIT_WALL_CLOCK: into = &step->step_vars->wall_clock_limit; break;
      case VnLimit::LIMIT_CKPT_TIME: into = &step->step_vars->ckpt_time_limit_w(); break;
      case VnLimit::LIMIT_TASK_CPU: into = &step->step_vars->task_cpu_limit_w(); break;
      default: break;
    }
    // A kind outside the three cases leaves into null, so no limit of the step changes.
    if (into) {
      into->kind = got->kind;
      into->hard_limit = got->hard_limit;
      into->soft_limit = got->soft_limit;
    }
  }
  // Types 0 to 5 are queued. The test stands after the update, so a type out of range stops the
  // follow-up work but not the new limit values.
  if (!m || type < 0 || type > 5) return;
  // The job manager acts as on a signal from the node daemon: outside this
  // transaction (and the control lock it holds), under the dispatch lock
  // alone, so that the step's end and its final report go on as they do
  // for a removal.
  queueLimitWork(type);
}

namespace {

// The limit orders' work, one at a time in the order the orders came: a
// hard limit raised together with its soft one ends the step as removed
// before the soft one's signal can end its task.
std::mutex limit_work_lock;
// Guarded, like the flag below, by limit_work_lock; oldest order first.
std::deque<int> limit_work;
// True from the moment a worker is submitted until it finds the queue empty. It keeps the workers
// to one, and that is what keeps the orders in sequence.
bool limit_worker = false;

void runLimitWork() {
  for (;;) {
    int type;
    {
      std::lock_guard<std::mutex> g(limit_work_lock);
      if (limit_work.empty()) {
        // Cleared under the same hold of the lock that found the queue empty. If the lock were let
        // go in between, an order could arrive, see a worker still marked as running, and stay in
        // the queue with nobody to take it.
        limit_worker = false;
        return;
      }
      type = limit_work.front();
      // The order is taken out and the queue lock released before the dispatch lock is awaited, so
      // queueLimitWork can add orders while this one waits or runs.
      limit_work.pop_front();
    }
    Starter* s = Starter::theStarter;
    if (!s) continue;
    std::lock_guard<DispatchLock> lg(s->dispatch_lock);
    JobMgr* jm = s->job_mgr_obj;
    // Drops this order but stays in the loop: leaving here would keep limit_worker true, and later
    // orders would find no worker.
    if (!jm) continue;
    // Even types are hard limits and odd ones soft: 0, 2 and 4 go to hardLimitExceeded, 1, 3 and 5
    // to softLimitExceeded.
    if (type % 2 == 0)
      jm->hardLimitExceeded(type);
    else
      jm->softLimitExceeded(type);
  }
}

}  // namespace

// Holds the queue lock throughout. A worker submitted here must wait for it before its first look
// at the queue, so it finds the order there and cannot clear limit_worker before this method has
// set it.
void JobLimitInboundTransaction::queueLimitWork(int type) {
  std::lock_guard<std::mutex> g(limit_work_lock);
  limit_work.push_back(type);
  if (limit_worker) return;
  if (NetProcess::submitTask(&runLimitWork, "limit work")) {
    limit_worker = true;
  } else {
    // No worker will come, so the order is taken back and lost but for the log line. The lock was
    // held since the push, so the last entry is still this one.
    limit_work.pop_back();
    dprintfx(D_ALWAYS, "%s Could not start the work of a limit order.\n", Starter::step_id.c_str());
  }
}

int TaskPidsInboundTransaction::commandFilter() {
  // A result of 0 lets the command run and 1 refuses it, so the pids are not read from a sender
  // that fails this test.
  if (Starter::ownerOrDaemon(identity())) return 0;
  dprintfx(D_ALWAYS, "%s Task pid update refused: the sender (uid %d) runs no process of this step.\n",
           Starter::step_id.c_str(), int(identity().uid));
  return 1;
}

void TaskPidsInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_TRACE, "@@@ TaskInstancePidsUpdate %s\n", sid);
  stream->decode();
  int count = -1;
  if (!stream->routeInt(count)) {
    dprintfx(D_ALWAYS, "%s Cannot receive the count of task pids.\n", sid);
    status = 0;
    return;
  }
  std::vector<int> pids;
  // A count out of range does not end the command: no pid is read, the record is skipped and the
  // sender gets 0 as the answer. The upper bound also limits how far the sender can make the
  // vector grow.
  bool readable = count >= 0 && count <= kMaxPids;
  for (int i = 0; readable && i < count; ++i) {
    int pid = 0;
    if (!stream->routeInt(pid)) {
      dprintfx(D_ALWAYS, "%s Cannot receive task pid %d of %d.\n", sid, i + 1, count);
      // Unlike a bad count, a broken read gets no ack, as the stream can no longer be followed.
      status = 0;
      return;
    }
    pids.push_back(pid);
  }
  stream->skiprecord();
  bool taken = false;
  if (!readable) {
    dprintfx(D_ALWAYS, "%s The task pid update is refused: its count %d is out of range.\n", sid, count);
  } else {
    // Taken only once the whole list is in, so a slow sender does not hold up the step's other
    // work.
    DispatchTurn g(st->dispatch_lock);
    // The cast gives null both for no job manager and for one that is not parallel; either way the
    // update is refused.
    if (auto* pm = dynamic_cast<ParallelMgr*>(st->job_mgr_obj))
      taken = pm->updateTaskPids(pids, count);
    else
      dprintfx(D_ALWAYS, "%s The task pid update is refused: this step runs no parallel tasks.\n", sid);
  }
  // Tells the sender whether the pids were taken, while status tells whether the answer could be
  // sent.
  status = send_ack(taken ? 1 : 0);
}

}  // namespace starter

namespace starter {

int OwnerQuestionInbound::commandFilter() {
  if (Starter::ownerOrDaemon(identity())) return 0;
  dprintfx(D_ALWAYS, "%s Question refused: the sender (uid %d) is neither the step's owner nor a daemon.\n",
           Starter::step_id.c_str(), int(identity().uid));
  return 1;
}

void QueryJobInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_DAEMON, "%s Received QUERY JOB command.\n", sid);
  dprintfx(D_TRACE, "@@@ QueryJob %s\n", sid);
  stream->decode();
  QueryParms q;
  q.get_ref("QueryJobInboundTransaction");
  Element* qe = &q;
  // The decode has to fill q itself. Another object coming back is a failure and is discarded; q
  // lives on the stack and must not be.
  if (!Element::route_decode(*stream, qe) || qe != &q) {
    if (qe && qe != &q) Element::discard(qe);
    dprintfx(D_ALWAYS, "%s Cannot receive query parms, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  stream->skiprecord();
  stream->routeFlag(VN_XactStarter, VN_XactCommand, QueryJobsCmd);
  stream->encode();
  // The job is encoded under the dispatch lock into kept output; the
  // wait for the client comes after the lock is let go.
  KeptOutput kept(*stream);
  int sent = 0;
  {
    DispatchTurn g(st->dispatch_lock);
    JobMgr* m = st->job_mgr_obj;
    // The manager's job is preferred; the starter's own is used when there is no manager or it has
    // no job yet.
    Job* job = m && m->the_job ? m->the_job : st->job;
    if (!job) {
      dprintfx(D_ALWAYS, "%s Cannot send job to client, errno=%d.\n", sid, 0);
    } else {
      if (job->steps.size() > 0 && job->steps[0]) {
        Step* s = job->steps[0];
        // Written into the step just before it is encoded, so the client sees the count the
        // starter holds now.
        s->number_of_networks = st->number_of_networks;
        dprintfx(D_PARALLEL, "QRN: %s: step=%x(%s) step->number_of_networks=%d received from Starter\n",
                 "virtual void QueryJobInboundTransaction::do_command()", 0, s->step_id.c_str(),
                 s->number_of_networks);
      }
      Element* e = job;
      sent = routeElement(*stream, e);
      if (!sent) dprintfx(D_ALWAYS, "%s Cannot send job to client, errno=%d.\n", sid, errno);
    }
  }
  // Covers both a missing job and a failed encoding, once the turn has ended.
  if (!sent) {
    status = 0;
    return;
  }
  IntegerElement end(9);
  Element* ee = &end;
  // The closing integer and the end of the record come after the turn, so the dispatch lock is
  // free while the client takes the answer.
  if (!Element::route_encode(*stream, ee) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Cannot send ending integer indicator, errno=%d.\n", sid, errno);
    status = 0;
  }
}

// Shared by the two commands below: sends the block id and the step id in one record and waits for
// the client's ack. It leaves status to its callers and hands the block id back for the rejection
// text.
bool KqJobInfoInboundTransaction::exchange(std::string& block) {
  Starter* st = Starter::theStarter;
  const char* sid = Starter::step_id.c_str();
  stream->decode();
  stream->skiprecord();
  {
    DispatchTurn g(st->dispatch_lock);
    JobMgr* m = st->job_mgr_obj;
    Step* s = m && m->the_step ? m->the_step : nullptr;
    // Falls back on the first step of the job the starter holds when the manager has no step; with
    // no step at all the id goes out empty.
    if (!s && st->job && st->job->steps.size() > 0) s = st->job->steps[0];
    // Copied out during the turn, so the talk with the client below needs neither the step nor the
    // dispatch lock.
    block = s ? s->kq_block_id().c_str() : "";
  }
  const std::string shown = escapeForLog(block.c_str());
  dprintfx(D_ALWAYS, "%s Stratalon block id %s.\n", sid, shown.c_str());
  stream->encode();
  string b(block.c_str());
  if (!stream->route(b, 1024)) {
    dprintfx(D_ALWAYS, "%s Could not send Stratalon block id to API, errno=%d.\n", sid, errno);
    return false;
  }
  dprintfx(D_DAEMON, "%s Stratalon Job Name %s.\n", sid, sid);
  // The job name sent to the client is the starter's own step id.
  string name(Starter::step_id.c_str());
  if (!stream->route(name, 1024) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Could not send Stratalon job name to API, errno=%d.\n", sid, errno);
    return false;
  }
  stream->decode();
  int ack = 0;
  // The ack only has to arrive; its value is not checked.
  if (!stream->routeInt(ack) || !stream->skiprecord()) {
    dprintfx(D_ALWAYS, "%s Could not receive ack or skip record from API, errno=%d.\n", sid, errno);
    return false;
  }
  return true;
}

void KqJobInfoInboundTransaction::do_command() {
  dprintfx(D_DAEMON, "%s Receiving request for Stratalon job info.\n", Starter::step_id.c_str());
  std::string block;
  status = exchange(block) ? 1 : 0;
}

void KqJobErrorInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  dprintfx(D_DAEMON, "%s Receiving request for Stratalon job error.\n", Starter::step_id.c_str());
  std::string block;
  // When the client could not be answered or did not ack, the step is left as it is and not
  // rejected.
  if (!exchange(block)) {
    status = 0;
    return;
  }
  // A turn of its own, since the one in exchange() ended before the client was spoken to. The job
  // manager is therefore looked up anew and not carried over.
  DispatchTurn g(st->dispatch_lock);
  if (JobMgr* m = st->job_mgr_obj)
    m->rejectOrder("Stratalon Step " + Starter::step_id + " is rejected because block " + block + " failed to boot.");
  // Reports the exchange as done even when there was no job manager to give the rejection to.
  status = 1;
}

}  // namespace starter
