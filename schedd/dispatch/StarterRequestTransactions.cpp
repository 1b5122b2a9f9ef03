// StarterRequestTransactions: see StarterRequestTransactions.h.
#include "schedd/dispatch/StarterRequestTransactions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>

#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Task.h"
#include "lib/model/Step.h"
#include "lib/net/NetFile.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

// Serves four requests of a step's starter: for its job, for the owner's credential, for the
// spooled executable, and to end the step after an MPICH error. Each handler reads the step id,
// looks the step up with findStep and has fromStepMachine check the peer under the step's lock
// before it hands out or changes anything. The reference from findStep goes back through
// rel_stepRef on every way out, after the step lock is released. A peer passes only as the
// cluster's daemon user, with the name of one of the step's machines, and if senderStatusOf also
// accepts that machine.
bool fromStepMachine(InboundTransAction* t, VxStep* step) {
  if (!VnNetProcess::isClusterDaemonUser(t->identity())) return false;
  string peer = cluster::peerName(t);
  VnMachine* member = nullptr;
  // The callback cannot stop the walk, so the test of member keeps the first machine that matches.
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status*) {
    if (m && !member && cluster::nameCompare(m->name, peer) == 0) member = m;
  });
  // Another cluster's machine is one only of a scale-across step that its
  // cluster gave it.
  return member && stepaccess::senderStatusOf(step, member);
}

// Filters what goes out while do_command encodes the job: 1 lets an element through, 0 leaves it
// out. Elements that are not steps pass; of a job with steps 0, 1 and 2, a request for step 1 lets
// only that step through.
int SendJobStepInboundTransaction::enableRoute(Element* e) {
  if (!e || e->sub_type() != VN_StepType) return 1;
  Step* s = dynamic_cast<Step*>(e);
  if (!s || !(s->step_id == sid)) return 0;
  dprintfx(D_DAEMON, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", sid.c_str(),
           cluster::peerName(this).c_str());
  return 1;
}

void SendJobStepInboundTransaction::do_command() {
  static const char* fn = "virtual void SendJobStepInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  stream->decode();
  if (!stream->route(sid, 1024)) {
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n", errno);
    status = 0;
    return;
  }
  stream->skiprecord();
  dprintfx(D_TRACE, "@@@ SEND_JOB_STEP to startd stepid %s\n", sid.c_str());
  ScheddStep* ss = d->findStep(sid, fn);
  // findStep can return an entry whose step is null, so both are tested; such an entry still holds
  // a reference to give back.
  bool allowed = ss && ss->step;
  if (allowed) {
    ss->ShareLock(fn);
    allowed = fromStepMachine(this, ss->step);
    // The lock is dropped before anything is sent, so a slow starter does not hold up the step;
    // the reference is kept until the end.
    ss->UnLock(fn);
    if (!allowed)
      dprintfx(D_ALWAYS, "SEND_JOB_STEP: %s on %s is no starter of step %s; refused.\n", identity().user.c_str(),
               cluster::peerName(this).c_str(), sid.c_str());
  } else {
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", sid.c_str());
  }
  // An unknown step and a refused peer get the same answer, 0; only the log tells them apart.
  if (!allowed) {
    if (ss) ss->rel_stepRef(fn);
    if (!send_ack(0)) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", sid.c_str());
    return;
  }
  if (!send_ack(1)) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", sid.c_str());
  Job* job = ss->step->job();
  if (job) {
    // The job is read under its locks; the output the starter does not take
    // at once is kept by the stream and sent by the read of the
    // acknowledgement, which waits without the job's lock (a wait gives
    // the control lock up and takes it back: never with the job locked).
    int ok = 0;
    {
      // The steps' statuses change under their own locks (usage reports,
      // status updates): the job's read lock alone does not hold them still.
      stepaccess::JobLocks locks(job);
      stream->encode();
      stream->routeFlag(VN_XactSchedd, VN_XactStarter, SendJobStepCmd);
      Thread* th = Thread::getThread();
      // Makes this transaction the thread's current one for the encoding, so that its enableRoute
      // is the one asked. The previous one is put back right after, or the thread would keep a
      // pointer to this transaction beyond its life.
      TransAction* previous = th ? th->current_transaction(this) : nullptr;
      ok = Element::route_encode(*stream, job) && stream->endofrecord(1);
      if (th) th->current_transaction(previous);
    }
    if (!ok) {
      dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", sid.c_str());
    } else {
      stream->decode();
      int ack = 0;
      // The starter's acknowledgement is a record of its own; what follows
      // it on a kept connection is the starter's next request.
      if (!stream->route(ack) || !stream->skiprecord())
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n", sid.c_str());
    }
  }
  ss->rel_stepRef(fn);
}

void MpichTerminateStepInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  stream->decode();
  if (!stream->route(sid, 1024)) {
    dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive step id.\n");
    status = 0;
    return;
  }
  // The message is limited to 1 << 16, that is 65536, where the step id may take 1024.
  if (!stream->route(error_msg, 1u << 16)) {
    dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive Error Msg.\n");
    status = 0;
    return;
  }
  stream->skiprecord();
  dprintfx(D_FULLDEBUG | D_DAEMON, "%s: Received MPICH terminate message %s\n", sid.c_str(), error_msg.c_str());
  ScheddStep* ss = d->findStep(sid, "MpichTerm::do_command->findStep");
  if (!ss || !ss->step) {
    if (ss) ss->rel_stepRef("MpichTerm::do_command->findStep");
    dprintfx(D_ALWAYS, "MPICH_TERMINATE: Invalid step %s.\n", sid.c_str());
    return;
  }
  // Taken exclusively, unlike the shared lock of the other handlers, because the step is changed.
  // The check and the removal share one hold of the lock, so nothing can alter the step between
  // them.
  ss->Lock("MpichTerm::do_command");
  if (!fromStepMachine(this, ss->step)) {
    dprintfx(D_ALWAYS, "MPICH_TERMINATE: %s on %s is no starter of step %s; refused.\n", identity().user.c_str(),
             cluster::peerName(this).c_str(), sid.c_str());
  } else {
    // The message is added before the removal starts, so it is already among the step's messages
    // when removeStep works on them.
    ss->step->appendMessages(error_msg);
    d->removeStep(ss, nullptr);
  }
  ss->UnLock("MpichTerm::do_command");
  ss->rel_stepRef("virtual void MpichTerminateStepInboundTransaction::do_command()");
}

// ---- the owner's credential (81) ----

void SendCredentialsInboundTransaction::do_command() {
  static const char* fn = "virtual void SendCredentialsInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  string peer = cluster::peerName(this);
  stream->decode();
  if (!stream->route(sid, 1024)) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n", peer.c_str(), errno);
    status = 0;
    return;
  }
  stream->skiprecord();
  dprintfx(D_TRACE, "@@@ SendCredentials stepid %s\n", sid.c_str());
  ScheddStep* ss = d->findStep(sid, fn);
  if (!ss || !ss->step) {
    if (ss) ss->rel_stepRef(fn);
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", sid.c_str(), peer.c_str());
    status = 0;
    return;
  }
  // Held in shared mode until the credential is sent, because job and cred are pointers borrowed
  // from the step; only the proxy start interrupts it.
  ss->ShareLock(fn);
  bool allowed = fromStepMachine(this, ss->step);
  Job* job = ss->step->job();
  Credential* cred = job ? job->credential() : nullptr;
  bool needs_proxy = cred && (cred->flags & Credential::CRED_PROXY_NEEDED);
  // A credential that needs the job's credential proxy is handed out only
  // once the proxy runs (its start takes the step lock itself).
  if (allowed && needs_proxy) {
    // startProxy locks the step itself, so calling it with the shared lock still held could block
    // this thread on its own lock.
    ss->UnLock(fn);
    int started = ss->startProxy();
    ss->ShareLock(fn);
    // The step was unlocked for a while, so the pointers read before may be stale and are fetched
    // again.
    job = ss->step->job();
    cred = job ? job->credential() : nullptr;
    // This way out has to release both the lock and the reference itself, since it does not reach
    // the end of the method.
    if (started < 0) {
      dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", peer.c_str(),
               sid.c_str());
      ss->UnLock(fn);
      ss->rel_stepRef(fn);
      status = 0;
      return;
    }
  }
  // The refusal is tested before the missing credential, so a peer that is no starter is logged as
  // refused whether or not the job has one.
  if (!allowed) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: %s on %s is no starter of step %s; refused.\n", identity().user.c_str(),
             peer.c_str(), sid.c_str());
    status = 0;
  } else if (!cred) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", peer.c_str(),
             sid.c_str());
    status = 0;
  } else {
    stream->routeFlag(VN_XactSchedd, VN_XactStarter, SendCredentialsCmd);
    stream->encode();
    Element* e = cred;
    // The routing word and the credential form one record, which endofrecord closes; status is 1
    // only if both the encoding and the close succeed.
    status = Element::route_encode(*stream, e) && stream->endofrecord(1);
    if (!status)
      dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", peer.c_str(),
               sid.c_str());
  }
  ss->UnLock(fn);
  ss->rel_stepRef(fn);
}

