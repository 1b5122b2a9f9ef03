// VnqDisplay: the job listings of the job query command.
#include "commands/vnrq/VnqDisplay.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "commands/common/CmdMessage.h"
#include "commands/vnrq/VnqGlobals.h"
#include "commands/vnrq/VnqStatus.h"
#include "lib/model/Job.h"
#include "lib/ui/VnrApi.h"

// Turns job and step records into the command's printed listings: the standard table, the table of
// user-chosen columns and the raw lines. DisplayJobRecords drives the work in up to two walks over
// the steps: the first drops steps with an impossible state, counts the rest, prints raw and long
// output and, under W_option, sizes columns; the second prints the two tables. Header, separator,
// sizing and rows share the column records in dispRecs, so init_default_disp_recs must run before
// a listing and sizing must come before the header. Standard rows are not printed as they are
// made; they gather in query_status_lines and come out sorted at the end.
DISPLAY_RECORD dispRecs[DSP_LAST];

namespace {

// Ties a category word to its bit and its column. A new category needs a row here and a case in
// commonValue, or in both fValue and rValue; without the case its cells come out empty.
const struct {
  const char* word;
  int bit;
  DispSpecs column;
} kCategories[] = {
    {"jn", QRY_JOB_NAME, DSP_CAT_JOB_NAME},
    {"sn", QRY_STEP_NAME, DSP_CAT_STEP_NAME},
    {"id", QRY_STEP_ID, DSP_CAT_STEP_ID},
    {"o", QRY_OWNER, DSP_CAT_OWNER},
    {"st", QRY_STATUS, DSP_CAT_STATUS},
    {"dq", QRY_QUEUE_DATE, DSP_CAT_QUEUE_DATE},
    {"dd", QRY_DISPATCH_DATE, DSP_CAT_DISPATCH_DATE},
    {"dc", QRY_COMPLETION_DATE, DSP_CAT_COMPLETION_DATE},
    {"dh", QRY_HOLD_DATE, DSP_CAT_HOLD_DATE},
    {"cc", QRY_COMPLETION_CODE, DSP_CAT_COMPLETION_CODE},
    {"is", QRY_VIRT_IM_SIZE, DSP_CAT_VIRT_IM_SIZE},
    {"jt", QRY_JOB_TYPE, DSP_CAT_JOB_TYPE},
    {"nh", QRY_NUM_HOSTS_ALLOC, DSP_CAT_NUM_HOSTS_ALLOC},
    {"nw", QRY_NUM_USER_WIN_ALLOC, DSP_CAT_NUM_USER_WIN_ALLOC},
    {"gl", QRY_VN_GROUP, DSP_CAT_VN_GROUP},
    {"gu", QRY_UNIX_GROUP, DSP_CAT_UNIX_GROUP},
    {"a", QRY_ACCT_NUM, DSP_CAT_ACCT_NUM},
    {"h", QRY_HOST_NAME, DSP_CAT_HOST_NAME},
};

// Answers -1 for a bit without a row, which includes the -1 that GetUserFormatList stores for an
// unknown word. Callers must test for it before they index dispRecs.
int columnOf(int bit) {
  for (const auto& c : kCategories)
    if (c.bit == bit) return c.column;
  return -1;
}

// These states let a completion date show. 9 and 13 are missing from codeState below, so a step in
// state 9 can show its date while its completion code stays blank.
bool endState(int s) { return s == 8 || s == 9 || s == 10 || s == 12 || s == 13 || s == 14; }
bool codeState(int s) { return s == 8 || s == 10 || s == 12 || s == 14; }

// A higher rank prints earlier. States without a case get 6, so a step in state 20 lands below
// state 19 (9) and above state 6 (3).
int stateRank(int state) {
  switch (state) {
    case 3: return 15;
    case 2: return 14;
    case 1: return 13;
    case 0: return 12;
    case 15: return 11;
    case 17: return 10;
    case 19: return 9;
    case 6: return 3;
    case 10: return 2;
    case 8: return 1;
    default: return 6;
  }
}

// A title may be null, as for DSP_CAT_START_DATE, and building a string or string_view from a null
// pointer is undefined, so null becomes an empty text here.
const char* headerText(const DISPLAY_RECORD& r) { return r.title ? r.title : ""; }

// Appends one cell (one blank before every cell but the first).
void addCell(std::string& line, bool& first, DISPLAY_RECORD& r, std::string_view value) {
  if (!first) line += ' ';
  first = false;
  append_with_width(line, r, value, 0);
}

// Covers both an empty machine list and a null first slot; the callers take the empty text as "no
// machine to show".
std::string firstMachine(const VNQ_STEP* s) {
  if (s->machine.empty() || !s->machine[0]) return std::string();
  return s->machine[0]->name;
}

// Counts of the summary line.
struct Counts {
  int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
  // Each counted state raises total and exactly one other counter, so the five always add up to
  // total. A state without a case, such as an end state, is not counted at all, and the summary
  // can therefore name fewer steps than the table has rows. An idle step (0) with a user or system
  // hold counts as held, not as waiting.
  void count(const VNQ_STEP* s) {
    switch (s->status) {
      case 0:
      case 15:
        ++total;
        if (s->flags & (VNQS_USER_HOLD | VNQS_SYSTEM_HOLD)) ++held; else ++waiting;
        break;
      case 1: case 2: case 21: case 22: ++total; ++pending; break;
      case 3: case 23: case 24: case 25: case 26: ++total; ++running; break;
      case 17: case 18: case 19: ++total; ++held; break;
      case 20: ++total; ++preempted; break;
      default: break;
    }
  }
};

// The values both listings show alike; nullopt for the others.  The
// formatted listing shows a running step's machine without its domain.
std::optional<std::string> commonValue(const VNQ_STEP* s, int bit, bool trim_host) {
  // The answer has two kinds of nothing: an empty string is a finished value, a blank cell, while
  // nullopt tells fValue or rValue to work the value out in its own way.
  const VNQ_JOB* j = s->p_job;
  int running = 0, idle = 0;
  switch (bit) {
    case QRY_JOB_NAME: return j->name;
    case QRY_STEP_NAME: return s->name;
    case QRY_OWNER: return j->uname;
    case QRY_STATUS: return GetStepStatus(s->status, s->flags, 2, running, idle, s->psid);
    // Blank in both listings. Returning nullopt instead would pass the bit on to switches that
    // have no case for it.
    case QRY_NUM_USER_WIN_ALLOC: return std::string();
    case QRY_VN_GROUP: return s->group_name;
    case QRY_UNIX_GROUP: return j->gname;
    case QRY_ACCT_NUM: return s->account;
    case QRY_HOST_NAME: {
      std::string m = firstMachine(s);
      if (m.empty()) return m;
      // Called for running and idle, which it sets through its arguments; the status text is
      // dropped. A step that is neither gets a blank cell even when it has a machine.
      GetStepStatus(s->status, s->flags, 2, running, idle, s->psid);
      if (running) return trim_host ? trim_domain(m) : m;
      if (idle) return std::string("(alloc)");
      return std::string();
    }
    default: return std::nullopt;
  }
}

// Table cells: shared values first, then forms kept short enough for a column. rValue gives the
// same facts without these limits.
std::string fValue(const VNQ_STEP* s, int bit) {
  if (std::optional<std::string> v = commonValue(s, bit, true)) return *v;
  const VNQ_JOB* j = s->p_job;
  char buf[64];
  switch (bit) {
    case QRY_STEP_ID: return CreateIdString(s, 24, 18, 10);
    case QRY_QUEUE_DATE: return j->q_date > 0 ? CreateTimeString(j->q_date, 0) : std::string();
    case QRY_DISPATCH_DATE: return s->dispatch_time > 0 ? CreateTimeString(s->dispatch_time, 0) : std::string();
    // A completion date in the record stays hidden until the step is in an end state, even when it
    // is above zero.
    case QRY_COMPLETION_DATE:
      return endState(s->status) && s->completion_date > 0 ? CreateTimeString(s->completion_date, 0) : std::string();
    case QRY_HOLD_DATE: return s->start_date > 0 ? CreateTimeString(s->start_date, 0) : std::string();
    case QRY_COMPLETION_CODE: {
      if (!codeState(s->status)) return std::string();
      // Keeps the number within the three places of the CC column: 1234 becomes 999 and -15
      // becomes -1. The raw listing prints the true code.
      int cc = s->completion_code < 0 ? -1 : (s->completion_code > 999 ? 999 : s->completion_code);
      std::snprintf(buf, sizeof buf, "%d", cc);
      return buf;
    }
    case QRY_VIRT_IM_SIZE:
      // The limit is the largest number of 11 digits, the width given to Im.Size. 99999999999
      // prints as it is; 100000000000 would need 12 places and prints as 1.000e+11.
      if (s->image_size > 99999999999L)
        std::snprintf(buf, sizeof buf, "%.3e", static_cast<double>(s->image_size));
      else
        std::snprintf(buf, sizeof buf, "%ld", s->image_size);
      return buf;
    case QRY_JOB_TYPE:
      return s->step_mode == 0 ? "SER" : s->step_mode == 1 ? "PAR" : s->step_mode == 2 ? "PVM3" : "";
    case QRY_NUM_HOSTS_ALLOC: {
      // Fits the four places of the NM column: 12000 becomes 9999, and any negative count becomes
      // -1, where the raw listing shows 0.
      int n = s->machine_count < 0 ? -1 : (s->machine_count > 9999 ? 9999 : s->machine_count);
      std::snprintf(buf, sizeof buf, "%d", n);
      return buf;
    }
    default: return std::string();
  }
}

// The sizing walk fits just these columns to their values. The others are fitted to their header
// text alone, so their values must stay within the set width by themselves, as the clamps in
// fValue see to.
bool widenedByW(int bit) {
  return bit == QRY_JOB_NAME || bit == QRY_STEP_NAME || bit == QRY_STEP_ID || bit == QRY_OWNER ||
         bit == QRY_VN_GROUP || bit == QRY_UNIX_GROUP || bit == QRY_ACCT_NUM || bit == QRY_HOST_NAME;
}

// Raw values carry no column limits: machine names keep their domain, numbers are not clamped, and
// dates are asked for in the other form of CreateTimeString (1 in place of 0).
std::string rValue(const VNQ_STEP* s, int bit) {
  if (std::optional<std::string> v = commonValue(s, bit, false)) return *v;
  const VNQ_JOB* j = s->p_job;
  char buf[64];
  switch (bit) {
    case QRY_STEP_ID:
      // Joins the whole identifier instead of fitting it to 24 places: from_host "n1", cluster 12,
      // proc 0 and schedd_host "s1" give "n1.12.0@s1".
      return s->id.from_host + cmdFormat(".%d.%d@%s", s->id.cluster, s->id.proc, j->schedd_host.c_str());
    case QRY_QUEUE_DATE: return j->q_date >= 1 ? CreateTimeString(j->q_date, 1) : std::string();
    case QRY_DISPATCH_DATE: return s->dispatch_time >= 1 ? CreateTimeString(s->dispatch_time, 1) : std::string();
    case QRY_COMPLETION_DATE:
      return endState(s->status) && s->completion_date >= 1 ? CreateTimeString(s->completion_date, 1)
                                                            : std::string();
    case QRY_HOLD_DATE: return s->start_date >= 1 ? CreateTimeString(s->start_date, 1) : std::string();
    case QRY_COMPLETION_CODE:
      if (!codeState(s->status)) return std::string();
      std::snprintf(buf, sizeof buf, "%d", s->completion_code);
      return buf;
    case QRY_VIRT_IM_SIZE: std::snprintf(buf, sizeof buf, "%ld", s->image_size); return buf;
    case QRY_JOB_TYPE:
      if (s->step_mode == 1) return s->mpich_job ? "MPICH Parallel" : "General Parallel";
      return s->step_mode == 2 ? "PVM3" : s->step_mode == 0 ? "Serial" : "";
    case QRY_NUM_HOSTS_ALLOC:
      std::snprintf(buf, sizeof buf, "%d", s->machine_count >= 1 ? s->machine_count : 0);
      return buf;
    default: return std::string();
  }
}

}  // namespace

