// VnqLong: the long job listing (-l, -m): a step's block of labelled lines
// and, for a parallel or PVM step that is pending, starting or running,
// its nodes, machines, tasks and task instances.
// Input:  a step record and its job record.
// Action: prints the block at once, line by line, in the listing's order.
// Caveat: values the data model does not carry print as empty values.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "commands/common/CmdFormat.h"
#include "commands/common/CmdMessage.h"
#include "commands/vnrq/VnqDisplay.h"
#include "commands/vnrq/VnqGlobals.h"
#include "commands/vnrq/VnqStatus.h"
#include "lib/model/Job.h"

namespace {

// One "label: value" line (catalog set 14).
void L(int number, const char* format, const std::string& value) { cmdOut(14, number, format, value.c_str()); }
// The format must take an int (%1$d), while the one given to L must take a string (%1$s). A number
// printed through L has to be turned into text first, as nodeSections does with the task instance
// count.
void Ld(int number, const char* format, int value) { cmdOut(14, number, format, value); }

const char* yesNo(int v) { return v ? "yes" : "no"; }

// Reads only the first task of the first node. A missing node or task, whether the list is empty
// or its first entry is null, gives an empty string, so the caller needs no check of its own.
std::string firstTaskField(const VNQ_STEP* s, bool args) {
  if (s->node.empty() || !s->node[0] || s->node[0]->task.empty() || !s->node[0]->task[0]) return std::string();
  return args ? s->node[0]->task[0]->exec_args : s->node[0]->task[0]->executable;
}

// Makes the same tests as firstTaskField, for callers that leave the whole line out rather than
// print a label with an empty value.
bool hasFirstTask(const VNQ_STEP* s) {
  return !s->node.empty() && s->node[0] && !s->node[0]->task.empty() && s->node[0]->task[0];
}

// Puts a comma before each entry, the first included: entries "0" and "1" give ",0,1". A null
// entry still leaves its comma. The loop stops at the smaller of count and the list's size, so a
// count larger than the list reads nothing past its end, and a count of 0 gives an empty string.
std::string FormatCpuList(const std::vector<std::unique_ptr<_vnq_task_cpu>>& list, int count) {
  std::string out;
  for (int i = 0; i < count && i < static_cast<int>(list.size()); ++i) {
    out += ',';
    if (list[static_cast<size_t>(i)]) out += list[static_cast<size_t>(i)]->cpu_usage_string;
  }
  return out;
}

// Builds "host:id:cpus". An instance with id 3 on node7.example.com with CPU entries "0" and "1"
// gives "node7:3:,0,1". A null instance gives an empty string; one without a machine name shows
// "null" as its host.
std::string FormatTaskInstance(const _vnq_task_inst* inst) {
  if (!inst) return std::string();
  std::string name;
  if (inst->machine && !inst->machine->name.empty()) {
    // Keeps the name up to its first dot. Without a dot, find returns npos and substr takes the
    // whole name.
    name = inst->machine->name.substr(0, inst->machine->name.find('.'));
    // A short name of 49 characters or more is cut to 47 characters plus a '-' that marks the cut.
    // One of exactly 48 characters passes unchanged.
    if (name.size() >= 49) {
      name.resize(48);
      name[47] = '-';
    }
  } else {
    name = "null";
  }
  return name + ":" + std::to_string(inst->id) + ":" + FormatCpuList(inst->task_cpu, inst->task_cpu_count);
}

void limitLines(const VNQ_LIMITS* l) {
  struct Row {
    int number;
    const char* format;
    long value;
    int kind;  // 0 time, 1 bytes, 2 count
  };
  std::vector<Row> rows;
  if (l) {
    // The order of the rows is the order of the printed lines. The message numbers do not rise
    // with it (431, 433, 53, ...), so the rows must not be sorted by number. The last column picks
    // the formatter.
    rows = {{431, "    Ckpt Hard Limit: %1$s\n", l->ckpt_time_hard_limit, 0},
            {433, "    Ckpt Soft Limit: %1$s\n", l->ckpt_time_soft_limit, 0},
            {53, "     Cpu Hard Limit: %1$s\n", l->cpu_hard_limit, 0},
            {55, "     Cpu Soft Limit: %1$s\n", l->cpu_soft_limit, 0},
            {57, "    Data Hard Limit: %1$s\n", l->data_hard_limit, 1},
            {59, "    Data Soft Limit: %1$s\n", l->data_soft_limit, 1},
            {782, "      As Hard Limit: %1$s\n", l->as_hard_limit, 1},
            {783, "      As Soft Limit: %1$s\n", l->as_soft_limit, 1},
            {784, "   Nproc Hard Limit: %1$s\n", l->nproc_hard_limit, 2},
            {785, "   Nproc Soft Limit: %1$s\n", l->nproc_soft_limit, 2},
            {786, " Memlock Hard Limit: %1$s\n", l->memlock_hard_limit, 1},
            {787, " Memlock Soft Limit: %1$s\n", l->memlock_soft_limit, 1},
            {788, "   Locks Hard Limit: %1$s\n", l->locks_hard_limit, 2},
            {789, "   Locks Soft Limit: %1$s\n", l->locks_soft_limit, 2},
            {790, "  Nofile Hard Limit: %1$s\n", l->nofile_hard_limit, 2},
            {791, "  Nofile Soft Limit: %1$s\n", l->nofile_soft_limit, 2},
            {61, "    Core Hard Limit: %1$s\n", l->core_hard_limit, 1},
            {63, "    Core Soft Limit: %1$s\n", l->core_soft_limit, 1},
            {65, "    File Hard Limit: %1$s\n", l->file_hard_limit, 1},
            {67, "    File Soft Limit: %1$s\n", l->file_soft_limit, 1},
            {69, "   Stack Hard Limit: %1$s\n", l->stack_hard_limit, 1},
            {71, "   Stack Soft Limit: %1$s\n", l->stack_soft_limit, 1},
            {73, "     Rss Hard Limit: %1$s\n", l->rss_hard_limit, 1},
            {75, "     Rss Soft Limit: %1$s\n", l->rss_soft_limit, 1},
            {77, "Step Cpu Hard Limit: %1$s\n", l->hard_cpu_step_limit, 0},
            {79, "Step Cpu Soft Limit: %1$s\n", l->soft_cpu_step_limit, 0},
            {81, "Wall Clk Hard Limit: %1$s\n", l->hard_wall_clock_limit, 0},
            {83, "Wall Clk Soft Limit: %1$s\n", l->soft_wall_clock_limit, 0}};
    for (const Row& r : rows)
      L(r.number, r.format,
        r.kind == 0 ? FormatTimeLimit(r.value) : r.kind == 1 ? FormatByteLimit(r.value) : FormatUnitLimit(r.value));
    return;
  }
  // Used when the step has no limits record: the same 28 labels in the same order, each with an
  // empty value. A limit added to the rows above needs its label here too, or the two forms of the
  // block no longer match.
  static const char* kLabels[] = {
      "    Ckpt Hard Limit: %1$s\n", "    Ckpt Soft Limit: %1$s\n", "     Cpu Hard Limit: %1$s\n",
      "     Cpu Soft Limit: %1$s\n", "    Data Hard Limit: %1$s\n", "    Data Soft Limit: %1$s\n",
      "      As Hard Limit: %1$s\n", "      As Soft Limit: %1$s\n", "   Nproc Hard Limit: %1$s\n",
      "   Nproc Soft Limit: %1$s\n", " Memlock Hard Limit: %1$s\n", " Memlock Soft Limit: %1$s\n",
      "   Locks Hard Limit: %1$s\n", "   Locks Soft Limit: %1$s\n", "  Nofile Hard Limit: %1$s\n",
      "  Nofile Soft Limit: %1$s\n", "    Core Hard Limit: %1$s\n", "    Core Soft Limit: %1$s\n",
      "    File Hard Limit: %1$s\n", "    File Soft Limit: %1$s\n", "   Stack Hard Limit: %1$s\n",
      "   Stack Soft Limit: %1$s\n", "     Rss Hard Limit: %1$s\n", "     Rss Soft Limit: %1$s\n",
      "Step Cpu Hard Limit: %1$s\n", "Step Cpu Soft Limit: %1$s\n", "Wall Clk Hard Limit: %1$s\n",
      "Wall Clk Soft Limit: %1$s\n"};
  for (const char* f : kLabels) L(0, f, "");
}

// A zero percentage counts as not set and prints the bare label. The frequency, power and time
// lines do the same below their own thresholds, so the block has the same labels in every case.
void energyLines(const VNQ_STEP* s) {
  L(843, "  Energy Policy Tag: %1$s\n", s->texts().power_policy_tag);
  if (s->perf_degradation) Ld(844, "  Perf. Degradation: %1$d%%\n", s->perf_degradation);
  else cmdOut(0, 0, "  Perf. Degradation:\n");
  if (s->energy_sav_pct) Ld(848, "Req. Energy Savings: %1$d%%\n", s->energy_sav_pct);
  else cmdOut(0, 0, "Req. Energy Savings:\n");
  // Dividing by 1000000 gives GHz from a value held in kHz: 2400000 prints as 2.40 GHZ. Values
  // under 1000000 print only the label.
  double ghz = s->power_cpu_freq / 1000000.0;
  if (ghz >= 1.0) cmdOut(14, 845, "      CPU Frequency: %1$.2f GHZ\n", ghz);
  else cmdOut(0, 0, "      CPU Frequency:\n");
  // One kilowatt-hour is 3600000 joules, so 7200000 prints as 2.000000 KWH. The threshold equals
  // the last of the six decimals that %f shows.
  double kwh = s->estimated_power / 3600000.0;
  if (kwh >= 0.000001) cmdOut(14, 846, "Est. Power Consumed: %1$f KWH\n", kwh);
  else cmdOut(0, 0, "Est. Power Consumed:\n");
  if (s->estimated_time >= 1) {
    int t = s->estimated_time;
    // Hours are not wrapped into days: 3725 seconds gives 01:02:05 and 90000 gives 25:00:00. The
    // plain number of seconds follows in brackets.
    std::string hms = cmdFormat("%02d:%02d:%02d", t / 3600, (t / 60) % 60, t % 60);
    cmdOut(14, 847, "Est. Execution Time: %1$s (%2$d seconds)\n", hms.c_str(), t);
  } else {
    cmdOut(0, 0, "Est. Execution Time:\n");
  }
}

const char* kDivider = "--------------------------------------------------------------------------------\n";

void nodeSections(const VNQ_STEP* s, int running) {
  // Only modes 1 (parallel) and 2 (PVM3) have node sections. The next test also needs nodes and a
  // nonzero running, which DisplayStepLong gets through GetStepStatus.
  if (s->step_mode != 1 && s->step_mode != 2) return;
  if (s->node_count == 0 || s->node.empty() || !running) return;
  // step_obj and its step_vars may be null, and the flag then counts as not set. When it is set,
  // the task blocks below are left out, but the node and host lines still print.
  bool scale_across = s->step_obj && s->step_obj->step_vars &&
                      (s->step_obj->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
  // An empty blocking value and the word UNSPECIFIED both mean no blocking. With blocking, the
  // node minimum and maximum give way to the blocking value and a task total, which is taken from
  // max_instances.
  bool blocked = !s->texts().blocking.empty() && s->texts().blocking != "UNSPECIFIED";
  cmdOut(14, 368, "%s", kDivider);
  for (const auto& np : s->node) {
    const VNQ_NODE* n = np.get();
    if (!n) continue;
    cmdOut(14, 129, "Node\n");
    cmdOut(14, 130, "----\n");
    NewLine();
    L(131, "   Name            : %1$s\n", n->name);
    L(132, "   Requirements    : %1$s\n", n->requirements);
    L(133, "   Preferences     : %1$s\n", n->preferences);
    if (blocked) {
      L(365, "   Blocking        : %1$s\n", s->texts().blocking);
      Ld(366, "   Total Tasks     : %1$d\n", n->max_instances);
    } else {
      Ld(134, "   Node minimum    : %1$d\n", n->min_instances);
      Ld(135, "   Node maximum    : %1$d\n", n->max_instances);
    }
    Ld(136, "   Node actual     : %1$d\n", n->machine_count);
    if (n->machine.empty()) {
      cmdOut(14, 139, "   Allocated Hosts :\n");
    } else {
      // A flag is used instead of an index because null machines are skipped: the label must go on
      // the first machine that is really printed, and the '+' form on those after it.
      bool first = true;
      for (const auto& m : n->machine) {
        if (!m) continue;
        // The second field of a host line is always empty, so a parallel step shows for example
        // "node7::,0,1". A PVM step shows a fixed -1 in place of the CPU list.
        std::string third = s->step_mode == 2 ? "-1" : FormatCpuList(m->task_cpu, m->task_cpu_count);
        if (first)
          cmdOut(14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", m->name.c_str(), "", third.c_str());
        else
          cmdOut(14, 138, "                   + %1$s:%2$s:%3$s\n", m->name.c_str(), "", third.c_str());
        first = false;
      }
    }
    if (s->step_mode == 1 && !scale_across) {
      for (const auto& tp : n->task) {
        const VNQ_TASK* t = tp.get();
        if (!t) continue;
        NewLine();
        // Type 1 is the master task, and only its block carries the executable and arguments.
        // Other tasks get a plain heading with their instances.
        if (t->parallel_type == 1) {
          cmdOut(14, 310, "   Master Task\n");
          cmdOut(14, 311, "   -----------\n");
          NewLine();
          L(143, "      Executable   : %1$s\n", t->executable);
          L(144, "      Exec Args    : %1$s\n", t->exec_args);
        } else {
          cmdOut(14, 140, "   Task\n");
          cmdOut(14, 141, "   ----\n");
          NewLine();
        }
        L(145, "      Num Task Inst: %1$s\n", std::to_string(t->task_inst_count));
        if (t->task_inst.empty()) {
          L(146, "      Task Instance: %1$s\n", "");
        } else {
          for (const auto& ip : t->task_inst) {
            std::string v = FormatTaskInstance(ip.get());
            if (t->parallel_type == 1 && s->vexalon_job) v += ",";
            L(146, "      Task Instance: %1$s\n", v);
          }
        }
      }
    }
  }
  // Only a parallel step gets a closing divider; a PVM step has just the opening one.
  if (s->step_mode == 1) cmdOut(14, 368, "%s", kDivider);
}

}  // namespace

// Uses only the step; its job record comes from p_job and not from the unnamed Job argument.
// Without a step or a job record it prints nothing.
void DisplayStepLong(int, VNQ_STEP* s, int, Job*) {
  if (!s || !s->p_job) return;
  const VNQ_JOB* j = s->p_job;
  int running = 0, idle = 0;
  // Must come before the type-dependent lines: besides the status text, this call is handed
  // running, which later decides whether a serial step shows its allocated host and whether
  // nodeSections prints.
  std::string status = GetStepStatus(s->status, s->flags, 1, running, idle, s->psid);
  cmdOut(0, 0, "=============== Job Step %1$s.%2$d.%3$d@%4$s ===============\n", s->id.from_host.c_str(),
         s->id.cluster, s->id.proc, j->schedd_host.c_str());
  cmdOut(0, 0, "        Job Step Id: %1$s.%2$d.%3$d@%4$s\n", s->id.from_host.c_str(), s->id.cluster, s->id.proc,
         j->schedd_host.c_str());
  L(11, "           Job Name: %1$s\n", j->name);
  L(12, "          Step Name: %1$s\n", s->name);
  Ld(13, "  Structure Version: %1$d\n", j->version);
  L(14, "              Owner: %1$s\n", j->uname);
  L(15, "         Queue Date: %1$s\n", NLS_Time_r(j->q_date));
  L(16, "             Status: %1$s\n", status);
  // What the job-queue daemon recorded of the step (why it was rejected,
  // held or cancelled), one line each; nothing when it recorded nothing.
  if (s->step_obj) {
    string text;
    s->step_obj->getMessages(text);
    std::string all = text.c_str();
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      // The position moves on before the blank-line test below, so its continue cannot repeat the
      // same line forever. Without a further newline it jumps to the end and the loop stops.
      at = nl == std::string::npos ? all.size() : nl + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
      // Leading blanks are skipped by printing from b, and a line of nothing but blanks is
      // dropped. The text "a\n\n  b\n" therefore gives two Message lines, "a" and "b".
      size_t b = line.find_first_not_of(" \t");
      if (b == std::string::npos) continue;
      // Daemons' text: no control characters reach the terminal.
      for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      cmdOut(0, 0, "            Message: %1$s\n", line.c_str() + b);
    }
  }
  L(839, "   Eligibility Time: %1$s\n", NLS_Time_r(s->eligible_time));
  L(17, "      Dispatch Time: %1$s\n", NLS_Time_r(s->dispatch_time));
  if ((s->flags & (VNQS_STAGE_IN_STEP | VNQS_STAGE_OUT_STEP)) && hasFirstTask(s))
    L(810, "Data Staging Script: %1$s\n", firstTaskField(s, false));
  int st = s->status;
  // Both lines always print; these sets decide whether they carry a value. Statuses 9 and 13 are
  // in the first set only, so such a step shows a completion date but an empty code.
  bool ended = st == 8 || st == 9 || st == 10 || st == 12 || st == 13 || st == 14;
  bool coded = st == 8 || st == 10 || st == 12 || st == 14;
  L(19, "    Completion Date: %1$s\n", ended ? NLS_Time_r(s->completion_date) : std::string());
  L(20, "    Completion Code: %1$s\n", coded ? std::to_string(s->completion_code) : std::string());
  static const char* kNotify[] = {"Always", "Error", "Start", "Never", "Complete"};
  // The range check guards the index into kNotify; a value outside 0 to 4 prints as empty.
  L(26, "      Notifications: %1$s\n",
    s->notification >= 0 && s->notification <= 4 ? kNotify[s->notification] : "");
  L(28, " Virtual Image Size: %1$s\n", AbbreviatedByteFormat2(s->image_size * 1024));
  L(604, "         Large Page: %1$s\n", s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
  L(834, "              Trace: %1$s\n", yesNo(s->trace));
  L(753, "         Coschedule: %1$s\n", yesNo(s->coschedule));
  L(756, "       SMT required: %1$s\n", s->smt_required == 0 ? "no" : s->smt_required == 1 ? "yes" : "as_is");
  L(758, "    Vexalon Job: %1$s\n", yesNo(s->vexalon_job));
  if (s->vexalon_job) Ld(759, "  Vexalon JobID: %1$d\n", s->vexalon_jobID);
  std::string ckpt = "no";
  // Value 3 prints "yes". Value 5 prints the interval when it is above zero, such as
  // "interval(600)", and otherwise just "interval". Anything else stays "no".
  if (s->checkpoint == 3) ckpt = "yes";
  else if (s->checkpoint == 5) ckpt = s->ckpt_interval > 0 ? "interval(" + std::to_string(s->ckpt_interval) + ")"
                                                          : std::string("interval");
  L(434, "     Checkpointable: %1$s\n", ckpt);
  std::string dir;
  // The directory goes in front only when the file name is not an absolute path: "/ckpt" and
  // "step1" give "/ckpt/step1", while "/tmp/step1" stands alone. With an empty file name the
  // directory prints by itself, ending in a slash.
  if (!s->texts().ckpt_dir.empty() && (s->texts().ckpt_file.empty() || s->texts().ckpt_file[0] != '/')) {
    dir = s->texts().ckpt_dir;
    if (dir.back() != '/') dir += '/';
  }
  if (s->vexalon_job)
    cmdOut(14, 757, "  Checkpoint SubDir: %1$s%2$s\n", dir.c_str(), s->texts().ckpt_file.c_str());
  else
    cmdOut(14, 428, "    Checkpoint File: %1$s%2$s\n", dir.c_str(), s->texts().ckpt_file.c_str());
  L(684, "   Ckpt Execute Dir: %1$s\n", s->texts().ckpt_execute_dir);
  L(519, "  Restart From Ckpt: %1$s\n", yesNo(s->restart_from_checkpoint));
  L(429, " Restart Same Nodes: %1$s\n", yesNo(s->restart_on_same_nodes));
  L(30, "            Restart: %1$s\n", yesNo(s->restart));
  L(629, "        Preemptable: %1$s\n", yesNo(s->preemptable));
  Ld(630, " Preempt Wait Count: %1$d\n", s->preempt_wait_count);
  L(31, "     Hold Job Until: %1$s\n", NLS_Time_r(s->start_date));
  L(714, "               RSet: %1$s\n", s->texts().rset);
  L(715, "Mcm Affinity Option: %1$s\n", s->texts().mcm_affinity_options);
  L(792, "      Task Affinity: %1$s\n", s->texts().task_affinity);
  Ld(793, "      Cpus Per Core:  %1$d\n", s->cpus_per_core);
  Ld(800, "   Parallel Threads:  %1$d\n", s->parallel_threads);
  bool serial = s->step_mode == 0;
  // Only a serial step shows its command here. A parallel step shows the executable of its master
  // tasks in nodeSections instead.
  if (serial && hasFirstTask(s)) {
    L(32, "                Cmd: %1$s\n", firstTaskField(s, false));
    L(33, "               Args: %1$s\n", firstTaskField(s, true));
  }
  L(34, "                Env: %1$s\n", "");
  L(35, "                 In: %1$s\n", s->texts().in);
  L(36, "                Out: %1$s\n", s->texts().out);
  L(37, "                Err: %1$s\n", s->texts().err);
  L(38, "Initial Working Dir: %1$s\n", s->texts().iwd);
  L(39, "         Dependency: %1$s\n", s->texts().dependency);
  L(40, "Data Stg Dependency: %1$s\n", s->texts().dstgDependency);
  if (!s->texts().task_geometry.empty()) L(363, "      Task_geometry: %1$s\n", s->texts().task_geometry);
  L(364, "          Resources: %1$s\n", "");
  L(780, "     Node Resources: %1$s\n", s->node.empty() || !s->node[0] ? std::string() : s->node[0]->consumable_res_req);
  L(840, "     Step Resources: %1$s\n", "");
  bool first_node = !s->node.empty() && s->node[0];
  if (serial && first_node) {
    L(41, "       Requirements: %1$s\n", s->node[0]->requirements);
    L(42, "        Preferences: %1$s\n", s->node[0]->preferences);
  }
  std::string type;
  // A mode other than 0, 1 or 2 leaves the type empty, though an interactive step still gets its
  // suffix.
  if (s->step_mode == 0) type = "Serial";
  else if (s->step_mode == 1) type = s->mpich_job ? "MPICH Parallel" : "General Parallel";
  else if (s->step_mode == 2) type = "PVM3";
  if (s->flags & VNQS_INTERACTIVE) type += " (Interactive)";
  L(43, "          Step Type: %1$s\n", type);
  if (serial) {
    L(44, "     Min Processors: %1$s\n", "");
    L(45, "     Max Processors: %1$s\n", "");
    // The option is compared without regard to case. A scale_across step stays without a host when
    // query_main is set; otherwise the first machine is shown, and only while running is nonzero.
    bool scale = strcasecmp(s->cluster_option.c_str(), "scale_across") == 0;
    std::string host;
    if (!(scale && query_main) && running && !s->machine.empty() && s->machine[0]) host = s->machine[0]->name;
    L(46, "     Allocated Host: %1$s\n", host);
  }
  // The slice flag is tested first, so it wins when both flags are set.
  L(344, "         Node Usage: %1$s\n",
    (s->flags & VNQS_SLICE_NOT_SHARED) ? "slice_not_shared" : (s->flags & VNQS_NOT_SHARED) ? "not_shared" : "shared");
  L(47, "    Submitting Host: %1$s\n", j->submit_host);
  L(658, "        Schedd Host: %1$s\n", j->schedd_host);
  L(672, "      Job Queue Key: %1$s\n", "");
  L(48, "        Notify User: %1$s\n", s->texts().notify_user);
  L(49, "              Shell: %1$s\n", s->texts().shell);
  L(50, "  Varnock Group: %1$s\n", s->group_name);
  L(51, "              Class: %1$s\n", s->jobclass);
  // The limits record may be null; limitLines then prints the labels alone.
  limitLines(s->limits.get());
  L(84, "            Comment: %1$s\n", s->texts().comment);
  L(85, "            Account: %1$s\n", s->account);
  L(86, "         Unix Group: %1$s\n", j->gname);
  L(623, "      Bulk Transfer: %1$s\n", s->bulkxfer < 1 ? "No" : "Yes");
  L(209, "Adapter Requirement: %1$s\n", "");
  Ld(419, "          Step Cpus: %1$d\n", 0);
  L(502, "Step Virtual Memory: %1$s\n", AbbreviatedByteFormat3(0));
  L(503, "   Step Real Memory: %1$s\n", AbbreviatedByteFormat3(0));
  L(807, "Step Large Page Mem: %1$s\n", AbbreviatedByteFormat3(0));
  L(838, "Topology Requirement: %1$s\n", s->texts().topology_require);
  L(831, "     Network Usages: %1$s\n", "");
  cmdOut(0, 0, "       Scheduler ID: %s\n", j->scheduler_id.c_str());
  L(222, "    Monitor Program: %1$s\n", s->texts().tracker);
  if (s->energy_on) energyLines(s);
  nodeSections(s, running);
}
