// VnsListing: see VnsStatus.h.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "commands/common/CmdFormat.h"
#include "commands/common/CmdMessage.h"
#include "commands/common/CmdText.h"
#include "commands/vnrstatus/VnsStatus.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnAdapter.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnEnergy.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRegion.h"
#include "lib/model/VnResource.h"
#include "lib/ui/VnrApi.h"

namespace vnrstatus {

// Turns machines, clusters, regions and machine groups into the listings of the status command.
// The Create functions copy model objects into plain records and escape their names, the Display
// functions make lines from one record, and the List functions drive them over all records. Column
// titles and widths live in the shared dispRecs table, so init_default_disp_recs must run first,
// then a sizing pass where one is wanted, then the header and the rows. Widths stay changed until
// the next initialisation. NameIndex matches machine names between the configured and the reported
// machines, with or without a domain.
DISPLAY_RECORD dispRecs[DSP_COUNT];
// The command's options, shared by all listings. The code here reads W_option (uncut columns),
// T_option (topology columns) and Cmd_Debug.
Options opts;
// ResourceManager is the host the manager is defined on and activeResd the one serving now. The
// listings compare the two to decide whether to report an alternate.
std::string ResourceManager, activeResd;

namespace {

bool resources_from_startd = false, resource_generated = false, some_startd_is_down = false;
// init_default_disp_recs sets these together with the column widths. memCell and loadText are
// steered by them, so a value is written in its long form just when its column was made wide
// enough.
bool F_FORMAT_virt_mem_64 = false, F_FORMAT_real_mem_64 = false, F_FORMAT_exe_disk_64 = false,
     F_FORMAT_load_avg_large = false, ShortFormat_wide = false;

// Uses the stored length rather than a search for the end, and escapes the text before it reaches
// a listing.
std::string text(const string& s) { return cmdPrintable(std::string_view(s.c_str(), static_cast<size_t>(s.len))); }

// Formats one value by the column's entry in dispRecs as it stands at the time of the call. A
// column widened later does not change the cells already made.
std::string cell(DispSpecs col, const std::string& t, int right = 0) {
  std::string b;
  print_with_width(b, dispRecs[col], t, right);
  return b;
}

// A header cell: the column first widened to its title.
std::string header(DispSpecs col, int right = 0) {
  // The new width stays in dispRecs, so the cells printed after the header line up with it. A
  // missing title is treated as empty.
  resize_disp_rec(dispRecs[col], dispRecs[col].title ? dispRecs[col].title : "");
  return cell(col, dispRecs[col].title ? dispRecs[col].title : "", right);
}

std::string num(int v) { return std::to_string(v); }

}  // namespace

// ---- helpers

std::string NameIndex::lower(const std::string& name) {
  std::string k = name;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 may have.
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// Files one name under up to two keys: its full lower-case form, and either the short map (no dot)
// or the map by first label (dotted). "N1.abc" goes under "n1.abc" and under "n1". The original
// spelling is kept beside the value for the final comparison.
void NameIndex::add(const std::string& name, size_t value) {
  const std::string k = lower(name);
  const size_t dot = k.find('.');
  whole_.emplace(k, std::make_pair(name, value));
  if (dot == std::string::npos) short_.emplace(k, std::make_pair(name, value));
  else long_by_label_.emplace(k.substr(0, dot), std::make_pair(name, value));
}

// Looks a name up and returns the smallest value stored for a match, or -1 for none. Values here
// are positions, so the smallest one is the match that a scan from the front would meet first.
long NameIndex::find(const std::string& name) const {
  long best = -1;
  // The maps just narrow the candidates. Machine::nameCompare makes the decision, so an equal
  // first label alone does not count as a match.
  auto scan = [&](const Map& map, const std::string& key) {
    auto [from, to] = map.equal_range(key);
    for (auto it = from; it != to; ++it)
      if ((best < 0 || it->second.second < static_cast<size_t>(best)) &&
          Machine::nameCompare(it->second.first.c_str(), name.c_str()) == 0)
        best = static_cast<long>(it->second.second);
  };
  const std::string k = lower(name);
  const size_t dot = k.find('.');
  scan(whole_, k);
  // A short name is compared with the dotted ones of the same label, and a dotted name with the
  // short ones. Looking for "n1.abc" thus also considers a stored "n1", but not a stored "n1.xyz".
  if (dot == std::string::npos) scan(long_by_label_, k);
  else scan(short_, k.substr(0, dot));
  return best;
}

// Keeps a count within 0 and max, so that it fits its column: -5 becomes 0, and 1000000 with a max
// of 999999 becomes 999999.
int p_imax(int a, int max) { return a < 0 ? 0 : std::min(a, max); }
// Like p_imax, but a negative value becomes -1 instead of 0, so it stays visible as negative in
// the listing.
int z_imax(int a, int max) { return a < 0 ? -1 : std::min(a, max); }
int64_t z_imax64(int64_t a, int64_t max) { return a < 0 ? -1 : std::min(a, max); }
double p_dmax(double d, double max) { return d < 0 ? 0 : std::min(d, max); }

// Picks the decimals that keep a load within five characters. The limits lie just under 100 and
// 1000 because of rounding: 99.996 with two decimals would print as "100.00", six characters, and
// so gets one decimal and prints as "100.0".
const char* p_ndec(double d) {
  if (d < 99.99) return "%.2f";
  if (d < 999.9) return "%.1f";
  return "%.0f";
}

// Finds the short form of a state word, ignoring case but matching the whole word: "running" gives
// "Run". A null or unlisted word gives the question marks.
std::string ShortenState(const char* t) {
  static const struct {
    const char* full;
    const char* shortened;
  } kStates[] = {{"Avail", "Avail"},   {"Running", "Run"},         {"Busy", "Busy"},   {"Suspend", "Suspnd"},
                 {"Killed", "Kill"},   {"Checkpointing", "Ckpt"},  {"Idle", "Idle"},   {"Down", "Down"},
                 {"None", "None"},     {"Flush", "Flush"},         {"Drained", "Drned"}, {"Draining", "Drning"},
                 {"Reserved", "Resrvd"}};
  // The backslashes keep the question marks and the bracket from being read as a trigraph, which
  // would turn them into another character.
  if (!t) return "(\?\?\?)";
  for (const auto& s : kStates)
    if (strcasecmp(t, s.full) == 0) return s.shortened;
  return "(\?\?\?)";
}

// Names a schedd state number. The calls in this code pass what scheddState returns, which is 0, 1
// or 7; numbers without a case give "Unknown".
std::string scheddStateText(int state) {
  switch (state) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
  }
}

// Orders records by architecture, then operating system, then name, and returns true just for
// "less", as a sort needs. Names compare character by character, so "n10" comes before "n2".
bool Name_Comp(const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b) {
  if (int c = a.arch.compare(b.arch)) return c < 0;
  if (int c = a.op_sys.compare(b.op_sys)) return c < 0;
  return a.name.compare(b.name) < 0;
}

namespace {

// Ties the word a user types after '%' to the code kept in the format list and to the column it is
// printed in.
struct Category {
  const char* word;
  int code;
  DispSpecs column;
};
// A new category needs a row here and a case in categoryValue. Without the case its cells would be
// empty.
const Category kCategories[] = {
    {"n", STATUS_MACHINE_NAME, DSP_CAT_MACHINE_NAME},  {"sca", STATUS_SCHEDD_AVAIL, DSP_CAT_SCHEDD_AVAIL},
    {"sta", STATUS_STARTD_AVAIL, DSP_CAT_STARTD_AVAIL}, {"scs", STATUS_SCHEDD_STATE, DSP_CAT_SCHEDD_STATE},
    {"sts", STATUS_STARTD_STATE, DSP_CAT_STARTD_STATE}, {"inq", STATUS_JOBS_INQ, DSP_CAT_JOBS_INQ},
    {"act", STATUS_JOBS_DISPATCH, DSP_CAT_JOBS_DISPATCH}, {"l", STATUS_LOAD_AVERAGE, DSP_CAT_LOAD_AVERAGE},
    {"i", STATUS_KBDD_IDLE, DSP_CAT_KBDD_IDLE},         {"o", STATUS_OP_SYS, DSP_CAT_OP_SYS},
    {"a", STATUS_ARCHITECTURE, DSP_CAT_ARCHITECTURE},   {"v", STATUS_VIRT_MEMORY, DSP_CAT_VIRT_MEMORY},
    {"d", STATUS_AVAIL_DISK, DSP_CAT_AVAIL_DISK},       {"m", STATUS_REAL_MEMORY, DSP_CAT_REAL_MEMORY},
    {"cpu", STATUS_NO_OF_CPUS, DSP_CAT_NO_OF_CPUS},     {"cm", STATUS_CUSTOM_METRIC, DSP_CAT_CUSTOM_METRIC}};

// Finds the column of a category code. A code without a row, such as the -1 of an invalid word,
// falls back to the machine name column.
DispSpecs categoryColumn(int code) {
  for (const Category& c : kCategories)
    if (c.code == code) return c.column;
  return DSP_CAT_MACHINE_NAME;
}

}  // namespace

// Turns words such as "%n" and "%l" into category codes. It reads up to the first word that does
// not begin with '%', so "%n", "%l", "x" gives two codes and a count of 2. An error does not stop
// the loop, so one call reports each bad word, and the result is then -1.
int GetUserFormatList(char** words, std::vector<int>& codes, int& count, const char* program) {
  codes.clear();
  count = 0;
  // A missing or empty list is refused without a message, so the caller has to report it.
  if (!words || !*words) return -1;
  int result = 0;
  for (char** w = words; *w && (*w)[0] == '%'; ++w) {
    const char* word = *w + 1;
    int code = -1;
    for (const Category& c : kCategories)
      if (std::strcmp(word, c.word) == 0) code = c.code;
    if (code == -1) {
      cmdErr(17, 89, "%1$s: 6381-296 An invalid category associated with -f or -r option has been specified.\n",
             program);
      result = -1;
    } else if (std::find(codes.begin(), codes.end(), code) != codes.end()) {
      cmdErr(17, 86, "%1$s: 6381-293 A duplicate category associated with -f or -r option has been specified.\n",
             program);
      result = -1;
    }
    // The list holds 32 codes; the words past it are still checked.
    if (static_cast<int>(codes.size()) < kMaxCategories) codes.push_back(code);
    // The count includes invalid words, duplicates and words beyond the stored maximum, so it can
    // be larger than codes.size().
    ++count;
  }
  return result;
}

// Joins the entries into one text. With delimit set, each entry after the first starts a new line
// with 22 blanks, the width of a label such as "Name                = ", so it stands under the
// first value. With 0 the entries must bring their own line ends.
std::string VectorStringToChar3(const std::vector<std::string>& list, int delimit) {
  constexpr size_t kLimit = 8190;
  std::string out;
  const std::string sep = delimit ? "\n" + std::string(22, ' ') : "";
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string piece = i == 0 ? list[i] : sep + list[i];
    // Whole entries are kept or dropped, never cut. The first one that would pass the limit ends
    // the loop, even if a later one were short enough.
    if (out.size() + piece.size() > kLimit) {
      if (opts.Cmd_Debug) {
        std::printf("Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
        std::printf("%s\n", out.c_str());
      }
      break;
    }
    out += piece;
  }
  return out;
}

// ---- records

namespace {

// The consumable-resource text: each resource "name(available,total)"
// once, joined by blanks, within `limit` characters (0: no limit).
std::string resourceText(VnMachine& m, size_t limit) {
  std::vector<std::string> list;
  for (int i = 0; i < m.resource_list.size(); ++i) {
    VnResource* r = m.resource_list[i];
    if (!r) continue;
    // A resource with 2 of 4 units free reads "name(2,4)".
    std::string t = text(r->_name) + "(" + std::to_string(r->available) + "," + std::to_string(r->initial) + ")";
    // Duplicates are found by the whole text, so the same name with other amounts is listed again.
    if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
  }
  std::string out;
  for (const std::string& t : list) {
    // The joining blank is counted for entries after the first, so the finished text never passes
    // the limit. The loop stops at the first entry that does not fit.
    const size_t add = t.size() + (out.empty() ? 0 : 1);
    if (limit && out.size() + add > limit) break;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// Puts margin blanks before each line of a text and drops a final line end: "a\nb\n" with margin 2
// becomes "  a\n  b".
std::string marginText(const std::string& t, int margin) {
  std::string out, pad(static_cast<size_t>(margin), ' ');
  size_t start = 0;
  while (start < t.size()) {
    size_t nl = t.find('\n', start);
    std::string line = t.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    out += (out.empty() ? "" : "\n") + pad + line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Reduces the schedd to a state number: 7 when it does not run on this machine, 1 when it is
// fenced, otherwise 0. scheddStateText turns these into "Down", "Drained" and "Avail".
int scheddState(const VnMachine& m) { return m.schedd_runs_here ? (m.schedd_fenced ? 1 : 0) : 7; }

}  // namespace

// Fills the flat record that the short, -f, -r, resource and MCM listings share. Texts are escaped
// here, so the display functions can print them as they are.
void CreateMachStatusShort(VnMachine& m, MACH_STATUS_SHORT& r) {
  // The record may have been used before. Starting from a fresh one keeps optional fields such as
  // mcms from carrying over.
  r = MACH_STATUS_SHORT();
  r.name = text(m.name);
  const int sstate = scheddState(m);
  r.schedd_avail = sstate == 7 ? 0 : 1;
  // Any state other than exactly "Down" counts as available, an empty one included.
  r.startd_avail = std::strcmp(m.startd_state.c_str(), "Down") == 0 ? 0 : 1;
  r.schedd_state = scheddStateText(sstate);
  r.jobs_scheduled = std::max(0, m.schedd_running);
  r.schedd_jobq = r.jobs_scheduled;
  r.startd_state = text(m.startd_state);
  r.load_avg = m.load_average < 0 ? 0 : m.load_average;
  r.kbd_idle = std::min(m.keyboard_idle, 9999);
  r.arch = text(m.architecture);
  r.op_sys = text(m.opsys);
  r.virt_mem = m.get_swap_space();
  r.real_mem = m.get_real_memory();
  r.exe_disk = m.disk;
  r.cpus = m.get_cpus();
  r.custom_metric = m.custom_metric;
  // A limit of 0 means no limit, so -W shows the full resource text.
  r.consumable_res = resourceText(m, opts.W_option ? 0 : 2048);
  // Value 0 is the one that DisplayLongFormat names RSET_MCM_AFFINITY. Other machines keep an
  // empty text, by which ListMcms sees that they have nothing to show.
  if (m.rset_support == 0 && m.mcm_manager_text.len > 0) r.mcms = marginText(text(m.mcm_manager_text), 13);
  r.supernode = m.super_node;
}

// Makes one entry for each name on the cluster's machine list, in its order, and takes the
// submit-only mark from the configuration. The presence fields keep their defaults until
// UpdateMachStatusSummary fills them from a reported machine.
std::vector<MACH_STATUS_SUMMARY> CreateMachStatusSummary(VnCluster* cluster) {
  std::vector<MACH_STATUS_SUMMARY> out;
  if (!cluster) return out;
  VnConfig* cfg = ResourceManagerApiProcess::theConfig;
  std::vector<VnMachine*> configured;
  NameIndex index;
  if (cfg)
    for (VnMachine* m : cfg->machines)
      if (m) {
        // The index must get the size before the push, since that is the position the machine is
        // about to take.
        index.add(m->name.c_str(), configured.size());
        configured.push_back(m);
      }
  for (int i = 0; i < cluster->machine_list.count; ++i) {
    MACH_STATUS_SUMMARY s;
    s.name = text(cluster->machine_list.rep[i]);
    const long at = index.find(cluster->machine_list.rep[i].c_str());
    if (at >= 0) s.submit_only = configured[static_cast<size_t>(at)]->get_submit_only() ? 1 : 0;
    out.push_back(s);
  }
  return out;
}

// The index stores positions in the summary, so the vector must keep its order as long as the
// index is in use.
NameIndex summaryIndex(const std::vector<MACH_STATUS_SUMMARY>& summary) {
  NameIndex index;
  for (size_t i = 0; i < summary.size(); ++i) index.add(summary[i].name, i);
  return index;
}

// Marks a reported machine as present in the summary. A name without an entry goes to others,
// which DisplaySummary prints as present but not on the machine list.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT& r, std::vector<MACH_STATUS_SUMMARY>& summary,
                             const NameIndex& index, std::vector<std::string>& others) {
  const long at = index.find(r.name);
  if (at < 0) {
    others.push_back(r.name);
    return;
  }
  MACH_STATUS_SUMMARY& s = summary[static_cast<size_t>(at)];
  // This mark keeps the machine out of the absent list in DisplaySummary.
  s.resd_present = 1;
  s.schedd_avail = r.schedd_avail;
  s.startd_avail = r.startd_avail;
  s.schedd_jobq = r.schedd_jobq;
}

// Adds one machine to the totals of its architecture and system pair, and makes the entry when the
// pair is new. The result is always 0.
int AppendToArchOpsysSummary(const VnMachine& m, ArchSummary& a) {
  // The first entry is kept for machines that give neither an architecture nor a system.
  // DisplaySummary passes over it while it has no machines.
  if (a.entries.empty()) a.entries.push_back({"Unknown Arch", 0, 0, 0});
  ARCH_OPSYS_SUMMARY* e = &a.entries[0];
  if (m.architecture.len > 0 || m.opsys.len > 0) {
    const std::string pair = text(m.architecture) + "/" + text(m.opsys);
    e = nullptr;
    for (ARCH_OPSYS_SUMMARY& x : a.entries)
      if (x.arch_opsys == pair) e = &x;
    if (!e) {
      if (static_cast<int>(a.entries.size()) >= a.max_len) a.max_len += 32;
      a.entries.push_back({pair, 0, 0, 0});
      // The pointer is taken after the push, because a growing vector may move its entries and
      // leave an earlier pointer dangling.
      e = &a.entries.back();
    }
  }
  e->machine_total += 1;
  e->schedd_jobq_total += std::max(0, m.schedd_running);
  e->startd_jobs_running_total += m.startd_running;
  return 0;
}

// Copies a region into plain texts. The order of the manager list is kept because its first name
// is treated as the defined manager when the cluster listings look for an alternate.
REGION_STATUS regionStatus(VnRegion& r) {
  REGION_STATUS s;
  s.name = text(r.get_name());
  string active;
  r.get_activeRegMgr(active);
  s.active_region_manager = text(active);
  Vector<string> list(0, 5);
  r.get_region_mgr_list(list);
  for (int i = 0; i < list.count; ++i) s.region_mgr_list.push_back(text(list.rep[i]));
  s.adapter_heartbeat_interval = r.get_adapterHeartbeatInterval();
  s.adapter_heartbeat_retries = r.get_adapterHeartbeatRetries();
  return s;
}

namespace {

// An empty name and the word "None" both mean that no region manager is active.
bool noManager(const std::string& a) { return a.empty() || a == "None"; }

// Indexes the reported machines by position. The pointers must not be null, as each is followed
// without a test.
NameIndex machineIndex(const std::vector<VnMachine*>& machines) {
  NameIndex index;
  for (size_t i = 0; i < machines.size(); ++i) index.add(machines[i]->name.c_str(), i);
  return index;
}

}  // namespace

// Counts the cluster's machines, daemons and region managers for the short listing. The machine
// list says what should be there, and the vector of machines says what has reported.
void CreateClusterStatusShort(VnCluster& c, CLUSTER_STATUS_SHORT& r, const std::vector<VnMachine*>& machines,
                              const std::vector<REGION_STATUS>& regions) {
  r = CLUSTER_STATUS_SHORT();
  r.total_machine = c.machine_list.count;
  const NameIndex index = machineIndex(machines);
  // A listed name with no matching machine counts as absent. The index lets a short name on the
  // list match a reported name with a domain.
  for (int i = 0; i < c.machine_list.count; ++i)
    if (index.find(c.machine_list.rep[i].c_str()) < 0) ++r.absent_machine;
  for (VnMachine* m : machines) {
    const char* st = m->startd_state.c_str();
    if (m->schedd_runs_here) {
      ++r.schedd_total;
      const int s = scheddState(*m);
      if (s != 7) ++r.schedd_avail;
      if (s == 1) ++r.schedd_drained;
      if (s == 7) ++r.schedd_down;
      r.job_steps_in_queue += std::max(0, m->schedd_running);
    }
    if (m->startd_runs_here) {
      ++r.startd_total;
      // Draining and suspended daemons still count as available here, since just "Down" is
      // excluded.
      if (strcasecmp(st, "Down") != 0) ++r.startd_avail;
      r.tasks_running += std::max(0, m->startd_running);
      // A "Drain" state is split by the work left: with 2 tasks running the machine counts as
      // draining, with none as drained.
      if (strcasecmp(st, "Down") == 0) ++r.startd_down;
      else if (strcasecmp(st, "Drain") == 0) ++(m->startd_running > 0 ? r.startd_draining : r.startd_drained);
      else if (strcasecmp(st, "Suspend") == 0) ++r.startd_suspend;
    }
  }
  for (const REGION_STATUS& g : regions) {
    r.region_total += 1;
    const bool none = noManager(g.active_region_manager);
    // The first name in the list is the defined manager. With the list a, b and b active, the
    // region adds one each to down, alternate and active; with no manager active it adds to down
    // alone.
    const bool other = !g.region_mgr_list.empty() && g.active_region_manager != g.region_mgr_list[0];
    if (none || g.region_mgr_list.empty() || other) r.region_manager_down += 1;
    if (!none && other) r.region_manager_alternate += 1;
    if (!none) r.active_region_manager += 1;
  }
}

// Collects what the long cluster listing names one by one: machines with a daemon out of service,
// and listed machines that did not report.
void CreateClusterStatusLong(VnCluster& c, CLUSTER_STATUS_LONG& r, const std::vector<VnMachine*>& machines) {
  r = CLUSTER_STATUS_LONG();
  for (VnMachine* m : machines) {
    const char* st = m->startd_state.c_str();
    const int s = scheddState(*m);
    const bool startd_off = m->startd_runs_here && (strcasecmp(st, "Down") == 0 || strcasecmp(st, "Drain") == 0 ||
                                                    strcasecmp(st, "Suspend") == 0);
    // A machine is left out when its startd is not down, draining or suspended and its schedd
    // either does not run here or is in state 0.
    if (!startd_off && (!m->schedd_runs_here || s == 0)) continue;
    UnavailableMachine u;
    u.name = text(m->name);
    // "NC" stands for a daemon that does not run on this machine, which sets it apart from one
    // that is down.
    u.schedd_state = m->schedd_runs_here ? (s == 7 ? "Down" : s == 1 ? "Drained" : s == 0 ? "Avail" : "Unknown") : "NC";
    if (!m->startd_runs_here) u.startd_state = "NC";
    else if (strcasecmp(st, "Drain") == 0) u.startd_state = m->startd_running > 0 ? "Draining" : "Drained";
    else u.startd_state = text(m->startd_state);
    r.unavailable.push_back(u);
  }
  const NameIndex index = machineIndex(machines);
  for (int i = 0; i < c.machine_list.count; ++i)
    if (index.find(c.machine_list.rep[i].c_str()) < 0) r.absent_machine_names.push_back(text(c.machine_list.rep[i]));
}

// Names the groups a machine belongs to, from supernode to sector. A value of -1 means no place on
// that level and gives no name; supernode 7 gives "supernode_007".
std::vector<std::string> topologyNames(const VnMachine& m) {
  std::vector<std::string> out;
  auto add = [&](const char* prefix, int n) {
    if (n != -1) out.push_back(cmdFormat("%s%03d", prefix, n));
  };
  add("supernode_", m.super_node);
  add("segment_", m.super_segment);
  add("shuffle_", m.shuffle_exchange_segment);
  add("sector_", m.sector);
  return out;
}

// Lists the switch networks of a machine as "id:status", in the order they are first met. Adapters
// on the same network share one entry, which is 1 as soon as one of them is connected: network 5
// with statuses 0 and 1 and network 6 with 0 give "5:1,6:0".
std::string MachineConnectivityInfo(const VnMachine& m) {
  struct Conn {
    uint64_t network_id;
    int connect_status;
  };
  std::vector<Conn> conns;
  for (int i = 0; i < m.adapter_list.size(); ++i) {
    // The cast gives null for other adapter kinds and for an empty slot, so both are passed over.
    auto* a = dynamic_cast<VnSwitchAdapter*>(m.adapter_list[i]);
    if (!a || !a->isKindOf(VN_SwitchAdapterType)) continue;
    int status = 0;
    // One connected element is enough to count the adapter as connected.
    for (int k = 0; k < a->fabric_connectivity.count; ++k)
      if (a->fabric_connectivity.rep[k] == 1) status = 1;
    const uint64_t id = a->networkId();
    auto it = std::find_if(conns.begin(), conns.end(), [&](const Conn& c) { return c.network_id == id; });
    if (it != conns.end()) {
      if (status) it->connect_status = 1;
    } else {
      conns.push_back({id, status});
    }
  }
  std::string out;
  for (const Conn& c : conns)
    out += (out.empty() ? "" : ",") + cmdFormat("%llu:%d", static_cast<unsigned long long>(c.network_id), c.connect_status);
  return out;
}

// ---- listings

void init_default_disp_recs(bool wide_short, bool vm64, bool rm64, bool disk64, bool load_large) {
  // The flags are stored beside the widths chosen from them below. The call also puts widths back
  // to their defaults, so it must come before any sizing pass, whose widening it would undo.
  ShortFormat_wide = wide_short;
  F_FORMAT_virt_mem_64 = vm64;
  F_FORMAT_real_mem_64 = rm64;
  F_FORMAT_exe_disk_64 = disk64;
  F_FORMAT_load_avg_large = load_large;
  auto s = [](DispSpecs i, const char* t, int n, int w) { set_disp_rec(dispRecs[i], t, 17, n, w); };
  s(DSP_STD_MACHINE_NAME, "Name", 215, 25);
  s(DSP_STD_SCHEDD_AVAIL, "Schedd", 216, 6);
  // Queue counts above 9999 and job counts from 1000 need the wider columns. ListShort looks for
  // such values before it calls this.
  s(DSP_STD_JOBS_INQ, "InQ", 217, wide_short ? 6 : 4);
  s(DSP_STD_JOBS_DISPATCH, "Act", 218, wide_short ? 6 : 3);
  s(DSP_STD_STARTD_STATE, "Startd", 219, 6);
  s(DSP_STD_LOAD_AVERAGE, "LdAvg", 221, 5);
  s(DSP_STD_KBDD_IDLE, "Idle", 222, 4);
  s(DSP_STD_ARCHITECTURE, "Arch", 223, 9);
  s(DSP_STD_OP_SYS, "OpSys", 224, 9);
  s(DSP_STD_SUPER_NODE, "Supenode", 296, 3);
  s(DSP_CR_MACHINE_NAME, "Machine", 227, 30);
  s(DSP_CR_CONSUMABLE_RES, "Consumable Resource(Total)", 229, -49);
  s(DSP_CAT_MACHINE_NAME, "Name", 56, 25);
  s(DSP_CAT_SCHEDD_AVAIL, "ScA", 57, 4);
  s(DSP_CAT_STARTD_AVAIL, "StA", 58, 4);
  s(DSP_CAT_SCHEDD_STATE, "Schedd", 59, 8);
  s(DSP_CAT_STARTD_STATE, "Startd", 60, 8);
  s(DSP_CAT_JOBS_INQ, "InQ", 61, 7);
  s(DSP_CAT_JOBS_DISPATCH, "Act", 62, 7);
  s(DSP_CAT_JOBS_RUNNING, "Run", 63, 7);
  // The exponent form used for large loads, such as "1.23e+03", has 8 characters and would not fit
  // in 7.
  s(DSP_CAT_LOAD_AVERAGE, "LdAvg", 64, load_large ? 11 : 7);
  s(DSP_CAT_KBDD_IDLE, "Idle", 65, 5);
  s(DSP_CAT_OP_SYS, "OpSys", 66, 8);
  s(DSP_CAT_ARCHITECTURE, "Arch", 67, 8);
  // The largest 64-bit value has 19 digits and the largest int has 10, so 20 and 12 leave room for
  // either.
  s(DSP_CAT_VIRT_MEMORY, "FreeVMemory", 68, vm64 ? 20 : 12);
  s(DSP_CAT_REAL_MEMORY, "Memory", 69, rm64 ? 20 : 12);
  s(DSP_CAT_AVAIL_DISK, "FreeDisk", 70, disk64 ? 20 : 12);
  s(DSP_CAT_NO_OF_CPUS, "Cpus", 72, 5);
  s(DSP_CAT_CUSTOM_METRIC, "CustMetric", 73, 12);
  s(DSP_CLUSTER_STATE_DOWN, "Down", 255, 10);
  s(DSP_CLUSTER_STATE_DRAINED, "Drained", 256, 10);
  s(DSP_CLUSTER_STATE_DRAINING, "Draining", 257, 10);
  s(DSP_CLUSTER_STATE_FLUSH, "Flush", 258, 10);
  s(DSP_CLUSTER_STATE_SUSPEND, "Suspend", 259, 10);
  s(DSP_CLUSTER_STATE_ALTERNATE, "Alternate", 293, 10);
  s(DSP_CLUSTER_COL1, "", 0, 10);
  s(DSP_CLUSTER_COL2, "", 0, 10);
  s(DSP_CLUSTER_MACHINE_NAME, "Name", 260, 25);
  s(DSP_CLUSTER_SCHEDD_STATE, "", 0, 8);
  s(DSP_CLUSTER_STARTD_STATE, "", 0, 8);
  s(DSP_CLUSTER_REGION_MANAGER_STATE, "", 0, 8);
  s(DSP_SUPER_NODE_NAME, "Supernode", 296, 20);
  s(DSP_SUPER_SEGMENT_NAME, "SuperSegment", 297, 20);
  s(DSP_SUPER_SHUFFLE_NAME, "ShuffleExSegment", 298, 20);
  s(DSP_SUPER_SECTOR_NAME, "Sector", 299, 20);
  s(DSP_SUPER_NUMBER_OF_MACHINES, "NMachs", 300, 6);
  s(DSP_SUPER_IDLE, "Idle", 301, 6);
}

// Does one job per call, chosen by mode: widen the name column, print the header, or print a row.
// Sizing prints nothing and has to run over all rows before the header.
void DisplayShortFormat(int mode, const MACH_STATUS_SHORT* r) {
  if (mode & SHOW_SIZING) {
    if (r) resize_disp_rec(dispRecs[DSP_STD_MACHINE_NAME], r->name);
    return;
  }
  std::string line;
  if (mode & SHOW_HEADER) {
    // With -T the table has the name, the startd state and the supernode instead of the usual nine
    // columns. The row code below makes the same choice, so header and rows agree.
    if (opts.T_option) {
      line = header(DSP_STD_MACHINE_NAME) + " " + header(DSP_STD_STARTD_STATE) + " " + header(DSP_STD_SUPER_NODE);
    } else {
      const DispSpecs cols[] = {DSP_STD_MACHINE_NAME, DSP_STD_SCHEDD_AVAIL, DSP_STD_JOBS_INQ,
                                DSP_STD_JOBS_DISPATCH, DSP_STD_STARTD_STATE, DSP_STD_LOAD_AVERAGE,
                                DSP_STD_KBDD_IDLE, DSP_STD_ARCHITECTURE, DSP_STD_OP_SYS};
      for (DispSpecs c : cols) line += (line.empty() ? "" : " ") + header(c);
    }
    cmdLine(line);
    return;
  }
  if (!(mode & SHOW_INFO) || !r) return;
  const std::string startd = ShortenState(r->startd_state.c_str());
  if (opts.T_option) {
    line = cell(DSP_STD_MACHINE_NAME, r->name) + " " + cell(DSP_STD_STARTD_STATE, startd) + " " +
           cell(DSP_STD_SUPER_NODE, num(r->supernode), 1);
  } else {
    char load[64];
    // The load is capped at 99999, which p_ndec prints without decimals. A load of 123.46 prints
    // as "123.5", so the text stays within five characters.
    std::snprintf(load, sizeof load, p_ndec(r->load_avg), p_dmax(r->load_avg, 99999.0));
    line = cell(DSP_STD_MACHINE_NAME, r->name) + " " + cell(DSP_STD_SCHEDD_AVAIL, ShortenState(r->schedd_state.c_str())) +
           " " + cell(DSP_STD_JOBS_INQ, num(p_imax(r->schedd_jobq, 999999)), 1) + " " +
           cell(DSP_STD_JOBS_DISPATCH, num(p_imax(r->jobs_scheduled, 999999)), 1) + " " +
           cell(DSP_STD_STARTD_STATE, startd) + " " + cell(DSP_STD_LOAD_AVERAGE, load) + " " +
           cell(DSP_STD_KBDD_IDLE, num(p_imax(r->kbd_idle, 9999)), 1) + " " + cell(DSP_STD_ARCHITECTURE, r->arch) +
           " " + cell(DSP_STD_OP_SYS, r->op_sys);
  }
  cmdLine(line);
}

namespace {

// Writes a size for the table. In a narrow column a value over the int range is shown as
// 2147483647, so 3000000000 appears as that. Negative values become -1 in both forms.
std::string memCell(int64_t v, bool wide) {
  if (wide) return cmdFormat("%lld", static_cast<long long>(z_imax64(v, std::numeric_limits<int64_t>::max())));
  return num(static_cast<int>(z_imax64(v, 2147483647)));
}

// Loads over 999.99 switch to the exponent form, so 1234.5 reads "1.23e+03". The table does so
// just when its column was widened for it, and the raw rows do so each time.
std::string loadText(double v, bool raw) {
  if ((raw || F_FORMAT_load_avg_large) && v > 999.99) return cmdFormat("%.2e", v);
  return cmdFormat("%.2f", v);
}

// The value of category `code` in the -f table (raw: as the -r rows).
std::string categoryValue(int code, const MACH_STATUS_SHORT& r, bool raw) {
  // Raw values go out with full state words and without the caps, because they need not fit a
  // column. The table shortens and limits the same fields.
  switch (code) {
    case STATUS_MACHINE_NAME: return r.name;
    case STATUS_SCHEDD_AVAIL: return num(r.schedd_avail);
    case STATUS_STARTD_AVAIL: return num(r.startd_avail);
    case STATUS_SCHEDD_STATE: return raw ? r.schedd_state : ShortenState(r.schedd_state.c_str());
    case STATUS_STARTD_STATE: return raw ? r.startd_state : ShortenState(r.startd_state.c_str());
    case STATUS_JOBS_INQ: return num(raw ? r.schedd_jobq : p_imax(r.schedd_jobq, 999999));
    case STATUS_JOBS_DISPATCH: return num(raw ? r.jobs_scheduled : p_imax(r.jobs_scheduled, 999999));
    case STATUS_LOAD_AVERAGE: return loadText(r.load_avg, raw);
    case STATUS_KBDD_IDLE: return num(raw ? r.kbd_idle : p_imax(r.kbd_idle, 9999));
    case STATUS_OP_SYS: return r.op_sys;
    case STATUS_ARCHITECTURE: return r.arch;
    case STATUS_VIRT_MEMORY:
      return raw ? cmdFormat("%lld", static_cast<long long>(r.virt_mem)) : memCell(r.virt_mem, F_FORMAT_virt_mem_64);
    case STATUS_REAL_MEMORY:
      return raw ? cmdFormat("%lld", static_cast<long long>(r.real_mem)) : memCell(r.real_mem, F_FORMAT_real_mem_64);
    case STATUS_AVAIL_DISK:
      return raw ? cmdFormat("%lld", static_cast<long long>(r.exe_disk)) : memCell(r.exe_disk, F_FORMAT_exe_disk_64);
    case STATUS_NO_OF_CPUS: return num(raw ? r.cpus : z_imax(r.cpus, 9999));
    case STATUS_CUSTOM_METRIC: return num(r.custom_metric);
    default: return "";
  }
}

}  // namespace

void DisplayUser_F_Format(int mode, const std::vector<int>& codes, const MACH_STATUS_SHORT* r) {
  // Of all columns just the machine name is widened to its content.
  if (mode & SHOW_SIZING) {
    if (r) resize_disp_rec(dispRecs[DSP_CAT_MACHINE_NAME], r->name);
    return;
  }
  std::string line;
  for (size_t i = 0; i < codes.size(); ++i) {
    const DispSpecs col = categoryColumn(codes[i]);
    if (i) line += " ";
    // Header and rows share this loop, so both get the same columns in the same order with the
    // same blanks between them.
    if (mode & SHOW_HEADER) line += header(col);
    else if (r) line += cell(col, categoryValue(codes[i], *r, false));
  }
  // With neither a header nor a record to show, no empty line is printed.
  if ((mode & SHOW_HEADER) || r) cmdLine(line);
}

// Prints one record as raw values joined by '!', with no padding. A machine "n1" with 8 cpus,
// asked for by name and cpus, gives "n1!8".
void DisplayUser_R_Format(const std::vector<int>& codes, const MACH_STATUS_SHORT& r) {
  std::string line;
  for (size_t i = 0; i < codes.size(); ++i) line += (i ? "!" : "") + categoryValue(codes[i], r, true);
  cmdLine(line);
}

namespace {

// Makes the name cell of the resource and MCM listings, where '#' marks a machine whose startd is
// down and '-' a cut name.
std::string machineCell(const MACH_STATUS_SHORT& r) {
  const bool down = r.startd_avail == 0;
  std::string n = r.name;
  if (opts.W_option) {
    // The '#' is part of the length, so both forms hold at most 128 characters.
    if (n.size() > (down ? 127u : 128u)) n.resize(down ? 127 : 128);
    return down ? n + "#" : n;
  }
  // Without -W the cell is at most 30 long. A name of 35 is cut to 29 and "-", or to 28 and "-#"
  // when the startd is down.
  if (!down) return n.size() <= 30 ? n : n.substr(0, 29) + "-";
  return n.size() <= 29 ? n + "#" : n.substr(0, 28) + "-#";
}

}  // namespace

void DisplayMachineResourceFormat(int mode, const MACH_STATUS_SHORT* r) {
  if (mode & SHOW_SIZING) {
    if (r) resize_disp_rec(dispRecs[DSP_CR_MACHINE_NAME], machineCell(*r));
    return;
  }
  if (mode & SHOW_HEADER) {
    cmdLine(header(DSP_CR_MACHINE_NAME) + " " + header(DSP_CR_CONSUMABLE_RES));
    return;
  }
  // The dashes follow the current column widths, so the separator has to come after the sizing and
  // the header.
  if (mode & SHOW_SEPARATOR) {
    std::string a, b;
    print_separator(a, dispRecs[DSP_CR_MACHINE_NAME], "-");
    print_separator(b, dispRecs[DSP_CR_CONSUMABLE_RES], "-");
    cmdLine(a + " " + b);
    return;
  }
  if (!r) return;
  // Remembered for the footnote that explains '#', which ListResources prints after the last row.
  if (r->startd_avail == 0) some_startd_is_down = true;
  cmdLine(cell(DSP_CR_MACHINE_NAME, machineCell(*r)) + " " + cell(DSP_CR_CONSUMABLE_RES, r->consumable_res));
}

// A null record asks for the heading. Otherwise the machine name stands on its own line, with the
// MCM text below it already indented by CreateMachStatusShort.
void DisplayMCMFormat(const MACH_STATUS_SHORT* r) {
  if (!r) {
    std::printf("%s\n", "Machine               MCM details ");
    std::printf("%s\n", "--------------------- -------------------------------------------------");
    return;
  }
  std::printf("%s\n", machineCell(*r).c_str());
  std::printf("%s\n", r->mcms.c_str());
}

void ListShort(std::vector<MACH_STATUS_SHORT>& recs) {
  // The normal queue column holds 4 digits and the job column 3, so one larger value widens both
  // for the whole table. The -T table has neither column and skips the search.
  bool wide = false;
  if (!opts.T_option)
    for (const MACH_STATUS_SHORT& r : recs)
      if (r.schedd_jobq > 9999 || r.jobs_scheduled >= 1000) wide = true;
  init_default_disp_recs(wide, false, false, false, false);
  // Without -W the name column keeps its default width. Records outside the chosen topology are
  // ignored, as they will not be printed.
  if (opts.W_option)
    for (const MACH_STATUS_SHORT& r : recs)
      if (r.in_topology) DisplayShortFormat(SHOW_SIZING, &r);
  DisplayShortFormat(SHOW_HEADER, nullptr);
  for (const MACH_STATUS_SHORT& r : recs)
    if (r.in_topology) DisplayShortFormat(SHOW_INFO, &r);
}

// Prints the -f table. It first looks at the records to be shown to find which columns need their
// wide form, because the widths must be fixed before the first line goes out.
void ListUserF(std::vector<MACH_STATUS_SHORT>& recs, const std::vector<int>& codes) {
  bool vm = false, rm = false, dk = false, ld = false;
  for (const MACH_STATUS_SHORT& r : recs) {
    if (!r.in_topology) continue;
    if (r.load_avg > 999.99 || r.load_avg < -999.99) ld = true;
    // 2147483648 is the first value above the cap of the narrow form, so from there on the column
    // turns wide and memCell prints the true value.
    if (r.virt_mem >= 2147483648LL) vm = true;
    if (r.real_mem >= 2147483648LL) rm = true;
    if (r.exe_disk >= 2147483648LL) dk = true;
  }
  init_default_disp_recs(false, vm, rm, dk, ld);
  if (opts.W_option)
    for (const MACH_STATUS_SHORT& r : recs)
      if (r.in_topology) DisplayUser_F_Format(SHOW_SIZING, codes, &r);
  DisplayUser_F_Format(SHOW_HEADER, codes, nullptr);
  for (const MACH_STATUS_SHORT& r : recs)
    if (r.in_topology) DisplayUser_F_Format(SHOW_INFO, codes, &r);
}

// Raw rows have neither a header nor column widths, so no setup of dispRecs is needed.
void ListUserR(const std::vector<MACH_STATUS_SHORT>& recs, const std::vector<int>& codes) {
  for (const MACH_STATUS_SHORT& r : recs)
    if (r.in_topology) DisplayUser_R_Format(codes, r);
}

void ListResources(const std::vector<MACH_STATUS_SHORT>& recs, const char* program) {
  init_default_disp_recs(false, false, false, false, false);
  bool any = false;
  for (const MACH_STATUS_SHORT& r : recs)
    if (r.in_topology && !r.consumable_res.empty()) any = true;
  // When none of the chosen machines has resources, a notice replaces the table. If at least one
  // has, those without any are still listed, with an empty cell.
  if (!any) {
    cmdOut(17, 209, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n", program,
           "consumable resources");
    return;
  }
  if (opts.W_option)
    for (const MACH_STATUS_SHORT& r : recs)
      if (r.in_topology) DisplayMachineResourceFormat(SHOW_SIZING, &r);
  DisplayMachineResourceFormat(SHOW_HEADER, nullptr);
  DisplayMachineResourceFormat(SHOW_SEPARATOR, nullptr);
  for (const MACH_STATUS_SHORT& r : recs)
    if (r.in_topology) DisplayMachineResourceFormat(SHOW_INFO, &r);
  // Keeps the blank line before the footnotes to one, however many of them follow.
  bool noted = false;
  if (resources_from_startd) {
    cmdLine("");
    cmdOut(17, 114, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    noted = true;
  }
  if (resource_generated) {
    if (!noted) cmdLine("");
    cmdOut(17, 154, "Resources with \"<\" appended to their names were created automatically.\n");
    noted = true;
  }
  // The flag is raised while the rows are printed, so this test must stay after the loop over
  // them.
  if (some_startd_is_down) {
    if (!noted) cmdLine("");
    cmdOut(17, 112, "Varn_startd daemons of machines with \"#\" appended to their names are down.\n");
  }
}

void ListMcms(const std::vector<MACH_STATUS_SHORT>& recs, const char* program) {
  // The notice replaces the listing when no chosen machine has MCM text.
  bool any = false;
  for (const MACH_STATUS_SHORT& r : recs)
    if (r.in_topology && !r.mcms.empty()) any = true;
  if (!any) {
    cmdOut(17, 209, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n", program,
           "MCMs");
    return;
  }
  DisplayMCMFormat(nullptr);
  for (const MACH_STATUS_SHORT& r : recs)
    if (r.in_topology) DisplayMCMFormat(&r);
}

// Reads the serving manager's host from the process object. If there is no object or no host,
// activeResd keeps its earlier value.
void updateActiveResd() {
  ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
  if (p && !p->resmgr_host.empty()) activeResd = cmdPrintable(p->resmgr_host);
}

// Prints the totals per architecture, where the resource manager runs, and which machines are
// submit-only, absent or unlisted. The summary must already have been updated from the reported
// machines, or they would appear as absent.
void DisplaySummary(const std::vector<MACH_STATUS_SUMMARY>& summary, const ArchSummary& arch,
                    const std::vector<std::string>& others) {
  int machines = 0, jobs = 0, running = 0;
  for (size_t i = 0; i < arch.entries.size(); ++i) {
    const ARCH_OPSYS_SUMMARY& e = arch.entries[i];
    if (i == 0 && e.machine_total == 0) continue;
    // The name is padded and also cut to 22 characters, which keeps the number columns in line.
    cmdOut(17, 234, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", e.arch_opsys.c_str(),
           e.machine_total, e.schedd_jobq_total, e.startd_jobs_running_total);
    machines += e.machine_total;
    jobs += e.schedd_jobq_total;
    running += e.startd_jobs_running_total;
  }
  cmdOut(17, 235, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", machines, jobs,
         running);
  cmdOut(0, 0, "\n");
  // The refresh comes before the texts below and the absent test, since both use activeResd.
  updateActiveResd();
  if (activeResd == ResourceManager) {
    std::printf("The Resource Manager is defined on %s\n\n", activeResd.c_str());
  } else {
    std::printf("The Resource Manager is defined on %s, but is unusable\n", ResourceManager.c_str());
    std::printf("Alternate Resource Manager is serving from %s\n", activeResd.c_str());
    std::printf("\n");
  }
  std::vector<std::string> submit_only, absent;
  // A submit-only machine is never called absent, and neither is the host of the serving resource
  // manager.
  for (const MACH_STATUS_SUMMARY& s : summary) {
    if (s.submit_only) submit_only.push_back(s.name);
    else if (!s.resd_present && Machine::nameCompare(s.name.c_str(), activeResd.c_str()) != 0) absent.push_back(s.name);
  }
  if (!submit_only.empty()) {
    if (submit_only.size() == 1) cmdOut(17, 78, "The following machine is marked SUBMIT_ONLY\n");
    else cmdOut(17, 79, "The following machines are marked SUBMIT_ONLY\n");
    for (const std::string& n : submit_only) cmdOut(17, 6, "%1$s\n", n.c_str());
    cmdOut(0, 0, "\n");
  }
  if (absent.empty()) {
    cmdOut(17, 2, "All machines on the machine_list are present.\n");
  } else {
    if (absent.size() == 1) cmdOut(17, 80, "The following machine is absent\n");
    else cmdOut(17, 81, "The following %1$d machines are marked absent\n", static_cast<int>(absent.size()));
    for (const std::string& n : absent) cmdOut(17, 6, "%1$s\n", n.c_str());
    cmdOut(0, 0, "\n");
  }
  if (!others.empty()) {
    cmdOut(0, 0, "\n");
    if (others.size() == 1) cmdOut(17, 83, "The following machine is present, but not on the machine_list.\n");
    else
      cmdOut(17, 84, "The following %1$d machines are present, but not on the machine_list.\n",
             static_cast<int>(others.size()));
    for (const std::string& n : others) cmdOut(17, 6, "%1$s\n", n.c_str());
  }
}

void DisplayClusterShortFormat(const CLUSTER_STATUS_SHORT& r) {
  init_default_disp_recs(false, false, false, false, false);
  // The cap of nine digits keeps a count within the ten-wide columns.
  auto n = [](int v) { return num(p_imax(v, 999999999)); };
  std::string t;
  // Present machines are the listed ones less the absent: 10 listed and 2 absent print as 8/10.
  t += "Active   " + cell(DSP_CLUSTER_COL1, n(r.total_machine - r.absent_machine), 1) + "/" + n(r.total_machine) + "\n";
  t += "Schedd   " + cell(DSP_CLUSTER_COL1, n(r.schedd_avail), 1) + "/" + cell(DSP_CLUSTER_COL1, n(r.schedd_total)) +
       cell(DSP_CLUSTER_COL2, n(r.job_steps_in_queue), 1) + " job steps\n";
  t += "Startd   " + cell(DSP_CLUSTER_COL1, n(r.startd_avail), 1) + "/" + cell(DSP_CLUSTER_COL1, n(r.startd_total)) +
       cell(DSP_CLUSTER_COL2, n(r.tasks_running), 1) + " running tasks\n";
  t += "RegionMgr" + cell(DSP_CLUSTER_COL1, n(r.active_region_manager), 1) + "/" + n(r.region_total) + "\n";
  updateActiveResd();
  if (activeResd == ResourceManager)
    t += cmdFormat("The Resource Manager is defined on %s\n", activeResd.c_str());
  else
    t += cmdFormat("The Resource Manager is defined on %s, but is unusable\nAlternate Resource Manager is serving from %s\n",
                   ResourceManager.c_str(), activeResd.c_str());
  t += "\n\n";
  t += "Absent:   " + cell(DSP_CLUSTER_STATE_DOWN, n(r.absent_machine), 1) + "\n";
  // Each count uses the same column entry as its title, and the ten blanks match the width of the
  // row label, so the numbers stand under their titles.
  t += "Startd:   " + header(DSP_CLUSTER_STATE_DOWN, 1) + " " + header(DSP_CLUSTER_STATE_SUSPEND, 1) + "\n" +
       std::string(10, ' ') + cell(DSP_CLUSTER_STATE_DOWN, n(r.startd_down), 1) + " " +
       cell(DSP_CLUSTER_STATE_SUSPEND, n(r.startd_suspend), 1) + "\n";
  t += "Schedd:   " + header(DSP_CLUSTER_STATE_DOWN, 1) + " " + header(DSP_CLUSTER_STATE_DRAINED, 1) + " " +
       header(DSP_CLUSTER_STATE_DRAINING, 1) + "\n" + std::string(10, ' ') +
       cell(DSP_CLUSTER_STATE_DOWN, n(r.schedd_down), 1) + " " + cell(DSP_CLUSTER_STATE_DRAINED, n(r.schedd_drained), 1) +
       " " + cell(DSP_CLUSTER_STATE_DRAINING, n(r.schedd_draining), 1) + "\n";
  t += "RegionMgr:" + header(DSP_CLUSTER_STATE_DOWN, 1) + " " + header(DSP_CLUSTER_STATE_ALTERNATE, 1) + "\n" +
       std::string(10, ' ') + cell(DSP_CLUSTER_STATE_DOWN, n(r.region_manager_down), 1) + " " +
       cell(DSP_CLUSTER_STATE_ALTERNATE, n(r.region_manager_alternate), 1) + "\n";
  cmdLine(t);
}

void DisplayClusterLongFormat(const CLUSTER_STATUS_LONG& r, const std::vector<REGION_STATUS>& regions) {
  init_default_disp_recs(false, false, false, false, false);
  // With -W the name column is widened before the header is made, so that header and rows share
  // the final width.
  if (opts.W_option)
    for (const UnavailableMachine& u : r.unavailable) resize_disp_rec(dispRecs[DSP_CLUSTER_MACHINE_NAME], u.name);
  std::string t;
  if (!r.unavailable.empty()) {
    t += header(DSP_CLUSTER_MACHINE_NAME) + " schedd   startd\n";
    for (const UnavailableMachine& u : r.unavailable)
      t += cell(DSP_CLUSTER_MACHINE_NAME, u.name) + " " + cell(DSP_CLUSTER_SCHEDD_STATE, u.schedd_state) + " " +
           cell(DSP_CLUSTER_STARTD_STATE, u.startd_state) + " \n";
    t += "\n";
  }
  if (!r.absent_machine_names.empty()) {
    t += cmdFormat("%d machines are absent:\n", static_cast<int>(r.absent_machine_names.size()));
    for (const std::string& n : r.absent_machine_names) t += "    " + n + "\n";
    t += "\n";
  }
  updateActiveResd();
  if (activeResd == ResourceManager)
    t += cmdFormat("The Resource Manager is defined on %s.\n\n", activeResd.c_str());
  else
    t += cmdFormat("The Resource Manager is defined on %s, but is unusable\nAlternate Resource Manager is serving from %s.\n",
                   ResourceManager.c_str(), activeResd.c_str());
  t += "\n\n";
  for (const REGION_STATUS& g : regions) {
    const bool none = noManager(g.active_region_manager);
    // The first listed manager is the defined one. The comparison goes through nameCompare, the
    // same test that NameIndex ends with.
    const bool first_is_active = !g.region_mgr_list.empty() &&
                                 Machine::nameCompare(g.region_mgr_list[0].c_str(), g.active_region_manager.c_str()) == 0;
    t += "The Region Manager for " + g.name + " is defined on ";
    if (none || !first_is_active)
      t += (g.region_mgr_list.empty() ? std::string() : g.region_mgr_list[0]) + " but is unusable";
    else
      t += g.active_region_manager;
    t += ".\n";
    // With a as the defined manager and b serving, the region gets a line saying a is unusable and
    // one naming b as alternate. Without an active manager the second line says that none is
    // serving.
    if (none) t += "There is no Region Manager serving " + g.name + ".\n";
    else if (!g.region_mgr_list.empty() && !first_is_active)
      t += "Alternate Region Manager is serving from " + g.active_region_manager + ".\n";
  }
  cmdLine(t);
}

void DisplayRegionFormat(const REGION_STATUS& r) {
  std::printf("%s: %s\n", r.name.c_str(), r.active_region_manager.c_str());
}

namespace {

// Each word is followed by a blank, the last one included.
std::string joinWords(const Vector<string>& v) {
  std::string out;
  for (int i = 0; i < v.count; ++i) out += text(v.rep[i]) + " ";
  return out;
}

long nonNegative(long v) { return v < 0 ? 0 : v; }

}  // namespace

// Gathers classes, starters, steps and expressions for the long listing. A machine with a run
// policy is described from it; one without falls back to its configured classes and limits, and
// its expressions stay unset.
RUN_POLICY_TEXT runPolicyText(const VnMachine& m) {
  RUN_POLICY_TEXT r;
  const VnRunpolicy* p = m.runpolicy;
  if (!p) {
    // Without a run policy: what the machine's configuration gives.
    for (int i = 0; i < m.class_list.count; ++i) r.classes += text(m.class_list.rep[i]) + " ";
    r.step_ids = joinWords(m.step_list);
    r.max_starters = m.cfg_max_starters;
    r.dstg_max_starters = m.cfg_dstg_max_starters;
    r.prestarted_starters = m.cfg_prestarted_starters;
    return r;
  }
  r.has_policy = true;
  r.max_starters = p->max_starters;
  r.dstg_max_starters = p->dstg_max_starters;
  r.prestarted_starters = p->prestarted_starters;
  // A negative maximum means no limit and becomes the largest int, so it can go through std::min
  // below.
  int limit = p->max_starters < 0 ? 2147483647 : p->max_starters;
  // Without a startd no job can start here. The limit of 0 makes the number for each class 0,
  // which leaves the class list empty.
  if (!m.startd_runs_here) limit = 0;
  std::vector<std::string> steps;
  for (int i = 0; i < p->runclass_list.size(); ++i) {
    const VnRunclass* c = p->runclass_list[i];
    if (!c) continue;
    // A class without a maximum of its own takes the machine's.
    const int n = c->max_jobs_per_class < 0 ? limit : std::min(c->max_jobs_per_class, limit);
    // With a machine limit of 8, a class maximum of 12 shows as 8, one of 3 as 3 and a negative
    // one as 8. A class that comes to 0 is not listed.
    if (n != 0) r.classes += text(c->class_name) + "(" + std::to_string(n) + ") ";
    // Steps are collected even for a class that was just left out, and a step listed under several
    // classes is kept once.
    for (int k = 0; k < c->step_list.count; ++k) {
      const std::string id = text(c->step_list.rep[k]);
      if (std::find(steps.begin(), steps.end(), id) == steps.end()) steps.push_back(id);
    }
  }
  for (size_t i = 0; i < steps.size(); ++i) r.step_ids += (i ? " " : "") + steps[i];
  // The expressions are the cluster's, which every daemon reads from the
  // configuration (the machine's run policy does not carry them).
  const VnConfig* cfg = ResourceManagerApiProcess::theConfig;
  const VnCluster* c = cfg ? cfg->cluster : nullptr;
  if (c) {
    r.start_expr = text(c->start_expr);
    r.suspend_expr = text(c->suspend_expr);
    r.continue_expr = text(c->continue_expr);
    r.vacate_expr = text(c->vacate_expr);
    r.kill_expr = text(c->kill_expr);
  }
  return r;
}

// Prints the full description of a machine, one label per line. A null machine prints the dividing
// line instead. The region may be null, which leaves out the heartbeat lines.
void DisplayLongFormat(VnMachine* mp, const REGION_STATUS* region) {
  if (!mp) {
    cmdOut(17, 74, "===============================================================================\n");
    return;
  }
  VnMachine& m = *mp;
  const std::string name = text(m.name);
  const bool startd_avail = std::strcmp(m.startd_state.c_str(), "Down") != 0;
  const int sstate = scheddState(m);
  std::vector<std::string> adapters;
  for (int i = 0; i < m.adapter_list.size(); ++i) {
    VnAdapter* a = m.adapter_list[i];
    if (!a) continue;
    std::string t = text(a->adapter_name) + "(" + text(a->network_type) + "," + text(a->interface_name) + "," +
                    text(a->interface_address) + "," + text(a->interface_netmask) + ")";
    // Adapters whose five texts are all equal are listed once.
    if (std::find(adapters.begin(), adapters.end(), t) == adapters.end()) adapters.push_back(t);
  }
  // Each label is padded so that its value starts at the 23rd character, which is why adapter and
  // MCM continuation lines are indented by 22.
  auto line = [](int number, const char* format, const std::string& v) { cmdOut(17, number, format, v.c_str()); };
  auto iline = [](int number, const char* format, long v) { cmdOut(17, number, format, v); };
  line(8, "Name                = %1$s\n", name);
  line(9, "Machine             = %1$s\n", name);
  line(294, "Machine Group       = %1$s\n", text(m.machine_group_name));
  line(10, "Arch                = %1$s\n", text(m.architecture));
  line(11, "OpSys               = %1$s\n", text(m.opsys));
  line(305, "Island              = %1$s\n", "");
  line(117, "VirtualMemory       = %1$s\n", std::to_string(nonNegative(m.get_swap_space())) + " kb");
  line(118, "Disk                = %1$s\n", std::to_string(m.disk) + " kb");
  cmdOut(17, 16, "KeyboardIdle        = %1$d\n", std::min(m.keyboard_idle, 9999));
  line(119, "Tmp                 = %1$s\n", std::to_string(m.tmp) + " kb");
  cmdOut(17, 18, "LoadAvg             = %1$f\n", m.load_average < 0 ? 0.0 : m.load_average);
  // Worked out once here, since the classes, starters, expressions and step ids are printed far
  // apart.
  const RUN_POLICY_TEXT policy = runPolicyText(m);
  line(19, "ConfiguredClasses   = %1$s\n", policy.classes);
  line(23, "Pool                = %1$s\n", joinWords(m.get_pool_list()));
  line(93, "FabricConnectivity  = %1$s\n", MachineConnectivityInfo(m));
  line(24, "Adapter             = %1$s\n", VectorStringToChar3(adapters, 1));
  line(25, "Feature             = %1$s\n", joinWords(m.feature_list));
  cmdOut(17, 26, "Max_Starters        = %1$d\n", policy.max_starters);
  // A negative limit is shown as the largest int, meaning no limit.
  cmdOut(17, 247, "Max_Dstg_Starters   = %1$d\n", policy.dstg_max_starters < 0 ? 2147483647 : policy.dstg_max_starters);
  cmdOut(17, 132, "Prestarted_Starters = %1$d\n", policy.prestarted_starters);
  line(131, "Total Memory        = %1$s\n", std::to_string(nonNegative(m.get_total_real_memory())) + " mb");
  line(120, "Memory              = %1$s\n", std::to_string(nonNegative(m.get_real_memory())) + " mb");
  line(121, "FreeRealMemory      = %1$s\n", std::to_string(m.free_real_memory) + " mb");
  const long lp_size = m.get_large_page_size();
  // A page size of 0 or less reads "undefined", and the two memory lines below then come to 0
  // bytes.
  line(128, "LargePageSize       = %1$s\n", lp_size <= 0 ? std::string("undefined") : AbbreviatedByteFormat2(lp_size));
  line(129, "LargePageMemory     = %1$s\n",
       AbbreviatedByteFormat2(nonNegative(m.get_large_page_count()) * nonNegative(lp_size)));
  line(130, "FreeLargePageMemory = %1$s\n", AbbreviatedByteFormat2(nonNegative(m.large_page_free) * nonNegative(lp_size)));
  iline(122, "PagesFreed          = %1$ld\n", m.pages_freed);
  iline(123, "PagesScanned        = %1$ld\n", m.pages_scanned);
  iline(124, "PagesPagedIn        = %1$ld\n", m.pages_paged_in);
  iline(125, "PagesPagedOut       = %1$ld\n", m.pages_paged_out);
  line(99, "ConsumableResources = %1$s\n", resourceText(m, 2048));
  // While the startd is down, a time of 0 is passed on instead of the stored configuration time.
  line(28, "ConfigTimeStamp     = %1$s\n", NLS_Time_r(startd_avail ? m.startd_configtime : 0));
  cmdOut(17, 29, "Cpus                = %1$d\n", m.get_cpus());
  static const char* const kRset[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED", "RSET_NONE"};
  // The range is tested before the table is indexed. Values outside 0 to 3 read as RSET_NONE.
  const char* rset = m.rset_support >= 0 && m.rset_support < 4 ? kRset[m.rset_support] : "RSET_NONE";
  std::printf("RSetSupportType     = %s\n", rset);
  if (m.rset_support == 0) {
    std::string mcms = marginText(text(m.mcm_manager_text), 22);
    // All lines were indented by 22, but the first one follows the label directly, so its blanks
    // are removed. A text of blanks and line ends alone prints as empty.
    size_t b = mcms.find_first_not_of(" \n");
    std::printf("Mcms                = %s\n", b == std::string::npos ? "" : mcms.substr(b).c_str());
  }
  cmdOut(17, 30, "Speed               = %1$f\n", m.get_machine_speed());
  line(31, "Subnet              = %1$s\n", text(m.get_subnet()));
  cmdOut(17, 32, "MasterMachPriority  = %1$f\n", m.master_node_exclusive ? 1.0 : 0.0);
  cmdOut(17, 33, "CustomMetric        = %1$d\n", m.custom_metric);
  cmdOut(17, 34, "StartdAvail         = %1$d\n", startd_avail ? 1 : 0);
  line(35, "State               = %1$s\n", text(m.startd_state));
  line(36, "EnteredCurrentState = %1$s\n", NLS_Time_r(m.startd_enteredstate));
  line(37, "START               = %1$s\n", policy.start_expr);
  line(38, "SUSPEND             = %1$s\n", policy.suspend_expr);
  line(39, "CONTINUE            = %1$s\n", policy.continue_expr);
  line(40, "VACATE              = %1$s\n", policy.vacate_expr);
  line(41, "KILL                = %1$s\n", policy.kill_expr);
  // No daemon keeps a machine mode: the line has its empty form.
  line(82, "Machine Mode        = %1$s\n", "");
  cmdOut(17, 43, "ScheddAvail         = %1$d\n", sstate == 7 ? 0 : 1);
  line(44, "ScheddState         = %1$s\n", scheddStateText(sstate));
  cmdOut(17, 45, "ScheddRunning       = %1$d\n", m.schedd_running);
  const char* const kCounts[] = {"Pending             = %1$d\n", "Starting            = %1$d\n",
                                 "Idle                = %1$d\n", "Unexpanded          = %1$d\n",
                                 "Held                = %1$d\n", "Removed             = %1$d\n",
                                 "RemovedPending      = %1$d\n", "Completed           = %1$d\n"};
  // The message number is built from the position, from 46 for "Pending" to 53 for "Completed", so
  // the labels must keep this order.
  for (int i = 0; i < 8; ++i) cmdOut(17, 46 + i, kCounts[i], 0);
  cmdOut(17, 54, "TotalJobs           = %1$d\n", std::max(0, m.schedd_running));
  line(133, "Running Steps       = %1$s\n", policy.step_ids);
  line(213, "SMT                 = %1$s\n",
       m.smt_state == 0 ? "Disabled" : (m.smt_state == 1 || m.smt_state == 3) ? "Enabled" : "Not Supported");
  line(253, "Region              = %1$s\n", text(m.getMyRegion()));
  line(55, "TimeStamp           = %1$s\n", NLS_Time_r(m.startd_enteredstate));
  // An interval of 0 counts as not set, and both heartbeat lines are then left out.
  if (region && region->adapter_heartbeat_interval != 0) {
    cmdOut(17, 249, "AdapterHBInterval   = %1$d\n", region->adapter_heartbeat_interval);
    cmdOut(17, 250, "AdapterHBRetries    = %1$d\n", region->adapter_heartbeat_retries);
  }
  if (m.energy_aware_flag) {
    std::string freqs;
    // A comma follows each frequency but the last. The division turns 2400000 into "2.40 GHZ".
    for (int i = 0; i < m.supported_frequencies.count; ++i)
      freqs += cmdFormat(i + 1 < m.supported_frequencies.count ? "%.2f GHZ," : "%.2f GHZ",
                         m.supported_frequencies.rep[i] / 1000000.0);
    cmdOut(17, 306, "Current Frequency   = %1$.2f GHZ\n", m.power_frequency / 1000000.0);
    line(307, "Supported Freq. List= %1$s\n", freqs);
  }
}

// Prints a machine's name and its distinct adapters, or a notice when it has none with a name. A
// null machine prints the dividing line.
void DisplayAdapterLongFormat(VnMachine* m) {
  if (!m) {
    cmdOut(17, 74, "===============================================================================\n");
    return;
  }
  std::vector<std::string> list;
  for (int i = 0; i < m->adapter_list.size(); ++i) {
    VnAdapter* a = m->adapter_list[i];
    if (!a || a->adapter_name.len == 0) continue;
    // Each entry ends its own line, which is why the list is joined below without a delimiter.
    std::string t = text(a->adapter_name) + "(" + text(a->network_type) + "," + text(a->interface_name) + "," +
                    text(a->interface_address) + "," + text(a->interface_netmask) + ")\n";
    if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
  }
  const std::string adapters = VectorStringToChar3(list, 0);
  std::printf("%s\n", text(m->name).c_str());
  if (!adapters.empty()) std::printf("%s\n", adapters.c_str());
  else cmdOut(17, 252, "No adapters are available.\n\n");
}

// Counts machines and idle machines per supernode or, with across set, per segment, shuffle and
// sector. The result is the number of machines left out because a number was out of range.
int DisplaySuper(const std::vector<VnMachine*>& machines, bool across) {
  init_default_disp_recs(false, false, false, false, false);
  constexpr int kSupernodes = 512, kLevelSize = 6;
  // Entries are placed by group number, so the table comes out in numeric order whatever the order
  // of the machines.
  std::vector<SUPER_STATUS> supers(kSupernodes);
  std::vector<SUPER_STATUS> levels[3] = {std::vector<SUPER_STATUS>(kLevelSize), std::vector<SUPER_STATUS>(kLevelSize),
                                         std::vector<SUPER_STATUS>(kLevelSize)};
  static const char* const kPrefix[] = {"segment_", "shuffle_", "sector_"};
  int skipped = 0;
  auto count = [](SUPER_STATUS& e, const char* prefix, int n, const VnMachine& m) {
    // The name is set by the first machine of a group. An empty name thus marks a group without
    // machines, which the table passes over.
    if (e.group.empty()) e.group = cmdFormat("%s%03d", prefix, n);
    e.machs_num += 1;
    if (std::strcmp(m.startd_state.c_str(), "Idle") == 0) e.idle_machs += 1;
  };
  for (VnMachine* m : machines) {
    if (!across) {
      // -1 means no supernode was given. Such a machine is passed over without being counted as
      // skipped.
      if (m->super_node == -1) continue;
      if (m->super_node < 0 || m->super_node >= kSupernodes) {
        ++skipped;
        continue;
      }
      count(supers[static_cast<size_t>(m->super_node)], "supernode_", m->super_node, *m);
      continue;
    }
    const int nums[3] = {m->super_segment, m->shuffle_exchange_segment, m->sector};
    // The three levels are checked before any is counted, so one number out of range keeps the
    // machine out of all three tables and adds 1 to skipped.
    bool out = false;
    for (int l = 0; l < 3; ++l)
      if (nums[l] != -1 && (nums[l] < 0 || nums[l] >= kLevelSize)) out = true;
    if (out) {
      ++skipped;
      continue;
    }
    // A machine adds to each level on which it has a number, so it can appear in up to three
    // tables.
    for (int l = 0; l < 3; ++l)
      if (nums[l] != -1) count(levels[l][static_cast<size_t>(nums[l])], kPrefix[l], nums[l], *m);
  }
  auto table = [](DispSpecs first, const std::vector<SUPER_STATUS>& entries) {
    // The header comes first because it widens the columns to their titles, and the rows then use
    // those widths.
    cmdLine(header(first) + " " + header(DSP_SUPER_NUMBER_OF_MACHINES) + "      " + header(DSP_SUPER_IDLE));
    for (const SUPER_STATUS& e : entries)
      if (!e.group.empty())
        cmdLine(cell(first, e.group) + " " + cell(DSP_SUPER_NUMBER_OF_MACHINES, num(p_imax(e.machs_num, 999999))) +
                "      " + cell(DSP_SUPER_IDLE, num(p_imax(e.idle_machs, 999999))));
  };
  if (!across) {
    table(DSP_SUPER_NODE_NAME, supers);
  } else {
    table(DSP_SUPER_SEGMENT_NAME, levels[0]);
    table(DSP_SUPER_SHUFFLE_NAME, levels[1]);
    table(DSP_SUPER_SECTOR_NAME, levels[2]);
  }
  return skipped;
}

// Copies the coefficients, one entry per frequency, from parallel lists: position i in each list
// belongs to the same frequency.
void CreateEnergyCoeffsStatusShort(const VnCoEfficients& c, ENERGY_COEFFS_STATUS& status) {
  status.energy_coefficients.clear();
  for (int i = 0; i < c.frequencies.count; ++i) {
    // An entry without its six factors leaves no coefficients at all.
    const Vector<double>* factors[] = {&c.fa, &c.fb, &c.fc, &c.fd, &c.fe, &c.ff};
    // All six lists are checked before position i is read from any of them, as a shorter one would
    // be read past its end.
    for (const Vector<double>* f : factors)
      if (i >= f->count) {
        status.energy_coefficients.clear();
        return;
      }
    ENERGY_COEFFICIENTS e;
    e.power_frequency = c.frequencies.rep[i];
    e.power_factor_a = c.fa.rep[i];
    e.power_factor_b = c.fb.rep[i];
    e.power_factor_c = c.fc.rep[i];
    e.power_factor_d = c.fd.rep[i];
    e.power_factor_e = c.fe.rep[i];
    e.power_factor_f = c.ff.rep[i];
    status.energy_coefficients.push_back(e);
  }
}

// Writes one block per frequency with a blank line after it, and one more line end after the last.
// 2401000.7 is cut to 2401000 and shown as "2.40 GHZ".
std::string EnergyCoeffsText(const ENERGY_COEFFS_STATUS& status) {
  std::string text;
  for (const ENERGY_COEFFICIENTS& e : status.energy_coefficients) {
    // Kilohertz cut to a whole number, shown in gigahertz up to 9.
    const double ghz = p_dmax(std::trunc(e.power_frequency) / 1000000, 9.0);
    text += "Frequency: " + cmdFormat("%.2f GHZ\n", ghz);
    text += "Coefficients: " + cmdFormat("A = %.2f  ", e.power_factor_a) + cmdFormat("B = %.2f  ", e.power_factor_b) +
            cmdFormat("C = %.2f  ", e.power_factor_c) + cmdFormat("D = %.2f  ", e.power_factor_d) +
            cmdFormat("E = %.2f  ", e.power_factor_e) + cmdFormat("F = %.2f\n", e.power_factor_f);
    text += "\n";
  }
  return text + "\n";
}

void DisplayEnergyCoeffsStatusShort(const ENERGY_COEFFS_STATUS* status) {
  if (status) cmdLine(EnergyCoeffsText(*status));
}

}  // namespace vnrstatus

// ---- machine groups

namespace vnrstatus {

// A machine belongs to a group if it names the group itself or if the group lists it. Both may be
// true, but it is still added once.
std::vector<VnMachine*> groupMachines(VnMachineGroup& g, const std::vector<VnMachine*>& machines) {
  std::vector<VnMachine*> out;
  for (VnMachine* m : machines)
    if (std::strcmp(m->machine_group_name.c_str(), g._name.c_str()) == 0 || g.has_member(m->name)) out.push_back(m);
  return out;
}

// Finds the members from the configuration rather than from the machines that reported, so a
// member that is down is still counted. The entry named "default" is passed over.
std::vector<std::string> configuredMembers(VnMachineGroup& g) {
  std::vector<std::string> out;
  VnConfig* cfg = ResourceManagerApiProcess::theConfig;
  if (!cfg) return out;
  for (VnMachine* m : cfg->machines)
    if (m && m->name.len > 0 && std::strcmp(m->name.c_str(), "default") != 0 &&
        (std::strcmp(m->machine_group_name.c_str(), g._name.c_str()) == 0 || g.has_member(m->name)))
      out.push_back(text(m->name));
  return out;
}

// Sums the daemons and tasks of a group over the machines given. The record is reset first, and
// negative counters count as 0.
void CreateMachineGroupStatusShort(const std::string& name, const std::vector<VnMachine*>& machines, int configured,
                                   MACHINE_GROUP_STATUS_SHORT& r) {
  r = MACHINE_GROUP_STATUS_SHORT();
  r.machine_group_name = name;
  for (VnMachine* m : machines) {
    if (scheddState(*m) != 7) ++r.schedd_avail;
    if (m->schedd_runs_here) ++r.schedd_total;
    r.schedd_total_job_steps += std::max(0, m->schedd_running);
    r.jobs_scheduled += std::max(0, m->schedd_running);
    if (strcasecmp(m->startd_state.c_str(), "Down") != 0) ++r.startd_avail;
    if (m->startd_runs_here) ++r.startd_total;
    r.startd_total_running_tasks += std::max(0, m->startd_running);
  }
  // This is the configured number passed in, not the size of the vector, so the two differ when a
  // member has not reported.
  r.number_of_machines = configured;
}

void DisplayMachineGroupShortFormat(int mode, const MACHINE_GROUP_STATUS_SHORT* r) {
  if (mode & SHOW_SIZING) {
    if (r) resize_disp_rec(dispRecs[DSP_MACHINE_GROUP_NAME], r->machine_group_name);
    return;
  }
  if (mode & SHOW_HEADER) {
    std::string line;
    // The header walks the enum values from first to last, so the group columns must stay together
    // in the enum and in the order in which they are shown.
    for (int c = DSP_MACHINE_GROUP_NAME; c <= DSP_MACHINE_GROUP_NUMBER_OF_MACHINES; ++c)
      line += header(static_cast<DispSpecs>(c)) + " ";
    cmdLine(line);
    return;
  }
  if (!r) return;
  auto n = [](int v) { return num(p_imax(v, 999999)); };
  cmdLine(cell(DSP_MACHINE_GROUP_NAME, r->machine_group_name) + cell(DSP_MACHINE_GROUP_COL1, n(r->schedd_avail), 1) +
          "/" + cell(DSP_MACHINE_GROUP_COL2, n(r->schedd_total)) + " " +
          cell(DSP_MACHINE_GROUP_INQ, n(r->schedd_total_job_steps)) + " " +
          cell(DSP_MACHINE_GROUP_ACT, n(r->jobs_scheduled)) + " " + cell(DSP_MACHINE_GROUP_COL3, n(r->startd_avail), 1) +
          "/" + cell(DSP_MACHINE_GROUP_COL4, n(r->startd_total)) + " " +
          cell(DSP_MACHINE_GROUP_RUN, n(r->startd_total_running_tasks)) + " " +
          cell(DSP_MACHINE_GROUP_NUMBER_OF_MACHINES, n(r->number_of_machines)));
}

void ListMachineGroups(const std::vector<MACHINE_GROUP_STATUS_SHORT>& rows) {
  // The general setup leaves the group columns alone, so their titles and widths are set right
  // after it.
  init_default_disp_recs(false, false, false, false, false);
  auto s = [](DispSpecs i, const char* t, int n, int w) { set_disp_rec(dispRecs[i], t, 17, n, w); };
  s(DSP_MACHINE_GROUP_NAME, "GROUP_NAME", 261, 25);
  // The title spans two columns of 6 and the slash between them, which makes 13. The startd title
  // does the same.
  s(DSP_MACHINE_GROUP_SCHEDD, "   Schedd", 263, 13);
  s(DSP_MACHINE_GROUP_INQ, "InQ", 217, 6);
  s(DSP_MACHINE_GROUP_ACT, "Act", 218, 6);
  s(DSP_MACHINE_GROUP_STARTD, "   Startd", 264, 13);
  s(DSP_MACHINE_GROUP_RUN, "Run", 220, 6);
  s(DSP_MACHINE_GROUP_NUMBER_OF_MACHINES, "NMachs", 262, 6);
  for (DispSpecs c : {DSP_MACHINE_GROUP_COL1, DSP_MACHINE_GROUP_COL2, DSP_MACHINE_GROUP_COL3, DSP_MACHINE_GROUP_COL4})
    s(c, "", 0, 6);
  if (opts.W_option)
    for (const MACHINE_GROUP_STATUS_SHORT& r : rows) DisplayMachineGroupShortFormat(SHOW_SIZING, &r);
  DisplayMachineGroupShortFormat(SHOW_HEADER, nullptr);
  for (const MACHINE_GROUP_STATUS_SHORT& r : rows) DisplayMachineGroupShortFormat(SHOW_INFO, &r);
}

// Prints the long description of a group, taking its counts from CreateMachineGroupStatusShort. A
// null group prints the dividing line through DisplayLongFormat.
void DisplayMachineGroupLongFormat(VnMachineGroup* g, const std::vector<VnMachine*>& machines) {
  if (!g) {
    DisplayLongFormat(nullptr, nullptr);
    return;
  }
  const std::vector<std::string> members = configuredMembers(*g);
  std::string list, explicitly;
  for (const std::string& m : members) list += (list.empty() ? "" : " ") + m;
  // These are the names written in the group itself, while the machine list above also holds
  // machines that name the group on their own side.
  for (int i = 0; i < g->members.count; ++i) explicitly += text(g->members.rep[i]) + " ";
  MACHINE_GROUP_STATUS_SHORT r;
  CreateMachineGroupStatusShort(text(g->_name), machines, static_cast<int>(members.size()), r);
  // Each machine adds to at most one of the five counts, whatever the case of its state word.
  int down = 0, suspend = 0, idle = 0, running = 0, busy = 0;
  for (VnMachine* m : machines) {
    const char* st = m->startd_state.c_str();
    if (strcasecmp(st, "Down") == 0) ++down;
    else if (strcasecmp(st, "Suspend") == 0) ++suspend;
    else if (strcasecmp(st, "Idle") == 0) ++idle;
    else if (strcasecmp(st, "Running") == 0) ++running;
    else if (strcasecmp(st, "Busy") == 0) ++busy;
  }
  std::string state;
  // States without machines are left out, so one machine down and three idle read "Down(1) Idle(3)
  // ".
  if (down > 0) state += "Down(" + num(down) + ") ";
  if (suspend > 0) state += "Suspend(" + num(suspend) + ") ";
  if (idle > 0) state += "Idle(" + num(idle) + ") ";
  if (running > 0) state += "Running(" + num(running) + ") ";
  if (busy > 0) state += "Busy(" + num(busy) + ")";
  std::string schedd_state;
  const int schedd_down = r.schedd_total - r.schedd_avail;
  if (schedd_down > 0) schedd_state += "Down(" + num(schedd_down) + ") ";
  if (r.schedd_avail > 0) schedd_state += "Running(" + num(r.schedd_avail) + ") ";
  auto line = [](int number, const char* format, const std::string& v) { cmdOut(17, number, format, v.c_str()); };
  line(8, "Name                = %1$s\n", r.machine_group_name);
  line(265, "Machine List        = %1$s\n", list);
  cmdOut(17, 266, "Number of Machines  = %1$d\n", r.number_of_machines);
  line(267, "ConfiguredClasses   = %1$s\n", "");
  line(268, "Pool                = %1$s\n", "");
  line(269, "Feature             = %1$s\n", "");
  cmdOut(17, 270, "Max_Starters        = %1$d\n", 0);
  cmdOut(17, 271, "Max_Dstg_Starters   = %1$d\n", 0);
  cmdOut(17, 272, "Prestarted_Starters = %1$d\n", 0);
  line(292, "Machine Mode        = %1$s\n", "");
  cmdOut(17, 273, "Speed               = %1$f\n", 1.0);
  line(274, "ReservationPermitted= %1$s\n", "F");
  line(275, "Region              = %1$s\n", text(g->region_name));
  line(305, "Island              = %1$s\n", "");
  line(276, "Explicitly Defined  = %1$s\n", explicitly);
  cmdOut(17, 277, "StartdAvail         = %1$d\n", r.startd_avail);
  line(278, "State               = %1$s\n", state);
  cmdOut(17, 279, "Running Tasks       = %1$d\n", r.startd_total_running_tasks);
  cmdOut(17, 280, "ScheddAvail         = %1$d\n", r.schedd_avail);
  line(281, "ScheddState         = %1$s\n", schedd_state);
  cmdOut(17, 282, "ScheddRunning       = %1$d\n", r.jobs_scheduled);
  const char* const kCounts[] = {"Pending             = %1$d\n", "Starting            = %1$d\n",
                                 "Idle                = %1$d\n", "Unexpanded          = %1$d\n",
                                 "Held                = %1$d\n", "Removed             = %1$d\n",
                                 "RemovePending       = %1$d\n", "Completed           = %1$d\n"};
  // As in the machine listing, the message number follows from the position, here from 283 to 290.
  for (int i = 0; i < 8; ++i) cmdOut(17, 283 + i, kCounts[i], 0);
  cmdOut(17, 291, "TotalJobs           = %1$d\n", r.schedd_total_job_steps);
}

}  // namespace vnrstatus