// Sets up every DispSpecs entry below DSP_LAST; a new entry needs a line here, or its title stays
// unset. Sizing changes these same records, so another call is what brings back the starting
// widths.
void init_default_disp_recs() {
  set_disp_rec(dispRecs[DSP_STD_STEP_ID], "Id", 14, 760, 24);
  set_disp_rec(dispRecs[DSP_STD_OWNER], "Owner", 14, 761, 10);
  set_disp_rec(dispRecs[DSP_STD_QUEUE_DATE], "Submitted", 14, 762, 11);
  set_disp_rec(dispRecs[DSP_STD_STATUS], "ST", 14, 763, 2);
  set_disp_rec(dispRecs[DSP_STD_CLASS], "Class", 14, 765, 12);
  set_disp_rec(dispRecs[DSP_STD_HOST_NAME], "Running On", 14, 766, -11);
  set_disp_rec(dispRecs[DSP_CAT_JOB_NAME], "Job Name", 14, 147, 20);
  set_disp_rec(dispRecs[DSP_CAT_STEP_NAME], "Step Name", 14, 148, 20);
  set_disp_rec(dispRecs[DSP_CAT_STEP_ID], "Step Id", 14, 149, 24);
  set_disp_rec(dispRecs[DSP_CAT_OWNER], "Owner", 14, 150, 11);
  set_disp_rec(dispRecs[DSP_CAT_STATUS], "ST", 14, 151, 2);
  set_disp_rec(dispRecs[DSP_CAT_QUEUE_DATE], "Queue Date", 14, 152, 11);
  set_disp_rec(dispRecs[DSP_CAT_DISPATCH_DATE], "Disp. Date", 14, 153, 11);
  set_disp_rec(dispRecs[DSP_CAT_START_DATE], nullptr, 14, 0, 0);
  set_disp_rec(dispRecs[DSP_CAT_COMPLETION_DATE], "Comp. Date", 14, 154, 11);
  set_disp_rec(dispRecs[DSP_CAT_HOLD_DATE], "Hold Until", 14, 155, 11);
  set_disp_rec(dispRecs[DSP_CAT_COMPLETION_CODE], "CC", 14, 156, 3);
  set_disp_rec(dispRecs[DSP_CAT_VIRT_IM_SIZE], "Im.Size", 14, 158, 11);
  set_disp_rec(dispRecs[DSP_CAT_JOB_TYPE], "Type", 14, 159, 4);
  set_disp_rec(dispRecs[DSP_CAT_NUM_HOSTS_ALLOC], "NM", 14, 160, 4);
  set_disp_rec(dispRecs[DSP_CAT_NUM_USER_WIN_ALLOC], "NW", 14, 161, 4);
  set_disp_rec(dispRecs[DSP_CAT_CLASS], "Class", 14, 162, 10);
  set_disp_rec(dispRecs[DSP_CAT_VN_GROUP], "VN Group", 14, 163, 10);
  set_disp_rec(dispRecs[DSP_CAT_UNIX_GROUP], "Unix Group", 14, 164, 10);
  set_disp_rec(dispRecs[DSP_CAT_ACCT_NUM], "Account", 14, 165, 8);
  set_disp_rec(dispRecs[DSP_CAT_HOST_NAME], "Running On", 14, 166, 24);
}

