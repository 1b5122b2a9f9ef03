// JobModifyInboundTransaction: see JobModifyInboundTransaction.h.
#include "schedd/orders/JobModifyInboundTransaction.h"

#include <strings.h>

#include <climits>

#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnClass.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnModifyParms.h"
#include "lib/model/VnResourceReq.h"
#include "lib/net/VnStream.h"
#include "lib/process/VnNetProcess.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/endings/StartdVacateOutboundTransaction.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {

// The value as the type an operation reads; false (logged) when it is not.
bool asLong(Element* e, long& v, int op, const char* sid) {
  // A dynamic_cast of a null pointer gives null, so a null element matches neither type and ends
  // in the error branch, where it is logged as "null". v is written only on success.
  auto* i = dynamic_cast<IntegerElement*>(e);
  auto* l = dynamic_cast<Integer64Element*>(e);
  if (i) v = i->value;
  else if (l) v = l->value;
  else {
    dprintfx(D_ALWAYS, "MODIFY: Operation %d for step %s carries a value of type %s, not a number; it is skipped.\n", op, sid,
             e ? e->type_name() : "null");
    return false;
  }
  return true;
}
// Builds on asLong, so a 32-bit or a 64-bit element will do as long as the number fits. 3000000000
// in an Integer64Element passes asLong but exceeds INT_MAX (2147483647), so it is logged and v
// keeps its old value.
bool asInt(Element* e, int& v, int op, const char* sid) {
  long l = 0;
  if (!asLong(e, l, op, sid)) return false;
  if (l < INT_MIN || l > INT_MAX) {
    dprintfx(D_ALWAYS, "MODIFY: Value %ld of operation %d for step %s is out of range; it is skipped.\n", l, op,
             sid);
    return false;
  }
  v = static_cast<int>(l);
  return true;
}
bool asText(Element* e, string& v, int op, const char* sid) {
  auto* t = dynamic_cast<StringElement*>(e);
  if (!t) {
    dprintfx(D_ALWAYS, "MODIFY: Operation %d for step %s carries a value of type %s, not a text; it is skipped.\n", op, sid,
             e ? e->type_name() : "null");
    return false;
  }
  v = t->value;
  return true;
}
// Both bounds are inclusive. Callers chain it after asLong or asInt with ||, so it sees only a
// value that was really read.
bool inRange(long v, long lo, long hi, int op, const char* sid) {
  if (v >= lo && v <= hi) return true;
  dprintfx(D_ALWAYS, "MODIFY: Value %ld of operation %d for step %s is out of range; it is skipped.\n", v, op, sid);
  return false;
}

// Tolerates null because STEP_PREEMPTABLE gets here without the step variables check in apply; a
// step without them counts as not staging data.
bool dataStaging(const StepVars* v) {
  return v && (v->step_flags & (StepVars::STEPVARS_FLAG_STAGE_IN_STEP | StepVars::STEPVARS_FLAG_STAGE_OUT_STEP));
}

// Each task of each node of the step, in list order, but the master task of
// a parallel step.
template <class F>
void eachTask(VxStep* step, F f) {
  for (int n = 0; n < step->nodes.size(); ++n) {
    Node* node = step->nodes[n];
    if (!node) continue;
    for (int t = 0; t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (!task) continue;
      // The master task is passed over only when the step is PARALLEL; in a step of another type
      // it is handed to f like the rest.
      if (task->_task_type == Task::MASTER && step->parallel_type == Step::PARALLEL) continue;
      f(task);
    }
  }
}

// Sets one named requirement on each task that eachTask visits and leaves the task's other
// requirements alone, unlike resources(), which replaces the whole list.
void consumable(VxStep* step, const char* name, long value) {
  const char* sid = step->step_id.c_str();
  if (step->nodes.size() == 0) return;
  eachTask(step, [&](Task* task) {
    // An existing entry is changed in place, so a repeated order does not add a second entry of
    // the same name.
    if (VnResourceReq* r = task->resource_reqs().find(name)) {
      r->amount = value;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated %s to %lld for step %s.\n", name, static_cast<long long>(value), sid);
    } else {
      task->addResourceReq(name, value);
      dprintfx(D_FULLDEBUG, "MODIFY: Created %s with value %lld for step %s.\n", name,
               static_cast<long long>(value), sid);
    }
  });
}

// A limit that is set gets `seconds` added (add) or becomes `seconds`.
void changeLimit(long& limit, long seconds, bool add) {
  if (add) {
    // A negative limit means no limit is set. Adding to it would turn "unset" into a small real
    // limit: -1 plus 600 would give 599 seconds.
    if (limit < 0) return;
    // The sum is formed in 64 bits and only then narrowed by i64toi32. For example, a limit of
    // 3600 with 600 added becomes 4200.
    limit = i64toi32(static_cast<long long>(limit) + seconds);
  } else {
    limit = i64toi32(seconds);
  }
}

