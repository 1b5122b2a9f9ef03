// NegotiatorInbound: see NegotiatorInbound.h.
#include "platform/negotiator/NegotiatorInbound.h"

#include "lib/model/VnEnergy.h"

#include <string>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/PeerMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/FairShareData.h"
#include "lib/model/FairShareHashtable.h"
#include "lib/model/Job.h"
#include "lib/model/VnHoldParms.h"
#include "platform/negotiator/MachineFailure.h"
#include "platform/negotiator/MachineFit.h"
#include "platform/negotiator/Negotiator.h"
#include "platform/negotiator/ReservationBook.h"
#include "platform/negotiator/ScaleAcross.h"
#include "platform/negotiator/UserJobControl.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/ForwardedMachines.h"
#include "lib/model/VN_Type.h"
#include "lib/net/VnStream.h"

namespace {

int commandOf(VnStream* s) { return s ? s->routeCommand() : 0; }

// The receiver sets the kinds itself: from `origin` to the central manager.
void setWord(VnStream* s, int origin) {
  int command = commandOf(s);
  s->routeFlag(origin, VN_XactCM, command);
}

// 1 usable, 0 not, -1 not said (a report that carries no state).
int machineUsable(const VnMachine& m) {
  if (!m.startd_runs_here) return 0;
  if (m.startd_state.empty()) return -1;
  const char* st = m.startd_state.c_str();
  for (const char* bad : {"Down", "Drained", "Draining", "Drain", "Flush", "Suspend", "None"})
    if (string(st) == string(bad)) return 0;
  return 1;
}

}  // namespace

void JobNewInbound::do_command() {
  int command = commandOf(stream);
  std::string host = fwork::machineName(machine);
  setWord(stream, VN_XactSchedd);
  stream->decode();
  Element* e = nullptr;
  if (!Element::route_decode(*stream, e) || !e || e->sub_type() != VN_JobType) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive job from %s (command %d).\n", host.c_str(), command);
    Element::discard(e);
    status = 0;
    return;
  }
  Job* job = static_cast<Job*>(e);
  job->get_ref("JobNewInbound");
  // The ending integer (an integer element of value 9) closes the job.
  Element* end = nullptr;
  int end_value = 0;
  if (!Element::route_decode(*stream, end) || !end || !end->to_int(end_value) || end_value != 9) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Job %s from %s has no ending integer; not queued.\n",
             job->job_id.c_str(), host.c_str());
    Element::discard(end);
    job->rel_ref("JobNewInbound");
    status = 0;
    return;
  }
  Element::discard(end);
  stream->skiprecord();
  dprintfx(D_ALWAYS, "NEGOTIATOR: Job %s with %d steps received from %s.\n", job->job_id.c_str(),
           job->steps.size(), host.c_str());
  Negotiator* n = Negotiator::the();
  scaleacross::addJob(n->matcher, host, job);
  job->rel_ref("JobNewInbound");
  if (command == RecurringJobArrivedCmd) {
    // The binding id (no reservations here), then the acknowledgement.
    int binding = 0, ack = 1;
    stream->encode();
    status = stream->route(binding) && stream->route(ack) && stream->endofrecord(1);
  } else {
    status = send_ack(1);
  }
  // A step announced running on a machine that is down is its daemon's
  // to vacate (a daemon that restarts announces its steps again).
  machinefailure::noticeStepsOnDownMachines();
  n->dispatch();
}

