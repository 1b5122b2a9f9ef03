// VnqStatus: the texts the job listings make of a step.
#include "commands/vnrq/VnqStatus.h"

#include <cstdio>

#include "commands/vnrq/VnqGlobals.h"
#include "lib/ui/VnrApi.h"

namespace {

// Turns what a step record holds into the short texts the listings print: a status, an identifier
// and a time. GetStepStatus maps a numeric state to a word and a code, and hands states 0, 15 and
// 17 to holdText, where the hold flags decide both. CreateIdString joins host, job, step and
// schedd, and cuts the parts to a width unless W_option is set. The functions keep nothing between
// calls, so they may run in any order.
std::string holdText(int flags, bool hold_state, std::string& code) {
  bool user = flags & VNQS_USER_HOLD;
  // A move-job hold counts as a system hold even when the system flag itself is clear.
  bool system = flags & (VNQS_SYSTEM_HOLD | VNQS_MOVE_JOB_HOLD);
  bool move = flags & VNQS_MOVE_JOB_HOLD;
  if (user && system) {
    code = "HS";
    return move ? "User & System Hold (Move Job)" : "User & System Hold";
  }
  if (user) {
    code = "H";
    return "User Hold";
  }
  if (system) {
    code = "S";
    return move ? "System Hold (MoveJob)" : "System Hold";
  }
  // With no hold flag set the state decides: 17 gives "Hold", 0 and 15 give "Idle".
  code = hold_state ? "H" : "I";
  return hold_state ? "Hold" : "Idle";
}

}  // namespace

std::string GetStepStatus(int state, int flags, int form, int& running, int& idle, const std::string& psid) {
  // Both are cleared first, so states such as 8 (Completed) or 17 leave the two at 0.
  running = 0;
  idle = 0;
  std::string code, text;
  switch (state) {
    case 0:
    case 15:
      text = holdText(flags, false, code);
      // A step in state 0 or 15 counts as idle-like even when a flag makes its text "User Hold".
      idle = 1;
      break;
    case 1: text = "Pending"; code = "P"; running = 1; break;
    case 2: text = "Starting"; code = "ST"; running = 1; break;
    case 3:
      if (flags & VNQS_CHECKPOINTING) {
        text = "Checkpointing";
        code = "CK";
      } else {
        text = "Running";
        code = "R";
      }
      running = 1;
      break;
    case 4: text = "Complete Pending"; code = "CP"; break;
    case 5: text = "Reject Pending"; code = "XP"; break;
    case 6: text = "Remove Pending"; code = "RP"; break;
    case 7: text = "Vacate Pending"; code = "VP"; break;
    case 8: text = "Completed"; code = "C"; break;
    case 9: text = "Rejected"; code = "X"; break;
    case 10: text = "Removed"; code = "RM"; break;
    case 11: text = "Vacated"; code = "V"; break;
    case 12: text = "Canceled"; code = "CA"; break;
    case 13: text = "Not Run"; code = "NR"; break;
    case 14: text = "Terminated"; code = "TX"; break;
    case 16: text = "Submission Error"; code = "SX"; break;
    case 17: text = holdText(flags, true, code); break;
    case 18: text = "Deferred"; code = "D"; break;
    case 19: text = "Not Queued"; code = "NQ"; break;
    case 20:
      text = psid.empty() ? std::string("Preempted (user-initiated)")
                          : "Preempted (system-initiated-" + psid + ")";
      code = "E";
      break;
    case 21:
      text = psid.empty() ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)";
      code = "EP";
      break;
    case 22: text = "Resume Pending"; code = "MP"; break;
    default: text = "Unknown"; code = "?"; break;
  }
  return form == 1 ? text : code;
}

std::string CreateIdString(const VNQ_STEP* step, int width, int host_max, int id_max) {
  if (!step) return std::string();
  std::string host = trim_domain(step->id.from_host);
  // "cluster.proc@host", the host cut to 1000 characters.
  std::string rest = std::to_string(step->id.cluster);
  rest += '.';
  rest += std::to_string(step->id.proc);
  rest += '@';
  if (step->p_job) rest.append(step->p_job->schedd_host, 0, 1000);
  // The 1 is for the dot between the parts. With width 20, a host of 12 and a rest of 10 are too
  // long (22 > 19).
  if (!W_option && static_cast<int>(host.size() + rest.size()) > width - 1) {
    int hl = static_cast<int>(host.size()), rl = static_cast<int>(rest.size());
    if (hl > host_max && rl > id_max) {
      host.resize(static_cast<size_t>(host_max));
      host.back() = '-';
      rest.resize(static_cast<size_t>(id_max));
      rest.back() = '-';
    } else if (rl <= id_max) {
      // The rest fits its maximum, so the host gives way: 20 - 1 - 10 keeps 9 characters, the last
      // turned into '-', and the whole id is 20 long.
      int keep = width - 1 - rl;
      if (keep > 0) {
        host.resize(static_cast<size_t>(keep));
        host.back() = '-';
      } else {
        host.clear();
      }
    } else {
      int keep = width - 1 - hl;
      if (keep > 0) {
        rest.resize(static_cast<size_t>(keep));
        rest.back() = '-';
      } else {
        rest.clear();
      }
    }
  }
  std::string id = host + "." + rest;
  // This cap also holds under W_option, which skips the fitting above.
  if (id.size() > 1023) id.resize(1023);
  return id;
}

std::string CreateTimeString(time_t t, int form) {
  // localtime_r fills this local struct in the process's time zone. Months count from 0 and years
  // from 1900, hence the additions below.
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  if (form == 1)
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min);
  else
    std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}