// On -2 the bit is still set to the category found, so the caller can store it; on -1 it stays -1.
int CheckUserFormat(const char* word, const std::vector<int>& list, int count, int& bit) {
  bit = -1;
  if (!word) return -1;
  for (const auto& c : kCategories) {
    if (std::strcmp(word, c.word) != 0) continue;
    bit = c.bit;
    // Stops at the shorter of count and the list's real size, so a count that is too large cannot
    // read past the end.
    for (int i = 0; i < count && i < static_cast<int>(list.size()); ++i)
      if (list[i] == bit) return -2;
    return 0;
  }
  return -1;
}

int GetUserFormatList(char*** cursor, std::vector<int>& list, int& count) {
  list.clear();
  count = 0;
  // No words at all gives -1 without a message; the caller has to tell the user.
  if (!cursor || !*cursor || !**cursor) return -1;
  char** w = *cursor;
  // A first word without a percent sign is no category: the answer is 0 with an empty list and the
  // cursor unmoved, so success does not promise that count is above zero.
  if ((*w)[0] != '%') return 0;
  int rc = 0;
  while (*w && (*w)[0] == '%') {
    int bit = -1;
    // The +1 steps over the percent sign, so "%id" is looked up as "id". The list built so far
    // serves to find duplicates.
    int r = CheckUserFormat(*w + 1, list, static_cast<int>(list.size()), bit);
    if (r == -1) {
      cmdErr(17, 89, "%1$s: 6381-296 An invalid category associated with -f or -r option has been specified.\n",
             MyName);
      rc = -1;
    } else if (r == -2) {
      cmdErr(17, 86, "%1$s: 6381-293 A duplicate category associated with -f or -r option has been specified.\n",
             MyName);
      rc = -1;
    }
    // Refused words are stored too and the loop goes on, so one run reports all the bad words.
    // "%id %xx %id" gives two messages, the list 4, -1, 4, count 3 and the result -1.
    list.push_back(bit);
    ++w;
  }
  *cursor = w;
  count = static_cast<int>(list.size());
  return rc;
}