void StepReportInbound::do_command() {
  int command = commandOf(stream);
  std::string host = fwork::machineName(machine);
  stream->decode();
  string id;
  int dispatch_time = 0;
  if (!stream->route(id) || !stream->route(dispatch_time)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive step report %d from %s.\n", command, host.c_str());
    status = 0;
    return;
  }
  // What the report carries after the dispatch time: the completion code
  // (10), the rejecting machine (11), the hold-and-vacate flag (12, sent to
  // central managers above version 201, as this one is).
  int completion = 0, hold_and_vacate = 0;
  string reject_machine;
  bool ok = true;
  std::string extra;
  if (command == JobCompletedCmd) {
    ok = stream->route(completion);
    extra = ", completion code " + std::to_string(completion);
  } else if (command == JobRejectedCmd) {
    ok = stream->route(reject_machine);
    extra = std::string(", rejected by \"") + reject_machine.c_str() + "\"";
  } else if (command == JobVacatedCmd) {
    ok = stream->route(hold_and_vacate);
    extra = ", hold and vacate " + std::to_string(hold_and_vacate);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive step report %d for step %s from %s.\n", command,
             id.c_str(), host.c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  dprintfx(D_ALWAYS, "NEGOTIATOR: Report %d (%s) for step %s from %s%s.\n", command,
           transaction_name(command), id.c_str(), host.c_str(), extra.c_str());
  Negotiator* n = Negotiator::the();
  n->matcher.stepReport(command, id.c_str(), reject_machine.c_str());
  scaleacross::stepReport(command, id.c_str());
  status = send_ack(1);
  n->dispatch();
}

void MachineInfoInbound::do_command() {
  int command = commandOf(stream);
  std::string host = fwork::machineName(machine);
  stream->decode();
  VnMachine* m = nullptr;
  bool ok;
  // Decodes the report's machine from `in`; a node daemon's report carries
  // its machine group instance first.
  auto read = [&](VnStream& in) {
    in.routeFlag(command == StartdInfoTransaction ? VN_XactStartd : VN_XactSchedd, VN_XactCM, command);
    Element* e = nullptr;
    bool good = Element::route_decode(in, e) != 0;
    if (good && e && e->sub_type() == VN_MachineGroupInstanceType) {
      Element::discard(e);
      e = nullptr;
      good = Element::route_decode(in, e) != 0;
    }
    m = good ? dynamic_cast<VnMachine*>(e) : nullptr;
    if (m) {
      m->get_ref("MachineInfoInbound");
      return true;
    }
    if (e) Element::discard(e);
    m = new VnMachine();
    m->get_ref("MachineInfoInbound");
    return false;
  };
  if (command == ScheddInfoTransaction) {
    // A job-queue daemon sends its machine as the routed object itself.
    ok = read(*stream);
    stream->skiprecord();
  } else {
    // A node daemon sends it inside an XDR byte buffer.
    datum data;
    if (!stream->route(data)) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive machine information (%d) from %s.\n", command,
               host.c_str());
      status = 0;
      return;
    }
    stream->skiprecord();
    VnStream buf(data, XDR_DECODE);
    ok = read(buf);
  }
  // A node daemon's report names no machine: it is the sender's.
  if (ok && m->name.empty()) m->name = host.c_str();
  if (!ok) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Machine information (%d) from %s cannot be read.\n", command,
             host.c_str());
    m->rel_ref("MachineInfoInbound");
    status = 0;
    return;
  }
  dprintfx(D_ALWAYS, "NEGOTIATOR: Machine information (%d) for %s from %s: %d processors, state \"%s\".\n",
           command, m->name.c_str(), host.c_str(), m->cpus, m->startd_state.c_str());
  Negotiator* n = Negotiator::the();
  // Into the machine table too: steps that name it are decoded against it.
  Machine::add_machine(m->name.c_str());
  // A node daemon's report says the machine's starters, class slots and
  // values; a job-queue daemon's says only whether the machine is up.
  if (command == StartdInfoTransaction)
    n->matcher.machineValues(m->name.c_str(), machinefit::saidOf(*m), machineUsable(*m));
  else
    n->matcher.machine(m->name.c_str(), 0, machineUsable(*m));
  m->rel_ref("MachineInfoInbound");
  status = 1;
  // The job-queue daemon's report reads the fair-share interval (0: fair
  // share off).
  if (command == ScheddInfoTransaction) status = send_ack(n->fairShareInterval());
  // A job-queue daemon heard of for the first time since this central
  // manager started (it was restarted, or started after the daemon) is
  // asked for its jobs: those it announced before are known here again.
  if (command == ScheddInfoTransaction && n->firstReportFrom(host)) {
    // Its reservations first: the steps that come back bound find theirs.
    reservationbook::fetch(host);
    n->fetchJobs(host);
  }
  n->dispatch();
}