// Replaces the complete requirement list, on the tasks for RESOURCES and on the nodes for
// NODE_RESOURCES. Whatever the text does not name is gone afterwards: a task with ConsumableMemory
// that receives "ConsumableCpus(2)" keeps only ConsumableCpus with amount 2.
void resources(VxStep* step, int op, const string& text) {
  const char* sid = step->step_id.c_str();
  // The four vectors run in parallel: index i of each describes the same parsed entry.
  Vector<string> names(0, 5);
  Vector<long> amounts(0, 5);
  Vector<int> repeated(0, 5), zero(0, 5);
  int ok = ParseConsumableResourceNameCount(text, names, amounts, repeated, zero);
  // An empty text is let through even when the parser returns 0. With no names parsed, fresh stays
  // empty and the old lists are cleared. The return comes before the first change, so an
  // unreadable text leaves the step untouched.
  if (!ok && text.length() > 0) {
    dprintfx(D_DAEMON, "MODIFY: Cannot update %s to \"%s\" for step %s: the text is not a list of name(count).\n",
             op == RESOURCES ? "RESOURCES" : "NODE_RESOURCES", text.c_str(), sid);
    return;
  }
  // Entries flagged as repeated or as zero are left out here, so the loops below need no tests of
  // their own.
  ResourceReqList fresh;
  for (int i = 0; i < names.size(); ++i)
    if (repeated[i] != 1 && zero[i] != 1) fresh.add(new VnResourceReq(names[i], amounts[i]));
  if (op == NODE_RESOURCES) {
    for (int n = 0; n < step->nodes.size(); ++n)
      if (Node* node = step->nodes[n]) node->resource_reqs_w().copyFrom(fresh);
  } else {
    eachTask(step, [&](Task* task) {
      if (task->resource_reqs().size() > 0) task->resource_reqs_w().clearList();
      // Each task gets its entries by name and amount, so the tasks do not share the entries of
      // fresh.
      for (int i = 0; i < fresh.size(); ++i) task->addResourceReq(fresh[i]->_name, fresh[i]->amount);
    });
  }
  dprintfx(D_FULLDEBUG, "MODIFY: Updated %s to \"%s\" for step %s.\n",
           op == RESOURCES ? "RESOURCES" : "NODE_RESOURCES", text.c_str(), sid);
}

// Size, shape and block are alternative ways to ask for the same thing: setting one of them in
// apply resets the other two. This is the reset for the shape, with dimensions 0 and connectivity
// 1.
void emptyShape(StepVars* v) {
  v->kq_shape_w().setABCD(0, 0, 0, 0);
  v->kq_shape_w().setConnABCD(1, 1, 1, 1);
}

}  // namespace

// Decodes the parameters, then runs the operation list once per step. A step that cannot be found
// is logged and passed over, and the remaining steps are still changed. parms is reference
// counted, so each way out after get_ref has to release it.
void JobModifyInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  dprintfx(D_DAEMON, "MODIFY: Received Modify request from CM.\n");
  dprintfx(D_TRACE, "@@@ JobModify\n");
  auto* parms = new VnModifyParms();
  parms->get_ref("JobModifyInboundTransaction::do_command");
  stream->routeFlag(VN_XactCM, VN_XactSchedd, JobModifyCmd);
  stream->decode();
  Element* e = parms;
  if (!Element::route_decode(*stream, e)) {
    dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
    parms->rel_ref("JobModifyInboundTransaction::do_command");
    status = 0;
    return;
  }
  // Finishes the input record before the work on the steps begins.
  stream->skiprecord();
  // Cleared once per request and not per step: a flag seen in one code holds for the codes after
  // it and for the steps that follow.
  hard_ = soft_ = gang_ = false;
  for (int i = 0; i < parms->steplist.size(); ++i) {
    const string& sid = parms->steplist[i];
    // A step that is found comes with a reference, which must be released even when its ScheddStep
    // holds no step. A null daemon is treated like an unknown step.
    ScheddStep* ss = d ? d->findStep(sid, "JobModifyInboundTransaction::do_command->findStep") : nullptr;
    if (!ss || !ss->step) {
      if (ss) ss->rel_stepRef("JobModifyInboundTransaction::do_command");
      dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", sid.c_str());
      continue;
    }
    // Held across all operations and the start of the save, so the changes of one request are made
    // to the step as a group.
    ss->Lock("JobModifyInboundTransaction::do_command");
    for (int j = 0; j < parms->typelist.size(); ++j) {
      int code = parms->typelist[j];
      // The flag tests come before apply because a code can carry flags and an operation together.
      // WALL_CLOCK_LIMIT with MODIFY_EXTEND_HARD first sets hard_, and wallClock then finds it set
      // for that very operation.
      if (code & VnModifyParms::MODIFY_EXTEND_HARD) {
        hard_ = true;
        dprintfx(D_DAEMON, "MODIFY: extend hard wall clock limit.\n");
      }
      if (code & VnModifyParms::MODIFY_EXTEND_SOFT) {
        soft_ = true;
        dprintfx(D_DAEMON, "MODIFY: extend soft wall clock limit.\n");
      }
      if (code & VnModifyParms::MODIFY_GANG_OR_API) {
        gang_ = true;
        dprintfx(D_DAEMON, "MODIFY: CM is running GANG or API scheduler.\n");
      }
      // The flag bits are masked off so that op equals a plain operation code in the switch.
      // typelist and datalist are parallel: value j belongs to code j.
      apply(ss, code & ~VnModifyParms::kFlagBits, parms->datalist[j]);
    }
    // Called once after the whole list, so several operations on a step lead to one save. It is
    // also called when operations were skipped.
    d->startPreserveStepThread(ss->step);
    ss->UnLock("JobModifyInboundTransaction::do_command");
    // The reference is dropped after the unlock, since the lock belongs to the object that the
    // reference keeps alive.
    ss->rel_stepRef("JobModifyInboundTransaction::do_command");
  }
  parms->rel_ref("JobModifyInboundTransaction::do_command");
}

