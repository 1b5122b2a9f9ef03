// MasterMigrate: see MasterMigrate.h.
#include "master/MasterMigrate.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueue.h"
#include "master/Master.h"
#include "master/MasterCkptOrder.h"

namespace {

// What is kept of a tool's standard error for an update's message.
constexpr size_t kMaxErrorText = 64 * 1024;
// Machines of one order's lists.
constexpr int kMaxListedMachines = 4096;

bool digitsOnly(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool plainList(const Vector<string>& v) {
  if (v.size() > kMaxListedMachines) return false;
  for (int i = 0; i < v.size(); ++i)
    if (!plainMachineName(v[i].c_str())) return false;
  return true;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool decimal(const std::string& field, int* out) {
  std::string t = trimmed(field);
  if (t.empty() || t.size() > 11) return false;
  size_t i = (t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return false;
  long v = strtol(t.c_str(), nullptr, 10);
  if (v < -2147483647L || v > 2147483647L) return false;
  *out = static_cast<int>(v);
  return true;
}

const char* runName(int type) {
  return type == MigrateParms::MIGRATE_RESUME ? "/vn_vexa-resume" : "/vn_vexa-migrate";
}

MasterUserProcess* findRun(master::Master* mp, const std::string& step_id) {
  UiLink<MasterUserProcess>* c = nullptr;
  for (MasterUserProcess* up = mp->user_process_list.next(c); up; up = mp->user_process_list.next(c))
    if (up->type() == MasterUserProcess::VEXA_CHECKPOINT && up->_id == step_id) return up;
  return nullptr;
}

}  // namespace

bool plainMachineName(const std::string& s) {
  if (s.empty() || s.size() > 255 || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// ---------------------------------------------------------------- the output

std::string MigrateToolOutput::feed(const std::string& piece, bool* progress) {
  if (status_seen_) {
    status_ += piece;
    *progress = false;
    return "";
  }
  std::string data = held_ + piece;
  held_.clear();
  size_t at = data.find(kMigrateStatusMarker);
  if (at != std::string::npos) {
    status_seen_ = true;
    status_ = data.substr(at + 1);
    *progress = true;
    return data.substr(0, at);
  }
  // Hold back the longest tail that could begin the marker.
  const std::string marker = kMigrateStatusMarker;
  size_t keep = std::min(data.size(), marker.size() - 1);
  for (; keep > 0; --keep)
    if (data.compare(data.size() - keep, keep, marker, 0, keep) == 0) break;
  held_ = data.substr(data.size() - keep);
  std::string text = data.substr(0, data.size() - keep);
  *progress = !text.empty();
  return text;
}

std::string MigrateToolOutput::finish(bool* progress) {
  std::string text;
  text.swap(held_);
  *progress = !status_seen_ && !text.empty();
  return *progress ? text : "";
}

// ---------------------------------------------------------------- outcomes

MigrateOutcome migrateOutcome(int type, const std::string& step_id, size_t from_count, bool status_seen,
                              const std::string& status_line, int ws, const std::string& err) {
  MigrateOutcome o;
  bool exited = WIFEXITED(ws);
  int code = exited ? WEXITSTATUS(ws) : 0;
  int sig = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  std::string step = escapeForLog(step_id);
  if (type == MigrateParms::MIGRATE_RESUME) {
    if (exited && code == 0) {
      o.send = false;
      return o;
    }
    o.rc = MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB;
    o.message = err;
    return o;
  }
  if (!status_seen && sig == SIGINT) {
    dprintfToBuf(o.message, D_CATALOG, 6, 16,
                 "%1$s: 6381-841 Checkpoint or migration failed because the process initiating the operation "
                 "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                 dprintf_command(), code, SIGINT);
    return o;
  }
  if (exited && code == 3) {
    o.message = err;
    return o;
  }
  size_t bar = status_line.find('|');
  if (bar == std::string::npos) {
    o.rc = MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB;
    o.invalid_status = true;
    dprintfToBuf(o.message, D_CATALOG, 6, 36,
                 "%1$s: 6381-768 Job step %2$s was vacated by Varnock because the job step could not be resumed "
                 "after migration.\n",
                 dprintf_command(), step.c_str());
    return o;
  }
  std::vector<std::string> fields;
  for (size_t from = bar + 1;;) {
    size_t next = status_line.find('|', from);
    fields.push_back(status_line.substr(from, next == std::string::npos ? std::string::npos : next - from));
    if (next == std::string::npos) break;
    from = next + 1;
  }
  int rc = 0;
  if (!decimal(fields[0], &rc)) {
    o.rc = MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB;
    o.invalid_status = true;
    dprintfToBuf(o.message, D_CATALOG, 6, 36,
                 "%1$s: 6381-768 Job step %2$s was vacated by Varnock because the job step could not be resumed "
                 "after migration.\n",
                 dprintf_command(), step.c_str());
    return o;
  }
  o.event = MigrateUpdateData::MIGRATE_PAUSED;
  o.rc = rc;
  for (size_t i = 0; i < from_count; ++i) {
    int s = 0;
    if (i + 1 < fields.size() && decimal(fields[i + 1], &s)) {
      o.status.push_back(s);
      continue;
    }
    o.event = MigrateUpdateData::MIGRATE_END;
    o.rc = MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB;
    o.invalid_status = true;
    std::string text;
    dprintfToBuf(text, D_CATALOG, 6, 36,
                 "%1$s: 6381-768 Step %2$s was vacated by Varnock because the job step could not be resumed after "
                 "migration.\n",
                 dprintf_command(), step.c_str());
    o.message += text;
  }
  return o;
}

std::vector<std::string> vexaMigrateArgs(const std::string& dir, const MigrateParms& p) {
  std::vector<std::string> argv;
  if (p.migrate_type == MigrateParms::MIGRATE_START) {
    argv = {dir + runName(p.migrate_type), "-F"};
    for (int i = 0; i < p.from_list.size(); ++i) argv.push_back(p.from_list[i].c_str());
    argv.push_back("-T");
    for (int i = 0; i < p.to_list.size(); ++i) argv.push_back(p.to_list[i].c_str());
  } else if (p.migrate_type == MigrateParms::MIGRATE_RESUME) {
    argv = {dir + runName(p.migrate_type)};
  } else {
    return argv;
  }
  argv.push_back("-j");
  argv.push_back(p.vexalon_job_id.c_str());
  return argv;
}

void removeMigrateRun(const std::string& step_id) {
  master::Master* mp = master::Master::theMaster;
  if (!mp) return;
  MasterUserProcess* up;
  {
    std::unique_lock<std::shared_mutex> hold(mp->user_process_list_lock);
    up = findRun(mp, step_id);
    if (!up) return;
    UiLink<MasterUserProcess>* c = nullptr;
    mp->user_process_list.delete_elem(up, c);
  }
  up->rel_ref("user_process_list");
}

// ---------------------------------------------------------------- updates out

MasterMigrateUpdateOutboundTransaction::MasterMigrateUpdateOutboundTransaction(MigrateUpdateData* u)
    : MigrateUpdateOutboundTransaction(u, VN_XactMaster, VN_XactSchedd, 3) {}

MasterMigrateUpdateOutboundTransaction::~MasterMigrateUpdateOutboundTransaction() {
  if (update &&
      (update->event == MigrateUpdateData::MIGRATE_END || update->event == MigrateUpdateData::MIGRATE_PAUSED))
    removeMigrateRun(update->step_id.c_str());
}

// ---------------------------------------------------------------- the order

MasterMigrateOrderInboundTransaction::MasterMigrateOrderInboundTransaction(VnStream* s, Machine* m)
    : VnUserCommand(s, m) {}

MasterMigrateOrderInboundTransaction::~MasterMigrateOrderInboundTransaction() {
  if (migrate_parms) migrate_parms->rel_ref("MasterMigrateOrderInboundTransaction");
}

void MasterMigrateOrderInboundTransaction::sendMigrateUpdate(MigrateUpdateData* u) {
  u->step_id = string(_step_id.c_str());
  u->sending_process = MigrateUpdateData::UPDATE_FROM_MASTER;
  auto* t = new MasterMigrateUpdateOutboundTransaction(u);
  auto* vm = dynamic_cast<VnMachine*>(Machine::get_machine(_requesting_host.c_str()));
  MachineQueue* q = vm ? vm->schedd_queue() : nullptr;
  if (q && q->enqueue(t)) return;
  dprintfx(D_ALWAYS, "%s Unable to send migrate update transaction to job manger on %s, machine object not found.\n",
           escapeForLog(_step_id).c_str(), _requesting_host.c_str());
  t->get_ref("MasterMigrateOrderInboundTransaction::sendMigrateUpdate");
  t->rel_ref("MasterMigrateOrderInboundTransaction::sendMigrateUpdate");
}

void MasterMigrateOrderInboundTransaction::refuse(const char* reason) {
  static const char* fn = "MasterMigrateOrderInboundTransaction::refuse";
  std::string text;
  dprintfToBuf(text, D_ALWAYS, "%s: The %s order for job step %s is refused: %s\n", dprintf_command(),
               migrate_parms->typeName(), escapeForLog(_step_id).c_str(), reason);
  dprintfx(D_ALWAYS, "%s", text.c_str());
  auto* u = new MigrateUpdateData();
  u->get_ref(fn);
  u->event = MigrateUpdateData::MIGRATE_END;
  u->migrate_rc = migrate_parms->migrate_type == MigrateParms::MIGRATE_RESUME
                      ? MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB
                      : MigrateUpdateData::MIGRATE_FAILED;
  u->message = string(text.c_str());
  sendMigrateUpdate(u);
  u->rel_ref(fn);
}

void MasterMigrateOrderInboundTransaction::do_command() {
  dprintfx(D_TRACE, "@@@ MigrateOrder\n");
  master::Master* mp = master::Master::theMaster;
  migrate_parms = new MigrateParms();
  migrate_parms->get_ref("MasterMigrateOrderInboundTransaction");
  bool decoded = Element::decode_record(*stream, migrate_parms);
  MigrateParms& p = *migrate_parms;
  if (!decoded || !mp || p.step_id.empty() || p.step_id.length() > 1024) {
    dprintfx(D_ALWAYS, "MigrateOrder: the order could not be received; it is dropped.\n");
    return;
  }
  _step_id = p.step_id.c_str();
  _requesting_host = machine ? machine->name.c_str() : "";
  dprintfx(D_CKPT, "Recieved %s order for %s.\n", p.typeName(), escapeForLog(_step_id).c_str());
  if (p.migrate_type == MigrateParms::MIGRATE_ABORT) {
    std::shared_lock<std::shared_mutex> hold(mp->user_process_list_lock);
    if (MasterUserProcess* up = findRun(mp, _step_id)) {
      dprintfx(D_ALWAYS, "%s: received reuqest to abort migration. Sending SIGINT to pid %d.\n",
               escapeForLog(_step_id).c_str(), static_cast<int>(up->getpid()));
      up->kill(SIGINT);
    }
    return;
  }
  // The tools run only as a known ordinary user, with plain words.
  Credential* c = p.credential();
  if (!c || c->user_name.empty() || _identity.getCredentials(c->user_name.c_str()) != ProcessIdentity::CRED_OK)
    return refuse("the job owner's credential is missing or unknown.");
  if (_identity.uid == 0 || _identity.uid < kMinUserUid)
    return refuse("the job owner may not run the migration programs.");
  if (!digitsOnly(p.vexalon_job_id.c_str())) return refuse("the job id is not valid.");
  if (!plainList(p.from_list) || !plainList(p.to_list)) return refuse("a machine name is not valid.");
  get_ref("MasterMigrateOrderInboundTransaction::migrateProcessThread");
  if (Thread::start(&MasterMigrateOrderInboundTransaction::migrateProcessThread, this, UNCONTROLLED_THREAD,
                    "MasterMigrateOrderInboundTransaction::migrateProcessThread") < 0)
    rel_ref("MasterMigrateOrderInboundTransaction::migrateProcessThread");
}

void MasterMigrateOrderInboundTransaction::migrateProcessThread(void* arg) {
  auto* t = static_cast<MasterMigrateOrderInboundTransaction*>(arg);
  t->runMigrateProcess();
  t->rel_ref("MasterMigrateOrderInboundTransaction::migrateProcessThread");
}

void MasterMigrateOrderInboundTransaction::runMigrateProcess() {
  static const char* fn = "MasterMigrateOrderInboundTransaction::runMigrateProcess";
  MigrateParms& p = *migrate_parms;
  const char* name = runName(p.migrate_type);
  std::string step = escapeForLog(_step_id);
  int fail_rc = p.migrate_type == MigrateParms::MIGRATE_RESUME ? MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB
                                                                : MigrateUpdateData::MIGRATE_FAILED;
  auto* u = new MigrateUpdateData();
  u->get_ref(fn);
  u->event = MigrateUpdateData::MIGRATE_END;
  u->migrate_rc = fail_rc;
  const std::string folder = vexaToolFolder();
  if (folder.empty()) {
    u->message = "The location of the migration programs is not known.\n";
    dprintfx(D_ALWAYS, "%s: %s", step.c_str(), u->message.c_str());
    sendMigrateUpdate(u);
    u->rel_ref(fn);
    return;
  }
  std::vector<std::string> argv = vexaMigrateArgs(folder, p);
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  dprintfx(D_CKPT, "Starting command %s\n", escapeForLog(line, 4096).c_str());
  auto* up = new MasterUserVexaCheckpointProcess(_identity, name, _step_id);
  up->get_ref(fn);
  int fds[3] = {-1, -1, -1};
  std::string text;
  if (startUserTool(up, name, argv, fds, text) < 0) {
    dprintfx(D_ALWAYS, "%s", text.c_str());
    u->message = string(text.c_str());
    sendMigrateUpdate(u);  // its end takes the run out of the list
    u->rel_ref(fn);
    up->rel_ref(fn);
    return;
  }
  ::close(fds[0]);
  // Both outputs are read until both end, so that a tool that fills one
  // of them never blocks; the output comes first.
  MigrateToolOutput out;
  std::string err;
  pollfd pf[2] = {{fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
  char buf[8192];
  auto progress = [&](const std::string& text) {
    if (p.message_option == MigrateParms::MIGRATE_MESSAGE_VERBOSE) {
      auto* m = new MigrateUpdateData();
      m->get_ref(fn);
      m->event = MigrateUpdateData::MIGRATE_MESSAGE;
      m->message = string(text.c_str());
      sendMigrateUpdate(m);
      m->rel_ref(fn);
    }
    dprintfx(D_CKPT, "%s: %s messages:\n%s", step.c_str(), name, escapeForLog(text, 8192, true).c_str());
  };
  while (pf[0].fd >= 0 || pf[1].fd >= 0) {
    int r = ::poll(pf, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      dprintfx(D_ALWAYS, "%s: select for %s stdio returns %d, errno = %d\n", step.c_str(), name, r, errno);
      break;
    }
    int i = (pf[0].fd >= 0 && (pf[0].revents & (POLLIN | POLLHUP | POLLERR))) ? 0 : 1;
    if (pf[i].fd < 0 || !(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(pf[i].fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && i == 0) dprintfx(D_ALWAYS, "%s: An I/O error occured, errno = %d\n", step.c_str(), errno);
      pf[i].fd = -1;
      continue;
    }
    std::string piece(buf, static_cast<size_t>(n));
    if (i == 0) {
      bool any = false;
      std::string text = out.feed(piece, &any);
      if (any) progress(text);
    } else {
      if (err.size() < kMaxErrorText) err.append(piece, 0, std::min(piece.size(), kMaxErrorText - err.size()));
      dprintfx(D_CKPT, "%s: %s stderr messages: %s", step.c_str(), name, escapeForLog(piece, 8192, true).c_str());
    }
  }
  bool any = false;
  std::string rest = out.finish(&any);
  if (any) progress(rest);
  ::close(fds[1]);
  ::close(fds[2]);
  int ws = up->wait();
  dprintfx(D_CKPT, "%s: %s exits with rc=%d, termsig=%d, coredump=%d.\n", step.c_str(), name,
           WIFEXITED(ws) ? WEXITSTATUS(ws) : 0, WIFSIGNALED(ws) ? WTERMSIG(ws) : 0, (ws & 0x80) ? 1 : 0);
  MigrateOutcome o = migrateOutcome(p.migrate_type, _step_id, static_cast<size_t>(p.from_list.size()),
                                    out.statusSeen(), out.statusLine(), ws, err);
  if (o.invalid_status)
    dprintfx(D_ALWAYS, "%s: Status returned from vn_vexa-migrate is not valid, status = %s\n", step.c_str(),
             escapeForLog(out.statusLine()).c_str());
  if (!o.send) {
    removeMigrateRun(_step_id);
  } else {
    if (p.migrate_type == MigrateParms::MIGRATE_START && !out.statusSeen() && WIFSIGNALED(ws) &&
        WTERMSIG(ws) == SIGINT)
      dprintfx(D_ALWAYS, "%s", o.message.c_str());
    u->event = o.event;
    u->migrate_rc = o.rc;
    for (int s : o.status) u->migrate_status.insert(s);
    u->message = string(o.message.c_str());
    sendMigrateUpdate(u);
  }
  u->rel_ref(fn);
  up->rel_ref(fn);
}

// ---------------------------------------------------------------- updates in

int MasterMigrateUpdateData::processMigrateVerify(Step*) {
  master::Master* mp = master::Master::theMaster;
  if (!mp) return 0;
  std::shared_lock<std::shared_mutex> hold(mp->user_process_list_lock);
  if (!findRun(mp, step_id.c_str())) ack = 0;
  return 0;
}

void MasterMigrateUpdateInboundTransaction::do_command() {
  dprintfx(D_TRACE, "@@@ MigrateUpdate\n");
  auto* u = new MasterMigrateUpdateData();
  u->get_ref("MasterMigrateUpdateInboundTransaction");
  bool ok = Element::decode_record(*stream, u);
  if (ok && u->event == MigrateUpdateData::MIGRATE_VERIFY) u->processMigrateVerify(nullptr);
  int ack = ok ? u->ack : 1;
  stream->encode();
  status = stream->route(ack) && stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "Could not send ack after processing migrate update data, errno=%d.\n", errno);
  u->rel_ref("MasterMigrateUpdateInboundTransaction");
}