void ScheddResetInbound::do_command() {
  int command = commandOf(stream);
  std::string host = fwork::machineName(machine);
  stream->decode();
  stream->skiprecord();
  Negotiator* d = Negotiator::the();
  int n = d->matcher.forgetSchedd(host);
  scaleacross::forgetSchedd(host);
  dprintfx(D_ALWAYS, "NEGOTIATOR: %s from %s: %d steps of that daemon forgotten.\n",
           command == ScheddShutdownCmd ? "Shutdown" : "Reset", host.c_str(), n);
  status = 1;
  // A reset daemon is asked for its jobs again; the freed machines may
  // start others at once.
  if (command == ScheddResetCmd) d->fetchJobs(host);
  d->dispatch();
}

void DaemonsRunsHereInbound::do_command() {
  static const char* fn = "virtual void DaemonsRunsHereInbound::do_command()";
  std::string host = escapeForLog(fwork::machineName(machine));
  stream->decode();
  int startd_runs = 0, schedd_runs = 0;
  if (!stream->routeInt(startd_runs) || !stream->routeInt(schedd_runs) || startd_runs < 0 || startd_runs > 1 ||
      schedd_runs < 0 || schedd_runs > 1) {
    dprintfx(D_ALWAYS, "%s: Cannot read the daemons notice of %s.\n", fn, host.c_str());
    return;
  }
  stream->skiprecord();
  dprintfx(D_ALWAYS, "%s: %s runs here: startd = %d, schedd = %d.\n", fn, host.c_str(), startd_runs, schedd_runs);
}

void MoveSpoolInbound::do_command() {
  static const char* fn = "virtual void MoveSpoolInbound::do_command()";
  std::string host = fwork::machineName(machine);
  stream->decode();
  string job_id, orig, target;
  if (!stream->route(job_id, 1024) || !stream->route(orig, 1024) || !stream->route(target, 1024)) {
    dprintfx(D_ALWAYS, "%s: Cannot read the spool move of %s.\n", fn, escapeForLog(host).c_str());
    return;
  }
  stream->skiprecord();
  // Whether a configured machine's job-queue daemon is fenced: -1 unknown.
  auto fenced = [](const string& name) {
    Machine* m = Machine::find_machine(name.c_str(), 1);
    int v = -1;
    if (auto* vm = dynamic_cast<VnMachine*>(m)) v = vm->schedd_fenced ? 1 : 0;
    if (m) m->rel_ref("MoveSpoolInbound");
    return v;
  };
  const std::string id = job_id.c_str(), shown = escapeForLog(id);
  int answer;
  if (fenced(orig) != 1) {
    answer = 4;
  } else if (fenced(target) == 1) {
    answer = 5;
  } else {
    answer = Negotiator::the()->matcher.moveJob(id, target.c_str()) > 0 ? 1 : 2;
  }
  dprintfx(D_ALWAYS, "NEGOTIATOR: Spool move of job %s from %s to %s: answer %d.\n", shown.c_str(),
           escapeForLog(orig.c_str()).c_str(), escapeForLog(target.c_str()).c_str(), answer);
  status = send_ack(answer);
  if (answer == 1) Negotiator::the()->dispatch();
}

