// VnqListing: see VnqListing.h.
#include "commands/vnrq/VnqListing.h"

#include <memory>
#include <string>
#include <vector>

#include "commands/common/CmdText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/net/VnStream.h"

namespace vnqlisting {

namespace {

// Every text of the answer is another user's: printed escaped.
std::string printable(const string& s) {
  return cmdPrintable(std::string_view(s.c_str(), static_cast<size_t>(s.length())));
}

// What a step's record takes from the wire beside its record fields, until
// the job around it is read whole.
struct PendingStep {
  // Owned here until readJob moves it into the job, so a refused answer frees the steps already
  // read.
  std::unique_ptr<VNQ_STEP> record;
  int step_flags = 0;    // the step's flags (holds)
  int vars_flags = 0;    // its variables' flags
  int checkpoint = 0;    // its variables' checkpoint setting
  int checkpointing = 0;
  // Stays false when the stream brings no variables; finishStep then clears the fields that would
  // have come from them.
  bool has_vars = false;
};

// A number of the wire in `v`: an integer or a 64-bit integer, as the
// full decoder converts them.
int readNumber(VnStream& s, int wire, long& v) {
  // Returns 1 with v set, or 0 to refuse, the convention that all readers here share and pass
  // upwards. An integer is read into an int first because route takes as many bytes as its
  // argument's type calls for.
  if (wire == VN_IntegerType) {
    int x = 0;
    if (!s.route(x)) return 0;
    v = x;
    return 1;
  }
  if (wire == VN_Integer64Type) return s.route(v);
  dprintfx(D_ALWAYS, "%s: a %s (%d) where a number belongs; answer refused.\n", "vnrq", type_to_string(wire), wire);
  return 0;
}

// Reads into a long and checks the range before narrowing, so a 64-bit 5000000000 is refused
// instead of being cut to a wrong int. On refusal the caller's v is unchanged. The default low is
// written as a difference because 2147483648 does not fit an int.
int readInt(VnStream& s, int wire, int& v, int low = -2147483647 - 1, int high = 2147483647) {
  long x = 0;
  if (!readNumber(s, wire, x)) return 0;
  if (x < low || x > high) {
    dprintfx(D_ALWAYS, "%s: %ld is out of range (%d to %d); answer refused.\n", "vnrq", x, low, high);
    return 0;
  }
  v = static_cast<int>(x);
  return 1;
}

int readText(VnStream& s, int wire, string& v) {
  if (wire != VN_StringType) {
    dprintfx(D_ALWAYS, "%s: a %s (%d) where a text belongs; answer refused.\n", "vnrq", type_to_string(wire), wire);
    return 0;
  }
  return s.route(v);
}

// Nesting of skipped objects, bounded as the decoder bounds it.
struct Depth {
  // Pairs enterNested with leaveNested on every way out of a function, early returns included. The
  // user must test ok before reading on; when entering failed, nothing is undone.
  VnStream& s;
  bool ok;
  explicit Depth(VnStream& st) : s(st), ok(st.enterNested()) {}
  ~Depth() {
    if (ok) s.leaveNested();
  }
};

// An object's values up to its end number, each read through `one`
// (spec, wire type); the ones it does not take (answers -1) are skipped.
template <class Fn>
int walkObject(VnStream& s, Fn&& one) {
  // Expects the stream at the first specification number, after the object's own type. What
  // follows is read as number, wire type, value, until the end number.
  Depth d(s);
  if (!d.ok) return 0;
  for (;;) {
    int spec = 0;
    if (!s.route(spec)) return 0;
    if (spec == VN_VarEndOfContext) return 1;
    int wire = 0;
    if (!s.route(wire)) return 0;
    if (wire == VN_NullType) continue;  // no value: nothing to store
    // The callback answers 1 for a value taken, 0 to refuse the object and -1 for a value it does
    // not want. It must decide on -1 before reading any of the value, since skipValue starts from
    // the value's first byte.
    int rc = one(spec, wire);
    if (rc < 0) rc = skipValue(s, wire);
    if (!rc) return 0;
  }
}

int skipArray(VnStream& s, int type) {
  int n = 0, increment = 0;
  if (!s.route(n)) return 0;
  long left = s.remaining();
  // Checks the count against the bytes left before any loop or multiplication uses it, at four
  // bytes or more per entry: with 100 bytes left, 25 entries pass and 26 are refused. A negative
  // remaining() turns this half of the check off, leaving kMaxCount as the bound.
  if (n < 0 || n > Vector<int>::kMaxCount || (left >= 0 && static_cast<long>(n) * 4 > left)) {
    dprintfx(D_ALWAYS, "%s: array count %d is out of bounds; record refused.\n", "vnrq", n);
    return 0;
  }
  // The increment has no use here but must be read, or the skip below would start four bytes
  // early.
  if (!s.route(increment)) return 0;
  switch (type) {
    case VN_IntArrayType:
    case VN_UnsignedArrayType: return s.skipBytes(static_cast<size_t>(n) * 4);
    case VN_Integer64ArrayType:
    case VN_FloatArrayType: return s.skipBytes(static_cast<size_t>(n) * 8);
    default:
      // Texts differ in length, so they cannot be skipped as one block like the number arrays.
      for (int i = 0; i < n; ++i)
        if (!s.skipText()) return 0;
      return 1;
  }
}

// Whether objects of `type` route as their values by specification number
// (every object but lists, sets and vectors, which route their members, and
// the modify parameters); known once per type.
bool routesByNumber(int type) {
  // Holds 0 for a type not yet asked about, 1 for yes and -1 for no. The answer is found by making
  // one sample element and testing its class, so skipping thousands of equal objects makes one
  // sample, not thousands.
  static signed char known[512] = {};
  // A type outside the table answers false, which sends skipValue to its slower way through a real
  // element.
  if (type < 0 || type >= 512) return false;
  if (!known[type]) {
    Element* e = Element::make(type);
    known[type] = e && dynamic_cast<Context*>(e) && type != VN_ContextType && type != VN_ModifyParmsType ? 1 : -1;
    Element::discard(e);
  }
  return known[type] > 0;
}

}  // namespace

// Moves the stream past one value whose type number has already been read. It must use up exactly
// that value's bytes, because the next number is read from where it stops.
int skipValue(VnStream& s, int type) {
  switch (type) {
    case VN_NullType: return 1;
    case VN_IntegerType: return s.skipBytes(4);
    case VN_Integer64Type:
    case VN_FloatType: return s.skipBytes(8);
    case VN_StringType: return s.skipText();
    case VN_DatumType: return s.skipDatum();
    case VN_IntArrayType:
    case VN_UnsignedArrayType:
    case VN_Integer64ArrayType:
    case VN_FloatArrayType:
    case VN_StringArrayType: return skipArray(s, type);
    case VN_ContextVectorType: {
      // Counts a level for the vector itself; its members come back through skipValue and count
      // their own, so deeply nested data ends in a refusal and not in endless recursion.
      Depth d(s);
      if (!d.ok) return 0;
      int n = 0;
      if (!s.route(n)) return 0;
      long left = s.remaining();
      // Each member begins with a type number of four bytes, which gives the least size that the
      // count is checked against.
      if (n < 0 || n > ContextVector<Step>::kMaxCount || (left >= 0 && static_cast<long>(n) * 4 > left)) {
        dprintfx(D_ALWAYS, "%s: object count %d is out of bounds; record refused.\n", "vnrq", n);
        return 0;
      }
      for (int i = 0; i < n; ++i) {
        int wire = 0;
        if (!s.route(wire) || !skipValue(s, wire)) return 0;
      }
      return 1;
    }
    default:
      break;
  }
  // The callback wants nothing, so walkObject skips every value, going down into nested objects
  // through skipValue.
  if (routesByNumber(type)) return walkObject(s, [](int, int) { return -1; });
  // Lists, sets and the rest route their own way: read as the decoder reads
  // them, then dropped.
  Depth d(s);
  if (!d.ok) return 0;
  Element* e = Element::make(type);
  if (!e) {
    dprintfx(D_ALWAYS, "%s: no element of type %s (%d) can be made; record refused.\n", "vnrq", type_to_string(type),
             type);
    return 0;
  }
  int ok = e->route(s);
  // Dropped whether or not the decoding worked, so a refusal leaks nothing.
  Element::discard(e);
  return ok;
}

namespace {

int readVars(VnStream& s, PendingStep& p) {
  VNQ_STEP& r = *p.record;
  string text;
  return walkObject(s, [&](int spec, int wire) -> int {
    switch (spec) {
      // Checkpoint and flags go to the PendingStep, not to the record: finishStep turns them into
      // record fields once the whole job is read.
      case VN_VarStepVarsCheckpoint: return readInt(s, wire, p.checkpoint);
      case VN_VarStepVarsFlags: return readInt(s, wire, p.vars_flags);
      case VN_VarStepVarsStartDate: {
        int v = 0;
        if (!readInt(s, wire, v)) return 0;
        r.start_date = v;
        return 1;
      }
      case VN_VarStepVarsJobClass:
      case VN_VarStepVarsAccount:
      case VN_VarStepVarsGroup:
      case VN_VarStepVarsClusterOption: {
        // The four texts are read and escaped alike; the number then picks the field.
        if (!readText(s, wire, text)) return 0;
        std::string v = printable(text);
        if (spec == VN_VarStepVarsJobClass) r.jobclass = std::move(v);
        else if (spec == VN_VarStepVarsAccount) r.account = std::move(v);
        else if (spec == VN_VarStepVarsGroup) r.group_name = std::move(v);
        else r.cluster_option = std::move(v);
        return 1;
      }
      default: return -1;
    }
  });
}

int readMachines(VnStream& s, int wire, VNQ_STEP& r, int medium) {
  // The empty set first tells which wire type is expected, then decodes the machines itself.
  AttributedSetX<VnMachine, Status> set;
  if (wire != set.sub_type()) {
    dprintfx(D_ALWAYS, "%s: a %s (%d) where the step's machines belong; answer refused.\n", "vnrq",
             type_to_string(wire), wire);
    return 0;
  }
  Depth d(s);
  if (!d.ok || !set.route(s)) return 0;
  std::vector<std::string> names;
  UiLink<VnMachine>* cur = nullptr;
  for (VnMachine* m = set.next(cur); m; m = set.next(cur)) names.push_back(printable(m->name));
  // The count is kept in every case. With a nonzero medium the machine list stays empty, so code
  // that reads names must not rely on machine_count.
  r.machine_count = static_cast<int>(names.size());
  r.machine.clear();
  if (!medium)
    for (const std::string& n : names) r.machine.emplace_back(Create_VNQ_MACH(n, nullptr));
  return 1;
}

int readStep(VnStream& s, PendingStep& p, int medium) {
  static const Step defaults;
  static const StepVars var_defaults;
  VNQ_STEP& r = *p.record;
  // A field that the stream leaves out or sends as null keeps the value of a freshly made Step or
  // StepVars. These lines must run before the walk, which overwrites them.
  r.id.proc = defaults._number;
  r.status = defaults.state;
  r.step_mode = defaults.parallel_type;
  r.preemptable = defaults.preemptable;
  r.fan_out = defaults.fanout;
  p.step_flags = defaults.flags;
  p.checkpointing = defaults.checkpointing;
  p.checkpoint = var_defaults.checkpoint;
  p.vars_flags = var_defaults.step_flags;
  string text;
  return walkObject(s, [&](int spec, int wire) -> int {
    int v = 0;
    switch (spec) {
      case VN_VarStepName:
        if (!readText(s, wire, text)) return 0;
        r.name = printable(text);
        return 1;
      case VN_VarStepNumber: return readInt(s, wire, r.id.proc);
      case VN_VarStepState:
        // A state outside this range refuses the whole answer, not just the step.
        return readInt(s, wire, r.status, Step::STATE_IDLE, Step::STATE_MIGRATE_TERMINATING);
      case VN_VarStepFlags: return readInt(s, wire, p.step_flags);
      case VN_VarStepParallelType: return readInt(s, wire, r.step_mode, Step::SERIAL, Step::MPICH);
      case VN_VarStepDispatchTime:
      case VN_VarStepEligibleTime:
      case VN_VarStepStartTime:
      case VN_VarStepCompletionDate:
        // The four times are read as int and then stored by number, since readInt cannot write
        // into a wider field directly.
        if (!readInt(s, wire, v)) return 0;
        if (spec == VN_VarStepDispatchTime) r.dispatch_time = v;
        else if (spec == VN_VarStepEligibleTime) r.eligible_time = v;
        else if (spec == VN_VarStepStartTime) r.start_time = v;
        else r.completion_date = v;
        return 1;
      case VN_VarStepCompletionCode: return readInt(s, wire, r.completion_code);
      case VN_VarStepDispatchCount: return readInt(s, wire, r.start_count);
      case VN_VarStepPreemptable: return readInt(s, wire, r.preemptable);
      case VN_VarStepFanout: return readInt(s, wire, r.fan_out);
      case VN_VarStepCheckpointing: return readInt(s, wire, p.checkpointing);
      case VN_VarStepPreemptingStepId:
        if (!readText(s, wire, text)) return 0;
        r.psid = printable(text);
        return 1;
      case VN_VarStepMachineStatuses: return readMachines(s, wire, r, medium);
      case VN_VarStepVars:
        if (wire != VN_StepVarsType) {
          dprintfx(D_ALWAYS, "%s: a %s (%d) where the step's variables belong; answer refused.\n", "vnrq",
                   type_to_string(wire), wire);
          return 0;
        }
        p.has_vars = true;
        return readVars(s, p);
      default: return -1;
    }
  });
}

int readSteps(VnStream& s, int wire, std::vector<PendingStep>& steps, int medium) {
  if (wire != VN_ContextVectorType) {
    dprintfx(D_ALWAYS, "%s: a %s (%d) where the job's steps belong; answer refused.\n", "vnrq",
             type_to_string(wire), wire);
    return 0;
  }
  Depth d(s);
  if (!d.ok) return 0;
  int n = 0;
  if (!s.route(n)) return 0;
  long left = s.remaining();
  if (n < 0 || n > ContextVector<Step>::kMaxCount || (left >= 0 && static_cast<long>(n) * 4 > left)) {
    dprintfx(D_ALWAYS, "%s: step count %d is out of bounds; answer refused.\n", "vnrq", n);
    return 0;
  }
  // A second step list in the same job replaces the first instead of adding to it.
  steps.clear();
  for (int i = 0; i < n; ++i) {
    int type = 0;
    if (!s.route(type)) return 0;
    // A null member is dropped, so fewer than n steps may come out; readJob therefore takes
    // step_count from the vector's size.
    if (type == VN_NullType) continue;
    if (type != VN_StepType) {
      dprintfx(D_ALWAYS, "%s: an object of type %s does not belong here; answer refused.\n", "vnrq",
               type_to_string(type));
      return 0;
    }
    PendingStep p;
    p.record = std::make_unique<VNQ_STEP>();
    if (!readStep(s, p, medium)) return 0;
    steps.push_back(std::move(p));
  }
  return 1;
}

int readCredential(VnStream& s, VNQ_JOB& r) {
  string text;
  return walkObject(s, [&](int spec, int wire) -> int {
    switch (spec) {
      case VN_VarCredentialUserName:
        if (!readText(s, wire, text)) return 0;
        r.uname = printable(text);
        return 1;
      case VN_VarCredentialGroupName:
        if (!readText(s, wire, text)) return 0;
        r.gname = printable(text);
        return 1;
      case VN_VarCredentialUid: return readInt(s, wire, r.uid);
      case VN_VarCredentialGid: return readInt(s, wire, r.gid);
      default: return -1;
    }
  });
}

// The step record's values that come from its job and its flags, as
// Create_VNQ_STEP sets them.
void finishStep(PendingStep& p, VNQ_JOB& job, const std::string& job_id, int job_type) {
  VNQ_STEP& r = *p.record;
  // Cuts the last dotted part off the job's identifier: "n1.dom.57" gives "n1.dom". An identifier
  // without a dot is taken whole. The number itself comes from the job's own field.
  size_t dot = job_id.rfind('.');
  r.id.from_host = dot == std::string::npos ? job_id : job_id.substr(0, dot);
  r.id.cluster = job.number;
  r.step_type = job_type;
  if (p.has_vars) {
    r.checkpoint = p.checkpoint;
    r.restart = (p.vars_flags & StepVars::STEPVARS_FLAG_RESTART) ? 1 : 0;
    r.restart_on_same_nodes = (p.vars_flags & StepVars::STEPVARS_FLAG_RESTART_ON_SAME_NODES) ? 1 : 0;
    r.restart_from_checkpoint = (p.vars_flags & StepVars::STEPVARS_FLAG_RESTART_FROM_CKPT) ? 1 : 0;
    r.mpich_job = (p.vars_flags & StepVars::STEPVARS_FLAG_MPICHJOB) ? 1 : 0;
    r.vexalon_job = (p.vars_flags & StepVars::STEPVARS_FLAG_VEXALON_JOB) ? 1 : 0;
    r.coschedule = (p.vars_flags & StepVars::STEPVARS_FLAG_COSCHEDULE) ? 1 : 0;
  } else {
    // A step without variables has none of their texts.
    r.jobclass.clear();
    r.account.clear();
    r.group_name.clear();
    r.cluster_option.clear();
    r.start_date = 0;
  }
  int f = 0;
  f |= r.step_type == 1 ? VNQS_INTERACTIVE : VNQS_BATCH;
  // A step mode other than 0, 1 or 2 passes readStep's range check but sets none of these three
  // flags.
  if (r.step_mode == 0) f |= VNQS_SERIAL;
  else if (r.step_mode == 1) f |= VNQS_PARALLEL;
  else if (r.step_mode == 2) f |= VNQS_PVM;
  if (p.step_flags & Step::FLAG_USER_HOLD) f |= VNQS_USER_HOLD;
  // A move or modify hold counts as a system hold too, so the summary line lists the step as held;
  // the move hold also gets its own flag below.
  if (p.step_flags & (Step::FLAG_SYSTEM_HOLD | Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_MODIFY_HOLD)) f |= VNQS_SYSTEM_HOLD;
  if (p.step_flags & Step::FLAG_MOVE_JOB_HOLD) f |= VNQS_MOVE_JOB_HOLD;
  if (r.checkpoint == StepVars::CHECKPOINT_YES) f |= VNQS_CHECKPOINT_YES;
  else if (r.checkpoint == StepVars::CHECKPOINT_INTERVAL) f |= VNQS_CHECKPOINT_INTERVAL;
  else if (r.checkpoint == StepVars::CHECKPOINT_NO) f |= VNQS_CHECKPOINT_NO;
  if (p.checkpointing) f |= VNQS_CHECKPOINTING;
  f |= r.restart ? VNQS_RESTART : VNQS_NO_RESTART;
  f |= VNQS_SHARED;  // the data model carries no sharing: 0, shared
  // The stage-in flag wins when both are set, so a step never carries both marks.
  if (p.has_vars && (p.vars_flags & StepVars::STEPVARS_FLAG_STAGE_IN_STEP)) f |= VNQS_STAGE_IN_STEP;
  else if (p.has_vars && (p.vars_flags & StepVars::STEPVARS_FLAG_STAGE_OUT_STEP)) f |= VNQS_STAGE_OUT_STEP;
  r.flags = f;
  // Points at the job on the heap. readJob later hands over that same object, so the pointer stays
  // good as long as the job lives.
  r.p_job = &job;
}

}  // namespace

// Needs the stream at the job's first specification number. Returns a new record that the caller
// owns, or null when anything in the job was refused; whatever was read by then is freed.
VNQ_JOB* readJob(VnStream& s, int medium) {
  static const Job defaults;
  auto r = std::make_unique<VNQ_JOB>();
  r->version = 10;
  r->number = defaults.job_number;
  r->q_date = defaults.submit_time;
  r->api_port = defaults.api_port;
  int job_type = defaults.job_type;
  std::string job_id;
  std::vector<PendingStep> steps;
  string text;
  int ok = walkObject(s, [&](int spec, int wire) -> int {
    switch (spec) {
      case VN_VarJobId:
      case VN_VarJobScheddHost:
      case VN_VarJobName:
      case VN_VarJobSubmitHost:
      case VN_VarJobSchedulerId: {
        if (!readText(s, wire, text)) return 0;
        std::string v = printable(text);
        if (spec == VN_VarJobId) job_id = std::move(v);
        else if (spec == VN_VarJobScheddHost) r->schedd_host = std::move(v);
        else if (spec == VN_VarJobName) r->name = std::move(v);
        else if (spec == VN_VarJobSubmitHost) r->submit_host = std::move(v);
        else r->scheduler_id = std::move(v);
        return 1;
      }
      case VN_VarJobNumber: return readInt(s, wire, r->number);
      case VN_VarJobSubmitTime: {
        int v = 0;
        if (!readInt(s, wire, v)) return 0;
        r->q_date = v;
        return 1;
      }
      case VN_VarJobApiPort: return readInt(s, wire, r->api_port);
      case VN_VarJobType: return readInt(s, wire, job_type, Job::BATCH, Job::INTERACTIVE);
      case VN_VarJobCredential:
        if (wire != VN_CredentialType) {
          dprintfx(D_ALWAYS, "%s: a %s (%d) where the job's owner belongs; answer refused.\n", "vnrq",
                   type_to_string(wire), wire);
          return 0;
        }
        // Resets the owner before reading, so names and ids that the credential leaves out show as
        // empty and -1 and not as leftovers of an earlier one.
        r->uname.clear();
        r->gname.clear();
        r->uid = r->gid = -1;
        return readCredential(s, *r);
      case VN_VarJobSteps: return readSteps(s, wire, steps, medium);
      default: return -1;
    }
  });
  if (!ok) return nullptr;
  r->step_count = static_cast<int>(steps.size());
  r->job_type = VNQJ_SERIAL;
  for (PendingStep& p : steps) {
    // Done after the walk because the values may arrive in any order: the job's identifier, number
    // and type can follow its steps in the stream.
    finishStep(p, *r, job_id, job_type);
    r->step.push_back(std::move(p.record));
  }
  // The first step with mode 1 or 2 decides the job's type: modes 0, 2, 1 give VNQJ_PVM. With
  // neither present it stays VNQJ_SERIAL.
  for (auto& st : r->step) {
    if (st->step_mode == 1) {
      r->job_type = VNQJ_PARALLEL;
      break;
    }
    if (st->step_mode == 2) {
      r->job_type = VNQJ_PVM;
      break;
    }
  }
  return r.release();
}

}  // namespace vnqlisting