// One function serves all four passes so that header, separator and rows use the same column
// records in the same order. Header and separator come without a step, which is why the null check
// stands below them.
void DisplayStepStandard(int pass, VNQ_STEP* step, int) {
  std::string line;
  bool first = true;
  if (pass == SHOW_HEADER) {
    for (int c = DSP_STD_STEP_ID; c <= DSP_STD_HOST_NAME; ++c) {
      // Fits the column to its title before the title is printed; the separator and the rows that
      // follow then work from the same fitted record.
      resize_disp_rec(dispRecs[c], headerText(dispRecs[c]));
      addCell(line, first, dispRecs[c], headerText(dispRecs[c]));
    }
    cmdLine(line);
    return;
  }
  if (pass == SHOW_SEPARATOR) {
    for (int c = DSP_STD_STEP_ID; c <= DSP_STD_HOST_NAME; ++c) {
      std::string sep;
      print_separator(sep, dispRecs[c], "-");
      if (!first) line += ' ';
      first = false;
      line += sep;
    }
    cmdLine(line);
    return;
  }
  if (!step || !step->p_job) return;
  const VNQ_JOB* j = step->p_job;
  std::string id = CreateIdString(step, 24, 18, 10);
  // Measures the three columns fitted to their values, then leaves without building a row. The
  // identifier is made by the same call as for the printed row, so the measured and the printed
  // text agree.
  if (pass == SHOW_SIZING) {
    resize_disp_rec(dispRecs[DSP_STD_STEP_ID], id);
    resize_disp_rec(dispRecs[DSP_STD_OWNER], j->uname);
    resize_disp_rec(dispRecs[DSP_STD_CLASS], step->jobclass);
    return;
  }
  struct tm tm {};
  time_t q = j->q_date;
  localtime_r(&q, &tm);
  // "%2d/%-2d %02d:%02d" of month, day, hour and minute (each below 100).
  char submitted[16];
  {
    // Always writes 11 characters and the closing zero. March 7 at 9:05 becomes " 3/7  09:05": the
    // month is padded on the left, the day on the right, and hours and minutes with a zero.
    char* p = submitted;
    // Two places: one digit padded on its left (right-adjusted) or right.
    auto put = [&p](int v, char pad, bool right_adjusted) {
      if (v >= 10) {
        *p++ = static_cast<char>('0' + v / 10);
        *p++ = static_cast<char>('0' + v % 10);
      } else if (right_adjusted) {
        *p++ = pad;
        *p++ = static_cast<char>('0' + v);
      } else {
        *p++ = static_cast<char>('0' + v);
        *p++ = pad;
      }
    };
    // tm_mon counts from 0, so January needs the +1.
    put(tm.tm_mon + 1, ' ', true);
    *p++ = '/';
    put(tm.tm_mday, ' ', false);
    *p++ = ' ';
    put(tm.tm_hour, '0', true);
    *p++ = ':';
    put(tm.tm_min, '0', true);
    *p = '\0';
  }
  int running = 0, idle = 0;
  std::string st = GetStepStatus(step->status, step->flags, 2, running, idle, step->psid);
  std::string on;
  // A running step with this cluster option shows the option's word in place of a machine name.
  // When it is not running the cell stays empty, as for other steps.
  if (strcasecmp(step->cluster_option.c_str(), "scale_across") == 0) {
    if (running) on = "scale_across";
  } else if (running) {
    on = trim_domain(firstMachine(step));
  }
  line.reserve(80);
  addCell(line, first, dispRecs[DSP_STD_STEP_ID], id);
  addCell(line, first, dispRecs[DSP_STD_OWNER], j->uname);
  addCell(line, first, dispRecs[DSP_STD_QUEUE_DATE], submitted);
  addCell(line, first, dispRecs[DSP_STD_STATUS], st);
  addCell(line, first, dispRecs[DSP_STD_CLASS], step->jobclass);
  addCell(line, first, dispRecs[DSP_STD_HOST_NAME], on);
  VNQ_STATUS_LINE l;
  // The row waits with its sort keys until DisplayQueryStatusLines prints it. It holds its own
  // finished text, so DisplayJobRecords may free the step and job records before that.
  l.sort_key1 = stateRank(step->status);
  l.sort_key2 = j->q_date;
  l.status_line = std::move(line);
  query_status_lines.push_back(std::move(l));
}