void FairShareDataInbound::do_command() {
  static const char* fn = "virtual void FairShareDataInbound::do_command()";
  std::string host = fwork::machineName(machine);
  setWord(stream, VN_XactSchedd);
  stream->decode();
  int interval = Negotiator::the()->fairShareInterval();
  if (interval <= 0) {
    stream->skiprecord();
    dprintfx(D_ALWAYS, "NEGOTIATOR: Fair-share data from %s ignored; fair share is off here.\n", host.c_str());
    status = send_ack(0);
    return;
  }
  string name;
  FairShareHashtable table;
  if (!FairShareHashtable::routeTableName(*stream, name, fn) || !table.route(*stream)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive fair-share data from %s.\n", host.c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  std::vector<FairShareData*> entries = table.entries(fn);
  dprintfx(D_ALWAYS, "NEGOTIATOR: Fair-share data (153) from %s: table %s, %d entries.\n", host.c_str(),
           name.c_str(), static_cast<int>(entries.size()));
  for (FairShareData* d : entries) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Fair-share entry %s from %s: %.2f CPU seconds, last added at %d.\n",
             d->tableKey().c_str(), host.c_str(), d->fs_cpu, d->fs_time_stamp);
    d->rel_ref(fn);
  }
  status = send_ack(interval);
}

void CkptUpdateInbound::do_command() {
  static const char* fn = "CkptUpdateInbound::do_command";
  auto* u = new CkptUpdateData();
  u->get_ref(fn);
  const bool ok = Element::decode_record(*stream, u);
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: Cannot read the checkpoint update from %s.\n", fn,
             escapeForLog(fwork::machineName(machine)).c_str());
    u->rel_ref(fn);
    status = 0;
    return;
  }
  dprintfx(D_ALWAYS, "NEGOTIATOR: Checkpoint update %s for step %s from %s, return code %d.\n", u->eventName(),
           escapeForLog(u->step_id.c_str()).c_str(), escapeForLog(identity().host).c_str(), u->ckpt_rc);
  const bool request = u->event == CkptUpdateData::CKPT_REQUEST;
  u->rel_ref(fn);
  status = 1;
  if (request) {
    stream->encode();
    int answer = 0;
    status = stream->route(answer) && stream->endofrecord(1);
  }
}

void HeartbeatStatusInbound::do_command() {
  const std::string host = fwork::machineName(machine);
  datum data;
  stream->decode();
  status = 0;
  if (!stream->route(data)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive heartbeat status from %s.\n", escapeForLog(host).c_str());
    return;
  }
  stream->skiprecord();
  VnStream in(data, XDR_DECODE);
  in.routeFlag(VN_XactRegMgr, VN_XactCM, SendHeartbeatStatusCmd);
  int count = 0;
  std::string names;
  bool ok = in.route(count) && count >= 0 && count <= forwarded::kMaxMachinesPerGroup;
  for (int i = 0; ok && i < count; ++i) {
    string name;
    int type = 0;
    ok = in.route(name, forwarded::kMaxNameBytes) && in.route(type) && type == VN_MachineType &&
         forwarded::skipMachineValues(in);
    if (ok) names += " " + escapeForLog(name.c_str());
  }
  if (!ok) dprintfx(D_ALWAYS, "NEGOTIATOR: heartbeat status from %s cannot be decoded.\n", escapeForLog(host).c_str());
  else
    dprintfx(D_ALWAYS, "NEGOTIATOR: heartbeat status of %d machine(s) from %s:%s\n", count, escapeForLog(host).c_str(),
             names.c_str());
  stream->encode();
  int one = 1;
  status = stream->route(one) && stream->endofrecord(1);
}

void EnergyAwareInfoInbound::do_command() {
  std::string host = fwork::machineName(machine);
  stream->decode();
  Element* e = nullptr;
  const bool ok = Element::route_decode(*stream, e) != 0;
  auto* coeffs = dynamic_cast<VnCoEfficients*>(e);
  if (!ok || !coeffs) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive energy aware info from %s.\n", host.c_str());
    Element::discard(e);
    status = 0;
    return;
  }
  stream->skiprecord();
  dprintfx(D_ALWAYS, "NEGOTIATOR: Energy aware info from %s: %d frequencies.\n%s", host.c_str(), coeffs->count(),
           coeffs->display(false).c_str());
  Element::discard(e);
  status = 1;
}

