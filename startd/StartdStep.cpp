// StartdStep: rebuilding a step from its status file (see StartdStep.h).
#include "startd/StartdStep.h"

#include <cstring>

#include "lib/log/dprintfx.h"
#include "lib/model/Ref.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "startd/SendStatusOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StatusFile.h"

// One sender shared by all steps. It starts empty, and calling an empty std::function throws
// std::bad_function_call, so it has to be set or tested before use.
std::function<void(StartdStep&)> StartdStep::statusSender;

namespace {

// A usage record of the status file: a Rusage in the fast path.
void restoreUsage(StatusFile& sf, StatusFile::status_data id, Rusage& out) {
  std::string raw;
  if (sf.restore(id, raw) != StatusFile::STATUS_FILE_OK || raw.empty()) return;
  datum buf(raw.data(), static_cast<int>(raw.size()));
  VnStream in(buf, XDR_DECODE);
  // Decoding goes into a local record, so a record that breaks off half way leaves the caller's
  // usage untouched, as a missing or empty one does.
  Rusage r;
  if (r.routeFastPath(in)) out = r;
}

}  // namespace

// The id forms part of a file name, so a slash or a dot name could lead to another path, and an
// embedded NUL would cut the name short in C calls.
bool validStepId(const std::string& id) {
  if (id.empty() || id.size() > 255) return false;
  if (id == "." || id == "..") return false;
  return id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

// On false the step keeps what was read so far. StarterTable::reconstruct_step relies on this: it
// still enters the step under its id and gives it up through failedRecovery. The step is not yet
// in the table here, and no lock is taken.
bool StartdStep::reconstruct(const char* file, const char* dir) {
  std::string path = file ? file : "";
  if (path.find('/') == std::string::npos && dir) path = std::string(dir) + "/" + path;
  status_file = path;
  std::string base = path.substr(path.rfind('/') + 1);
  // Only the length of the prefix counts, not its text: "job_status.n1.5.0" gives "n1.5.0", while
  // a name of 11 characters or fewer gives an empty id, which is refused below.
  std::string id = base.size() > 11 ? base.substr(11) : "";  // after "job_status."
  step_id = id.c_str();
  if (!validStepId(id)) return false;
  StatusFile sf(path.c_str());
  int32_t v = 0;
  if (sf.restore(StatusFile::STATE, v) != StatusFile::STATUS_FILE_OK) return false;
  // A damaged file's state is no machine state: the file is not the step's.
  if (v < Status::STATE_IDLE || v > Status::STATE_MIGRATE_TERMINATING) return false;
  status_state = v;
  if (sf.restore(StatusFile::CLASS_NAME, class_name) != StatusFile::STATUS_FILE_OK) return false;
  // Once this is read, a failure further down still leaves sendStatusToSchedd a host to report to.
  if (sf.restore(StatusFile::SCHEDD_HOST, schedd_host) != StatusFile::STATUS_FILE_OK) return false;
  if (sf.restore(StatusFile::USERID, v) != StatusFile::STATUS_FILE_OK) return false;
  uid = v;
  if (sf.restore(StatusFile::STARTER_PID, v) != StatusFile::STATUS_FILE_OK) return false;
  StarterPid = v;
  int64_t dt = 0;
  if (sf.restore(StatusFile::DISPATCH_TIME, dt) != StatusFile::STATUS_FILE_OK) return false;
  dispatch_time = int(dt);
  // This value and the message are optional: when they cannot be read, the rebuild goes on.
  if (sf.restore(StatusFile::HIERARCHICAL_STATUS, v) == StatusFile::STATUS_FILE_OK) _hstate = v;
  sf.restore(StatusFile::MESSAGE, message);
  // What the status report needs besides: the step's oldest node protocol
  // version (this daemon's when the file has none), its accounting bits and
  // its cumulative usages (each a Rusage in the fast path).
  oldest_vn_version = VN_PROTOCOL_VERSION;
  if (sf.restore(StatusFile::OLDEST_VN_VERSION, v) == StatusFile::STATUS_FILE_OK) oldest_vn_version = v;
  if (sf.restore(StatusFile::ACCTING_BITS, v) == StatusFile::STATUS_FILE_OK) accting_bits = v;
  restoreUsage(sf, StatusFile::ACCUM_USAGE, step_rusage);
  restoreUsage(sf, StatusFile::STARTER_USAGE, starter_rusage);
  std::string children;
  if (sf.restore(StatusFile::CHILDREN_LIST, children) != StatusFile::STATUS_FILE_OK) return false;
  all_children.clear();
  size_t pos = 0;
  // Runs of spaces yield no empty names. For "n1  n2", the first pass stores "n1" and moves to 3,
  // the second finds a space right there and stores nothing, and the third stores "n2" up to the
  // end.
  while (pos < children.size()) {
    size_t sp = children.find(' ', pos);
    if (sp == std::string::npos) sp = children.size();
    if (sp > pos) {
      all_children.push_back(children.substr(pos, sp - pos));
      dprintfx(D_DAEMON, "The child host restored is %s.\n", all_children.back().c_str());
    }
    pos = sp + 1;
  }
  return true;
}

// States 6 to 17 are final, and so is a number outside 1 to 20. That leaves 1 to 5 and 18 to 20 as
// still active.
bool StartdStep::isTerminated() const {
  if (status_state < 1 || status_state > 20) return true;
  return status_state >= 6 && status_state <= 17;
}

// Returns 1 at most once while _hstate stays 17, which serves as the mark that the children were
// dealt with. The mark is set before the child list is tested, so a childless step gets it too,
// and reconstruct can bring it back from the file.
int StartdStep::reCollectHierStatus() {
  if (_hstate == 17) {
    dprintfx(D_DAEMON, "%s: No need to recollect status from children.\n", __PRETTY_FUNCTION__);
    return 0;
  }
  _hstate = 17;
  // A step without child node daemons has nobody to ask again.
  if (all_children.empty()) return 0;
  return 1;
}

// Builds a new Status on each call and keeps no pointer to it; later changes of the step's state
// or message do not show in one already built.
Status* StartdStep::currentStatus() const {
  auto* st = new Status();
  st->state = static_cast<Status::state_code>(status_state);
  if (!message.empty())
    st->setMessage(string(message.c_str()), static_cast<Status::msg_level_code>(msg_level > 0 ? msg_level : 1));
  st->completion_code = completion_code;
  if (_status) st->start_time = _status->start_time;
  st->step_rusage = step_rusage;
  st->starter_rusage = starter_rusage;
  if (Startd::theStartd) st->machine_name = Startd::theStartd->hostname.c_str();
  return st;
}

// Returns 0 when nothing could be queued, otherwise what queueStatus answers.
int StartdStep::sendStatusToSchedd() {
  if (schedd_host.empty()) {
    dprintfx(D_ALWAYS, "%s: step %s names no job-queue daemon; its status is not sent.\n",
             __PRETTY_FUNCTION__, step_id.c_str());
    return 0;
  }
  Machine* m = Machine::find_machine(schedd_host.c_str(), 1);
  if (!m) {
    m = Machine::add_machine(schedd_host.c_str());
    // A newly added machine gets a reference here so that the single release by hold balances both
    // ways of obtaining it.
    if (m) m->get_ref(__PRETTY_FUNCTION__);
  }
  // The machine's reference (found or added) goes back on every way out.
  Ref<Machine> hold = Ref<Machine>::adopt(m, __PRETTY_FUNCTION__);
  // The cast also yields null for a null machine, so one test covers a failed add and a machine of
  // another class.
  auto* vm = dynamic_cast<VnMachine*>(m);
  if (!vm) {
    dprintfx(D_ALWAYS, "%s: no machine object for %s; the status of step %s is not sent.\n",
             __PRETTY_FUNCTION__, schedd_host.c_str(), step_id.c_str());
    return 0;
  }
  auto* t = new SendStatusOutboundTransaction(*this, currentStatus());
  // This reference keeps the transaction alive across queueStatus, whatever the queue does with
  // its own; after rel_ref it must not be touched.
  t->get_ref(__PRETTY_FUNCTION__);
  int queued = vm->queueStatus(t);
  t->rel_ref(__PRETTY_FUNCTION__);
  return queued;
}

// The caller holds _statusLock exclusively. State 12 lies within 6 to 17, so isTerminated turns
// true and reconstruct_step can then remove the entry. State and message are set before
// processStatus so that a status built from there on carries both.
void StartdStep::failedRecovery() {
  status_state = 12;  // REJECTED
  message = "Startd could not read Job Status File or reach the Starter.";
  processStatus();
}