// Sorts pointers, so the stored lines neither move nor get copied. The list is not emptied here: a
// second listing in the same process would print these lines again unless resetVnqGlobals ran in
// between.
void DisplayQueryStatusLines() {
  std::vector<const VNQ_STATUS_LINE*> order;
  order.reserve(query_status_lines.size());
  for (const VNQ_STATUS_LINE& l : query_status_lines) order.push_back(&l);
  // Running steps first, then starting, pending, idle ... completed; the
  // oldest first within a rank; equal lines keep their listing order.
  std::stable_sort(order.begin(), order.end(), [](const VNQ_STATUS_LINE* a, const VNQ_STATUS_LINE* b) {
    if (a->sort_key1 != b->sort_key1) return a->sort_key1 > b->sort_key1;
    return a->sort_key2 < b->sort_key2;
  });
  for (const VNQ_STATUS_LINE* l : order) cmdLine(l->status_line);
}

void Display_F_Format(int pass, VNQ_STEP* step, const std::vector<int>& list, int count) {
  std::string line;
  bool first = true;
  if (pass == SHOW_HEADER || pass == SHOW_SEPARATOR) {
    for (int i = 0; i < count; ++i) {
      int c = columnOf(list[static_cast<size_t>(i)]);
      // Passes over the -1 left by a refused word, which has no column and must not index
      // dispRecs.
      if (c < 0) continue;
      DISPLAY_RECORD& r = dispRecs[c];
      if (pass == SHOW_HEADER) {
        resize_disp_rec(r, headerText(r));
        addCell(line, first, r, headerText(r));
      } else {
        std::string sep;
        print_separator(sep, r, "-");
        if (!first) line += ' ';
        first = false;
        line += sep;
      }
    }
    cmdLine(line);
    return;
  }
  // From here on the pass is SHOW_INFO or SHOW_SIZING, and both need a step with its job.
  if (!step || !step->p_job) return;
  for (int i = 0; i < count; ++i) {
    int bit = list[static_cast<size_t>(i)];
    int c = columnOf(bit);
    if (c < 0) continue;
    std::string v = fValue(step, bit);
    if (pass == SHOW_SIZING) {
      if (widenedByW(bit)) resize_disp_rec(dispRecs[c], v);
      continue;
    }
    addCell(line, first, dispRecs[c], v);
  }
  // The sizing pass takes the same loop but adds no cells; without this test it would print an
  // empty line for each step.
  if (pass == SHOW_INFO) cmdLine(line);
}