// Carries out one operation. Each case converts and checks its value before it writes a field, so
// a skipped operation leaves the step as it was, and do_command goes on with the next one.
void JobModifyInboundTransaction::apply(ScheddStep* ss, int op, Element* value) {
  VxStep* step = ss->step;
  StepVars* vars = step->step_vars;
  const char* sid = step->step_id.c_str();
  long n = 0;
  int i = 0;
  string text;
  // Every operation but those on the tasks changes the step's variables.
  bool needs_vars = op != CONSUMABLE_CPUS && op != CONSUMABLE_MEMORY && op != SYSPRIO && op != STEP_PREEMPTABLE &&
                    op != RESOURCES && op != NODE_RESOURCES && op != JOB_TRACE && op != KQ_CONNECTIVITY;
  // Stops the cases below from using a null vars. Codes outside the range tested here are not
  // reported.
  if (needs_vars && !vars && op > UNUSED_EXECUTION_FACTOR && op <= JOB_TRACE) {
    dprintfx(D_ALWAYS, "MODIFY: Step %s has no step variables; operation %d is skipped.\n", sid, op);
    return;
  }
  switch (op) {
    case CONSUMABLE_CPUS:
    case CONSUMABLE_MEMORY:
      if (!asLong(value, n, op, sid) || !inRange(n, 0, 1L << 62, op, sid)) return;
      consumable(step, op == CONSUMABLE_CPUS ? "ConsumableCpus" : "ConsumableMemory", n);
      return;
    case WCLIMIT_ADD_MIN:
      // The bound keeps the conversion to seconds within an int: INT_MAX / 60 is 35791394, and
      // 35791394 * 60 is 2147483640, just below INT_MAX.
      if (!asLong(value, n, op, sid) || !inRange(n, 0, INT_MAX / 60, op, sid)) return;
      wallClock(ss, op, n * 60);
      return;
    case WALL_CLOCK_LIMIT:
      if (!asLong(value, n, op, sid) || !inRange(n, 0, INT_MAX, op, sid)) return;
      wallClock(ss, op, n);
      return;
    case JOB_CLASS: {
      if (!asText(value, text, op, sid)) return;
      // The class of a data staging step is fixed; the refusal is logged and the old class stays.
      if (dataStaging(vars)) {
        dprintfx(D_DAEMON, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n", vars->job_class.c_str(),
                 text.c_str(), sid);
        return;
      }
      vars->job_class = text;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", text.c_str(), sid);
      VnConfig* cfg = VnNetProcess::theConfig;
      // The step's class_sysprio follows the new class. If no stanza of that name is configured,
      // the class name is changed all the same and class_sysprio keeps its former value.
      // find_stanza hands over a reference, released below.
      if (ConfigContext* c = cfg ? cfg->find_stanza(text, VN_ClassType) : nullptr) {
        if (auto* cls = dynamic_cast<VnClass*>(c)) step->class_sysprio = cls->priority;
        c->rel_ref("JobModifyInboundTransaction::apply");
      }
      return;
    }
    case ACCOUNT_NO:
      if (!asText(value, text, op, sid)) return;
      vars->account = text;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", text.c_str(), sid);
      return;
    case STEP_PREEMPTABLE:
      if (!asInt(value, i, op, sid)) return;
      if (dataStaging(vars)) {
        dprintfx(D_DAEMON, "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n", i, sid);
      } else if (vars && (vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS)) {
        dprintfx(D_DAEMON, "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n", i, sid);
      } else {
        // Any nonzero value is stored as 1.
        step->preemptable = i ? 1 : 0;
        dprintfx(D_FULLDEBUG, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", step->preemptable, sid);
      }
      return;
    case SYSPRIO:
      if (!asInt(value, i, op, sid)) return;
      // The previous priority is saved only on a real change. From 10, an order for 50 stores 10
      // as previous; a second order for 50 leaves that 10 in place instead of overwriting it with
      // 50.
      if (i != step->queue_sysprio) {
        step->prev_queue_sysprio = step->queue_sysprio;
        step->queue_sysprio = i;
      }
      // Set even when the number did not change, because the order itself fixes the priority.
      step->flags |= Step::FLAG_SYSPRIO_FIXED;
      return;
    case KQ_SIZE:
      if (!asInt(value, i, op, sid) || !inRange(i, 0, INT_MAX, op, sid)) return;
      vars->kq_size_w() = i;
      emptyShape(vars);
      vars->kq_block_w() = "";
      return;
    case KQ_SHAPE: {
      if (!asText(value, text, op, sid)) return;
      int dims[4];
      // Parsed into a local array first, so a bad text leaves shape, size and block unchanged.
      if (!parseDimension(text.c_str(), dims)) {
        dprintfx(D_DAEMON, "MODIFY: Cannot update KQ_SHAPE to %s for step %s.\n", text.c_str(), sid);
        return;
      }
      vars->kq_shape_w().setABCD(dims[0], dims[1], dims[2], dims[3]);
      vars->kq_size_w() = 0;
      vars->kq_block_w() = "";
      return;
    }
    case KQ_CONNECTIVITY:
      asInt(value, i, op, sid);
      return;
    case KQ_BLOCK:
      if (!asText(value, text, op, sid)) return;
      vars->kq_block_w() = text;
      vars->kq_size_w() = 0;
      emptyShape(vars);
      return;
    case KQ_ROTATE:
      if (!asInt(value, i, op, sid)) return;
      if (i) vars->step_flags |= StepVars::STEPVARS_FLAG_KQ_ROTATE;
      else vars->step_flags &= ~StepVars::STEPVARS_FLAG_KQ_ROTATE;
      return;
    case RESOURCES:
    case NODE_RESOURCES:
      if (!asText(value, text, op, sid)) return;
      resources(step, op, text);
      return;
    case CLUSTER_OPTION:
      if (!asText(value, text, op, sid)) return;
      vars->clusterOption(text);
      dprintfx(D_FULLDEBUG, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n", text.c_str(), sid);
      return;
    case STARTDATE:
      if (!asInt(value, i, op, sid)) return;
      vars->start_date = i;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated STARTDATE to %d for step %s.\n", i, sid);
      return;
    case JOB_TRACE:
      if (!asInt(value, i, op, sid)) return;
      step->trace = i;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated TRACE to %d for step %s.\n", i, sid);
      return;
    default:
      return;
  }
}

// Changes the limits chosen by hard_ and soft_, each in the current and the original copy so that
// the two move together. The caller has already turned minutes into seconds; op only decides
// between adding and replacing.
void JobModifyInboundTransaction::wallClock(ScheddStep* ss, int op, long seconds) {
  VxStep* step = ss->step;
  StepVars* v = step->step_vars;
  bool add = op == WCLIMIT_ADD_MIN;
  if (hard_) {
    changeLimit(v->wall_clock_limit.hard_limit, seconds, add);
    changeLimit(v->original_wall_clock_limit.hard_limit, seconds, add);
  }
  if (soft_) {
    changeLimit(v->wall_clock_limit.soft_limit, seconds, add);
    changeLimit(v->original_wall_clock_limit.soft_limit, seconds, add);
  }
  // The stored limits are changed by now in any case; gang_ decides only whether the startd is
  // told as well.
  if (!gang_) return;
  VnMachine* m = ss->getPrimaryMachine();
  MachineQueue* q = m ? m->startd_queue() : nullptr;
  // Without a primary machine or its queue nothing is sent, but the new limits stay in the step.
  if (!q) {
    dprintfx(D_ALWAYS, "No primary machine is found for step %s\n", step->step_id.c_str());
    return;
  }
  auto* t = new ExtendWallClockLimitsOutboundTransaction(ss, seconds, hard_ ? 1 : 0, soft_ ? 1 : 0, m->name);
  dprintfx(D_DAEMON, "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on %s.\n",
           m->name.c_str());
  // A transaction the queue did not take is released here: the reference taken and dropped at once
  // passes it through its reference count.
  if (!q->enqueue(t)) {
    t->get_ref("JobModifyInboundTransaction::wallClock");
    t->rel_ref("JobModifyInboundTransaction::wallClock");
  }
}

}  // namespace schedd