void ForwardStartdInfoInbound::do_command() {
  std::string host = fwork::machineName(machine);
  datum data;
  stream->decode();
  if (!stream->route(data)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive forwarded machine information from %s.\n", host.c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  VnStream in(data, XDR_DECODE);
  in.routeFlag(VN_XactResd, VN_XactCM, ForwardStartdInfoTransaction);
  int machines = 0;
  auto apply = [&](const std::string&, const std::string& text, VnStream& values) {
    // The machine's values go into our machine of that name, in place.
    auto* m = dynamic_cast<VnMachine*>(Machine::add_machine(text.c_str()));
    if (!m) return false;
    m->get_ref("ForwardStartdInfoInbound");
    // The values used below are read under the machine's lock: another
    // forward may decode the same machine meanwhile.
    int cpus = 0;
    int usable = 0;
    std::string state;
    MachineSaid said;
    bool ok;
    {
      std::unique_lock<std::shared_mutex> hold(m->object_lock);
      ok = m->route(values) != 0;
      cpus = m->cpus;
      state = m->startd_state.c_str();
      usable = machineUsable(*m);
      said = machinefit::saidOf(*m);
    }
    if (ok) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Forwarded machine information for %s from %s: %d processors, state \"%s\".\n",
               m->name.c_str(), host.c_str(), cpus, state.c_str());
      Negotiator::the()->matcher.machineValues(m->name.c_str(), said, usable);
      if (!state.empty()) machinefailure::liveness(m->name.c_str(), state == "Down");
      ++machines;
    }
    m->rel_ref("ForwardStartdInfoInbound");
    return ok;
  };
  std::string error;
  const bool ok = forwarded::decode(in, apply, error);
  if (!ok)
    dprintfx(D_ALWAYS, "NEGOTIATOR: Forwarded machine information from %s cannot be read; %d machines taken.\n",
             host.c_str(), machines);
  status = 1;
  Negotiator::the()->dispatch();
}

void HoldInbound::do_command() {
  std::string host = fwork::machineName(machine);
  setWord(stream, VN_XactSchedd);
  stream->decode();
  Element* e = nullptr;
  if (!Element::route_decode(*stream, e) || !e || e->sub_type() != VN_HoldParmsType) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive hold parameters from %s.\n", host.c_str());
    Element::discard(e);
    status = 0;
    return;
  }
  stream->skiprecord();
  auto* p = static_cast<VnHoldParms*>(e);
  if (p->cmd_type == CmdParms::CMD_FROM_USER) {
    // A user's hold or release (vnrhold).
    userjobs::serveHold(this, p);
    Element::discard(e);
    return;
  }
  // Only a daemon of the cluster holds or releases for its queue; a user
  // goes through the owner's check above.
  if (!sender::allowed(sender::DaemonUser | sender::ClusterDaemon, identity(), machine)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Hold (40) from %s not of a user and not from a daemon of the cluster; refused.\n",
             host.c_str());
    Element::discard(e);
    status = send_ack(0);
    return;
  }
  std::string ids;
  for (int i = 0; i < p->step_list.size(); ++i) ids += std::string(" step ") + p->step_list[i].c_str();
  for (int i = 0; i < p->job_list.size(); ++i) ids += std::string(" job ") + p->job_list[i].c_str();
  dprintfx(D_ALWAYS, "NEGOTIATOR: Hold (40) of type %d for%s from %s.\n", p->hold_type, ids.c_str(), host.c_str());
  // The daemon held the steps (a step at its reject limit) or released
  // them: a held step is not matched until it is released.
  bool release = p->hold_type == VN_HOLD_RELEASE || p->hold_type == VN_HOLD_REL_MOVE_JOB;
  Negotiator* n = Negotiator::the();
  for (int i = 0; i < p->step_list.size(); ++i) userjobs::daemonHold(p->step_list[i].c_str(), p->hold_type);
  for (int i = 0; i < p->job_list.size(); ++i) userjobs::daemonHold(p->job_list[i].c_str(), p->hold_type);
  Element::discard(e);
  status = send_ack(1);
  if (release) n->dispatch();
}