void Display_R_Format(VNQ_STEP* step, const std::vector<int>& list, int count) {
  if (!step || !step->p_job) return;
  std::string line;
  for (int i = 0; i < count; ++i) {
    // The separator depends on the position, not on the value, so an empty field keeps its place:
    // "a", "" and "c" print as "a!!c", and a reader can split by field number.
    if (i) line += '!';
    line += rValue(step, list[static_cast<size_t>(i)]);
  }
  cmdLine(line);
}

void DisplayJobInfo(Job** jobs, int job_count, const std::vector<int>& formats, int format_count, int kind,
                    int daemon_type, int medium) {
  // A null array ends the whole process with status 1; it is not treated as an empty listing.
  if (!jobs) {
    std::fflush(stdout);
    std::exit(1);
  }
  std::vector<VNQ_JOB*> records(static_cast<size_t>(job_count), nullptr);
  for (int i = 0; i < job_count; ++i) records[static_cast<size_t>(i)] = Create_VNQ_JOB(jobs[i], medium);
  // Hands the new records over: DisplayJobRecords frees them, so nothing is left to free here.
  DisplayJobRecords(records, formats, format_count, kind, daemon_type);
}

void DisplayJobRecords(std::vector<VNQ_JOB*>& records, const std::vector<int>& formats, int format_count, int kind,
                       int daemon_type) {
  Counts counts;
  for (VNQ_JOB* jr : records) {
    if (!jr) continue;
    for (auto& slot : jr->step) {
      VNQ_STEP* s = slot.get();
      if (!s) continue;
      // Runs once, at the first step met. For a long listing it ends the command when the user has
      // no passwd entry, before any step is printed.
      if (first_trip) {
        first_trip = 0;
        if (kind == QRY_LONG) {
          struct passwd pw {};
          struct passwd* found = nullptr;
          char buf[1024];
          // Both tests are needed: getpwuid_r returns 0 and leaves the result null when the uid
          // has no entry.
          if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || !found) {
            cmdErr(2, 79, "%1$s: 6381-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                   static_cast<int>(getuid()));
            std::fflush(stdout);
            std::exit(1);
          }
        }
      }
      // A migrating step (23 to 26) still runs: it is listed, as "?".
      if (s->status < 0 || s->status > 26) {
        if (Cmd_Debug)
          cmdOut(0, 0, "Status of job step %s.%d.%d@%s can not be determined. Status = %d\n",
                 s->id.from_host.c_str(), s->id.cluster, s->id.proc, jr->schedd_host.c_str(), s->status);
        // release() leaves the slot null, so the smart pointer does not delete the step again and
        // the second walk passes over it. The step is also missing from the counts.
        Free_VNQ_STEP(slot.release());
        continue;
      }
      counts.count(s);
      // Raw and long output is printed during this walk. For the two tables the walk just
      // measures, and without W_option, or for a kind with no case here, it does nothing but
      // count.
      switch (kind) {
        case QRY_RAW: Display_R_Format(s, formats, format_count); break;
        case QRY_LONG: DisplayStepLong(SHOW_INFO, s, daemon_type, jr->job_obj); break;
        case QRY_FF:
          if (W_option) Display_F_Format(SHOW_SIZING, s, formats, format_count);
          break;
        case QRY_STD:
          if (W_option) DisplayStepStandard(SHOW_SIZING, s, daemon_type);
          break;
        default: break;
      }
    }
  }
  if (kind == QRY_FF || kind == QRY_STD) {
    // The first walk cleared the mark, so it is set again to make the second walk print the header
    // at its first remaining step. When no step remains, no header appears.
    first_trip = 1;
    for (VNQ_JOB* jr : records) {
      if (!jr) continue;
      for (auto& slot : jr->step) {
        VNQ_STEP* s = slot.get();
        if (!s) continue;
        if (first_trip) {
          first_trip = 0;
          if (kind == QRY_FF) {
            Display_F_Format(SHOW_HEADER, nullptr, formats, format_count);
            Display_F_Format(SHOW_SEPARATOR, nullptr, formats, format_count);
          } else {
            // The header goes out at once while the rows are queued, which keeps it above the
            // sorted table.
            DisplayStepStandard(SHOW_HEADER, nullptr, daemon_type);
            DisplayStepStandard(SHOW_SEPARATOR, nullptr, daemon_type);
          }
        }
        if (kind == QRY_FF)
          Display_F_Format(SHOW_INFO, s, formats, format_count);
        else
          DisplayStepStandard(SHOW_INFO, s, daemon_type);
      }
    }
  }
  // The table needs all records alive through both walks, so they are freed last. Nulling the
  // slots leaves the caller's vector without dangling pointers.
  for (VNQ_JOB*& jr : records) {
    Free_VNQ_JOB(jr);
    jr = nullptr;
  }
  if (!query_status_lines.empty()) DisplayQueryStatusLines();
  // Raw output ends here, with no blank line and no summary that a reading program would have to
  // strip.
  if (kind == QRY_RAW) return;
  NewLine();
  if (query_all_jobs)
    cmdOut(14, 513, "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
           counts.total, counts.waiting, counts.pending, counts.running, counts.held, counts.preempted);
  else
    cmdOut(14, 597, "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
           counts.total, counts.waiting, counts.pending, counts.running, counts.held, counts.preempted);
}
