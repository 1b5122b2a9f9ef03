// StartdMachine: the CPUs handed to steps' task instances and the SMT state
// steps switch (see StartdMachine.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/log/dprintfx.h"
#include "lib/model/StepVars.h"
#include "startd/machine/StartdMachine.h"

namespace startd {

// Reserves CPU sets for steps and tracks the machine's SMT state in two places: fields read and
// changed under the machine lock, and a one-line file in the execute folder. The state getters
// fill the fields on first use. The file is created by keepSmtOriginal, parsed by keptSmtSwitch
// and removed by dropSmtOriginal, so its writer and parser must agree on the format.
std::vector<std::vector<int>> StartdMachine::assignCpuUsages(const std::string& step_id, int instances,
                                                             int per_instance) {
  CpuSet avail;
  // Read afresh: a step's SMT switch may have just taken threads off line.
  withLock("StartdMachine::assignCpuUsages", [&] {
    evaluateCPU();
    avail = cpu_manager.availCpusBArray();
  });
  return cpu_assignment.reserve(avail, step_id, instances, per_instance);
}

int StartdMachine::releaseCpuUsages(const std::string& step_id) { return cpu_assignment.release(step_id); }

SmtStateType StartdMachine::smtState() {
  SmtStateType s = SMT_NOT_SUPPORT;
  withLock("StartdMachine::smtState", [&] {
    // A negative smt_state_ means nothing is recorded yet. The evaluation runs with the machine
    // lock held, which works because that lock is recursive.
    if (smt_state_ < 0) evaluateSMT();
    s = static_cast<SmtStateType>(smt_state_);
  });
  return s;
}

SmtStateType StartdMachine::smtOriginalState() {
  SmtStateType s = SMT_NOT_SUPPORT;
  withLock("StartdMachine::smtOriginalState", [&] {
    if (smt_state_ < 0) evaluateSMT();
    s = static_cast<SmtStateType>(smt_original_);
  });
  return s;
}

void StartdMachine::smtSwitched(SmtStateType now) {
  withLock("StartdMachine::smtSwitched", [&] {
    if (smt_state_ != now) {
      set_smt_state(now);
      // setValue marks only a value that differs from the stored one; this mark puts the state in
      // the next report even when the model already holds it.
      setChangebit(VN_VarSmtState);
    }
  });
}

std::string StartdMachine::smtOriginalFile() const { return settings.execute_dir + "/" + kSmtOriginalName; }

bool StartdMachine::keptSmtSwitch(SmtStateType& original, int& request, std::string& step_id) const {
  // O_NOFOLLOW makes the open fail on a symbolic link, which then counts as no kept switch.
  int fd = ::open(smtOriginalFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  int orig = -1, req = -1;
  char id[400] = {};
  // The width 399 leaves room for the terminator in id; "1 2 a.5.0" yields 1, 2 and "a.5.0".
  if (std::sscanf(buf, "%d %d %399s", &orig, &req, id) != 3) return false;
  if ((orig != SMT_DISABLED && orig != SMT_ENABLED && orig != SMT_SMT2) || req < SMT_OFF || req > SMT_AS_IS)
    return false;
  // The outputs are assigned only after every check, so a false return leaves the caller's
  // variables untouched.
  original = static_cast<SmtStateType>(orig);
  request = req;
  step_id = id;
  return true;
}

SmtStateType StartdMachine::keptSmtOriginal(SmtStateType otherwise) const {
  SmtStateType orig;
  int req;
  std::string id;
  if (!keptSmtSwitch(orig, req, id)) return otherwise;
  dprintfx(D_ALWAYS, "%s: Step %s switched SMT; the state the machine had before is %s.\n",
           "StartdMachine::keptSmtOriginal", id.c_str(), smtStateName(orig));
  return orig;
}

void StartdMachine::keepSmtOriginal(const std::string& step_id, int request) {
  SmtStateType orig = smtOriginalState();
  if (orig == SMT_NOT_SUPPORT) return;
  const std::string path = smtOriginalFile();
  // Kept once: a later switch must not record a switched state as original.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // EEXIST is the normal result of a later switch: the first step's id and request stay in the
    // file.
    if (errno != EEXIST)
      dprintfx(D_ALWAYS, "%s: Cannot create file %s, errno = %d [%s].\n", "StartdMachine::keepSmtOriginal",
               path.c_str(), errno, std::strerror(errno));
    return;
  }
  const std::string text = std::to_string(static_cast<int>(orig)) + " " + std::to_string(request) + " " + step_id + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
    dprintfx(D_ALWAYS, "%s: Cannot write file %s, errno = %d [%s].\n", "StartdMachine::keepSmtOriginal",
             path.c_str(), errno, std::strerror(errno));
  ::close(fd);
}

// With no file present the unlink fails without effect, so repeated calls do no harm.
void StartdMachine::dropSmtOriginal() { ::unlink(smtOriginalFile().c_str()); }

}  // namespace startd