// ---- the spooled executable (59) ----

namespace {

// The spool index of the step's executable: that of its master task, else
// of its first task that names one.
int executableIndex(VxStep* step) {
  int first = -1;
  for (int n = 0; n < step->nodes.size(); ++n) {
    Node* node = step->nodes[n];
    for (int t = 0; node && t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (!task || !task->task_vars) continue;
      if (task->_task_type == Task::MASTER) return task->task_vars->executable_index;
      if (first < 0) first = task->task_vars->executable_index;
    }
  }
  return first < 0 ? 0 : first;
}

}  // namespace

void SendExecutableInboundTransaction::set_thread_control() { fwork::loseControl(); }

void SendExecutableInboundTransaction::do_command() {
  static const char* fn = "virtual void SendExecutableInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  stream->decode();
  if (!stream->route(sid, 1024)) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
    status = 0;
    return;
  }
  ScheddStep* ss = d->findStep(sid, fn);
  if (!ss || !ss->step) {
    if (ss) ss->rel_stepRef(fn);
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", sid.c_str());
    status = 0;
    return;
  }
  dprintfx(D_TRACE, "@@@  SEND_EXECUTABLE to starter stepid %s\n", sid.c_str());
  ss->ShareLock(fn);
  VxStep* step = ss->step;
  bool allowed = fromStepMachine(this, step);
  Job* job = step->job();
  // The spool number and the index are copied under the step lock, so the path can be built after
  // it is released. The -1 never reaches the path, since a step without a job is turned away
  // below.
  int number = job ? job->spool_number : -1;
  int index = executableIndex(step);
  ss->UnLock(fn);
  if (!allowed || !job) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: %s on %s is no starter of step %s; refused.\n", identity().user.c_str(),
             cluster::peerName(this).c_str(), sid.c_str());
    ss->rel_stepRef(fn);
    status = 0;
    return;
  }
  char path[4096];
  // Job number 42 with index 0 gives job000042.ickpt.0 in the spool directory. The padding is a
  // minimum: 1234567 keeps its seven digits. snprintf cuts a longer path at the buffer's end.
  snprintf(path, sizeof path, "%s/job%06d.ickpt.%d", d->spool_dir.c_str(), number, index);
  int fd = -1;
  {
    // The executable is opened under its lock, so that it is not removed
    // before; the open descriptor keeps the file whole while it is sent,
    // with no lock held while the starter takes it.
    dprintfx(D_LOCKS, "%s: Attempting to lock %s for read\n", fn, "executable lock in SendExecutable");
    // Shared, so several starters can open the file at the same time while an exclusive holder is
    // kept out. The lock ends with this block, before the first byte is sent.
    std::shared_lock<std::shared_mutex> exe(step->executable_lock);
    struct stat st;
    if (::stat(path, &st) != 0)
      dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", sid.c_str());
    else
      fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  int code = fd >= 0 ? 1 : 0;
  // The request record is finished before the stream turns to encoding for the answer.
  stream->skiprecord();
  stream->encode();
  // The code goes out as a record of its own, so the starter knows whether a file follows before
  // it reads on.
  status = stream->route(code) && stream->endofrecord(1);
  if (status)
    dprintfx(D_DAEMON, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", sid.c_str());
  else
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", sid.c_str());
  // A missing executable does not clear status: if the 0 was sent, the request counts as answered.
  if (code == 0) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n", sid.c_str(), path, "");
  } else if (status) {
    NetFile file(path, fd, *stream);
    // The file needs its own end of record after the data; a failure of either step clears status,
    // although the starter has already been told 1.
    if (file.send() < 0 || !stream->endofrecord(1)) {
      dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n", sid.c_str(), path, errno);
      status = 0;
    } else {
      dprintfx(D_DAEMON, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n", sid.c_str(),
               static_cast<unsigned long long>(file.bytesMoved()));
    }
  }
  // The descriptor belongs to this method. No return lies between the open and this line, so it is
  // closed whether the sending worked or not, and only after the NetFile that used it is gone.
  if (fd >= 0) ::close(fd);
  ss->rel_stepRef(fn);
}

}  // namespace schedd
