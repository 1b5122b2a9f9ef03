// JcfKeyword: the keyword table of job command files and the value checks.
#include "platform/submit/JcfKeyword.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "lib/config/Expression.h"

namespace {

// toChoice() answers a word's place in its list and JcfPlan::make casts that number straight to
// JcfStepPlan::JobType, so the words must keep the order of that enum. The closing null ends the
// loops that walk the list.
const char* const kJobTypes[] = {"serial", "parallel", "mpich", nullptr};
// The place of a word is cast to JcfStepPlan::Notification in JcfPlan::make, so reordering the
// words would silently change what a file asks for.
const char* const kNotifications[] = {"always", "error", "start", "never", "complete", nullptr};
// JcfPlan::make takes index 0 as yes; swapping the two words would invert checkpoint, restart and
// wall_clock_adjust.
const char* const kYesNo[] = {"yes", "no", nullptr};
const char* const kHolds[] = {"user", nullptr};
// How the step uses the clusters of its job's cluster_list: one of them,
// or machines of several at once.
const char* const kClusterOptions[] = {"none", "scale_across", nullptr};
// In the order of Step::node_usage_t.
const char* const kNodeUsages[] = {"shared", "slice_not_shared", "not_shared_step", "not_shared", nullptr};
// In the order of the step's resource-set kinds (a named set of the user's
// own is not served).
const char* const kRSets[] = {"rset_mcm_affinity", "rset_consumable_cpus", nullptr};

// Names are written in lower case because find() lowers only the name it is asked for. A Choice
// row needs a word list, since check() walks `choices` to build its message. A new row also needs
// a branch in JcfPlan::make, which fails on a keyword it does not handle.
const JcfKeyword kTable[] = {
    {"job_name", JcfKeyword::Text, true, nullptr},
    {"scheduler_id", JcfKeyword::Word, true, nullptr},
    // The clusters of the multicluster the job may go to (the first is its
    // target), or "any": the cluster metric exit chooses.
    {"cluster_list", JcfKeyword::Text, true, nullptr},
    // One file to copy to where the job runs: "LOCAL, REMOTE"; once a file.
    {"cluster_input_file", JcfKeyword::Text, true, nullptr, true},
    // One file to copy back to this cluster when the job has ended in
    // another: "LOCAL, REMOTE"; once a file.
    {"cluster_output_file", JcfKeyword::Text, true, nullptr, true},
    {"step_name", JcfKeyword::Name, false, nullptr},
    {"executable", JcfKeyword::Path, false, nullptr},
    {"arguments", JcfKeyword::Text, false, nullptr},
    {"input", JcfKeyword::Path, false, nullptr},
    {"output", JcfKeyword::Path, false, nullptr},
    {"error", JcfKeyword::Path, false, nullptr},
    {"initialdir", JcfKeyword::Path, false, nullptr},
    {"class", JcfKeyword::Word, false, nullptr},
    {"job_type", JcfKeyword::Choice, false, kJobTypes},
    {"node", JcfKeyword::NodeRange, false, nullptr},
    {"tasks_per_node", JcfKeyword::Count, false, nullptr},
    {"wall_clock_limit", JcfKeyword::TimeLimit, false, nullptr},
    {"job_cpu_limit", JcfKeyword::TimeLimit, false, nullptr},
    {"notification", JcfKeyword::Choice, false, kNotifications},
    {"notify_user", JcfKeyword::Word, false, nullptr},
    {"environment", JcfKeyword::Environment, false, nullptr},
    {"requirements", JcfKeyword::Expression, false, nullptr},
    {"dependency", JcfKeyword::Expression, false, nullptr},
    {"checkpoint", JcfKeyword::Choice, false, kYesNo},
    {"ckpt_execute_dir", JcfKeyword::Path, false, nullptr},
    {"restart", JcfKeyword::Choice, false, kYesNo},
    {"hold", JcfKeyword::Choice, false, kHolds},
    {"network", JcfKeyword::Network, false, nullptr},
    {"rset", JcfKeyword::Choice, false, kRSets},
    {"node_usage", JcfKeyword::Choice, false, kNodeUsages},
    // Energy: the step's energy policy tag ("tag" or "user.tag"), the
    // least energy saving or the most performance loss it accepts (percent)
    // and whether its wall-clock limit may be lengthened to the slower run.
    {"energy_tag", JcfKeyword::Word, false, nullptr},
    {"energy_saving", JcfKeyword::Percent, false, nullptr},
    {"max_degradation", JcfKeyword::Percent, false, nullptr},
    {"wall_clock_adjust", JcfKeyword::Choice, false, kYesNo},
    {"cluster_option", JcfKeyword::Choice, false, kClusterOptions},
};

// The cast to unsigned char matters: std::tolower is undefined for a negative char other than EOF,
// which a byte above 0x7f can be.
std::string lower(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool all_digits(const std::string& s) {
  // Empty text is refused rather than read as 0, which is what makes "1::30" and "windows=" fail.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A whole number from 0 to `max`, digits only.
bool to_number(const std::string& s, long max, long& out) {
  // At most 18 digits reach std::stol, leading zeros included. They fit a 64-bit long, so it does
  // not throw there, and a sign or blank has already been refused. `out` is written on success
  // only.
  if (!all_digits(s) || s.size() > 18) return false;
  long v = std::stol(s);
  if (v > max) return false;
  out = v;
  return true;
}

std::string trim(const std::string& s) {
  // Only blanks and tabs are stripped, while has_blank() counts other white space too: a trailing
  // carriage return stays and makes a number fail.
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool has_blank(const std::string& s) {
  for (char c : s)
    if (std::isspace(static_cast<unsigned char>(c))) return true;
  return false;
}

// One time value: "unlimited" (-1) or [[hh:]mm:]ss.
bool to_seconds(const std::string& text, long& out) {
  std::string t = lower(trim(text));
  if (t == "unlimited") {
    out = -1;
    return true;
  }
  // The text is split at its colons without trimming the parts, so "1: 30" is refused. A text
  // without a colon is one part, plain seconds.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = t.find(':', start);
    parts.push_back(t.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 3) return false;
  long total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    long v;
    // The leading part may be as large as it likes (up to a bound); the
    // later ones are minutes and seconds.
    if (!to_number(parts[i], i == 0 ? INT_MAX : 59, v)) return false;
    // Each further part scales what came before by 60: "1:30:00" runs 1, then 60 + 30 = 90, then
    // 5400. "90:00" gives 5400 as well, while "0:75" fails because a later part may not pass 59.
    total = total * 60 + v;
    // Testing the bound in every round keeps the next multiplication by 60 small enough for a
    // 64-bit long, and the result fits an int.
    if (total > INT_MAX) return false;
  }
  out = total;
  return true;
}

// The trimmed words of `value` between the separators `sep`; with
// `keep_empty` false the empty ones are left out.
std::vector<std::string> items(const std::string& value, char sep, bool keep_empty) {
  std::vector<std::string> out;
  size_t start = 0;
  // Text without a separator is one item, and so is the last piece. With `keep_empty` "a,,b" gives
  // "a", "" and "b" and even empty text gives one item; without it "a;;b;" gives "a" and "b".
  for (;;) {
    size_t at = value.find(sep, start);
    std::string item = trim(value.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (keep_empty || !item.empty()) out.push_back(item);
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

const JcfKeyword* JcfKeyword::find(const std::string& name) {
  // The answer points into the static table, so callers may keep it and compare pointers; nobody
  // frees it.
  std::string l = lower(name);
  for (const JcfKeyword& k : kTable)
    if (l == k.name) return &k;
  return nullptr;
}

const std::vector<const JcfKeyword*>& JcfKeyword::all() {
  // The list is built once, at the first call, and its initialization is thread-safe as for any
  // function-local static. The pointers are the same ones find() answers.
  static const std::vector<const JcfKeyword*> list = [] {
    std::vector<const JcfKeyword*> v;
    for (const JcfKeyword& k : kTable) v.push_back(&k);
    return v;
  }();
  return list;
}

bool JcfKeyword::toCount(const std::string& value, int& out) {
  long v;
  // The range test uses the long before it is narrowed, so the cast below cannot lose digits. A
  // refused value leaves `out` as it was.
  if (!to_number(trim(value), INT_MAX, v) || v < 1) return false;
  out = static_cast<int>(v);
  return true;
}

bool JcfKeyword::toPercent(const std::string& value, int& out) {
  long v;
  // Unlike a count, 0 is accepted here; a '%' sign is not, since only digits pass.
  if (!to_number(trim(value), 100, v)) return false;
  out = static_cast<int>(v);
  return true;
}

bool JcfKeyword::toNodeRange(const std::string& value, int& min, int& max) {
  size_t comma = value.find(',');
  // A single number fixes both ends: "4" gives 4 and 4, "2,8" gives 2 and 8.
  if (comma == std::string::npos) {
    if (!toCount(value, min)) return false;
    max = min;
    return true;
  }
  // Only the first comma splits, so "2,4,6" fails on its second half "4,6". A refused range such
  // as "8,2" may already have written `min` and `max`; use them only after true.
  return toCount(value.substr(0, comma), min) && toCount(value.substr(comma + 1), max) && min <= max;
}

bool JcfKeyword::toTimeLimit(const std::string& value, long& hard, long& soft) {
  size_t comma = value.find(',');
  // With no comma the length is npos and substr takes the whole text. "1:00:00,50:00" gives hard
  // 3600 and soft 3000; "unlimited,50:00" passes with hard -1, but "1:00:00,unlimited" is refused
  // because soft is then -1.
  if (!to_seconds(value.substr(0, comma), hard)) return false;
  if (comma == std::string::npos) {
    soft = hard;
    return true;
  }
  if (!to_seconds(value.substr(comma + 1), soft)) return false;
  // A soft limit above the hard one could never be reached first.
  return hard < 0 || (soft >= 0 && soft <= hard);
}

int JcfKeyword::toChoice(const std::string& value) const {
  // Keywords of other kinds have no list, so they answer -1 like an unknown word.
  if (!choices) return -1;
  std::string l = lower(trim(value));
  for (int i = 0; choices[i]; ++i)
    if (l == choices[i]) return i;
  return -1;
}

bool JcfKeyword::toEnvironment(const std::string& value, std::vector<EnvItem>& out, std::string& why) {
  out.clear();
  // The ';' separates before anything else is looked at, so a value cannot contain one, quoted or
  // not.
  for (const std::string& item : items(value, ';', false)) {
    EnvItem e;
    // Only the first '=' splits: "A=x=y" gives the value "x=y". "A=" sets an empty value with
    // has_value true, which differs from "A", whose value JcfPlan::make takes from the submitter's
    // environment.
    size_t eq = item.find('=');
    e.name = trim(item.substr(0, eq));
    if (eq != std::string::npos) {
      e.value = trim(item.substr(eq + 1));
      e.has_value = true;
    }
    // The empty test comes first so that name[0] is read only when there is one. The loop after it
    // can only turn `good` false.
    bool good = !e.name.empty() && (std::isalpha(static_cast<unsigned char>(e.name[0])) || e.name[0] == '_');
    for (char c : e.name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') good = false;
    if (!good) {
      why = "\"" + item + "\" is not NAME=value or NAME";
      return false;
    }
    out.push_back(e);
  }
  // Text of only separators and blanks reaches this point without an error, since items() dropped
  // the empty pieces.
  if (out.empty()) {
    why = "names no variable";
    return false;
  }
  return true;
}

bool JcfKeyword::toNetworks(const std::string& value, std::vector<NetworkItem>& out, std::string& why) {
  static const char* const kTypes[] = {"switch", "ethernet", "multilink", "default", nullptr};
  out.clear();
  for (const std::string& item : items(value, ';', false)) {
    // Empty parts are kept so that positions hold: ",us" has an empty protocol instead of taking
    // "us" for it. It also guarantees that parts[0] exists.
    std::vector<std::string> parts = items(item, ',', true);
    NetworkItem n;
    const std::string mode = parts.size() > 1 ? lower(parts[1]) : "";
    n.protocol = parts[0];
    bool printable = true;
    for (char ch : n.protocol)
      if (static_cast<unsigned char>(ch) <= ' ' || static_cast<unsigned char>(ch) >= 0x7f) printable = false;
    // Protocol and mode are required and positional. The protocol is case-sensitive and may hold
    // no blank or control character, whereas the mode was lowered above.
    bool good = !n.protocol.empty() && printable && n.protocol.size() <= 64 && (mode == "us" || mode == "ip");
    n.user_space = mode == "us";
    // The options may come in any order, and the first bad one stops the loop.
    // "mpi,us,instances=2,type=ethernet" gives instances 2 and type 1, and the other fields keep
    // their defaults.
    for (size_t i = 2; good && i < parts.size(); ++i) {
      size_t eq = parts[i].find('=');
      const std::string k = lower(trim(parts[i].substr(0, eq)));
      // A key without '=' gets an empty value, which no key below accepts.
      const std::string v = eq == std::string::npos ? "" : trim(parts[i].substr(eq + 1));
      long x = 0;
      // The comma operator stores x even when the number was refused; that does no harm, as a bad
      // item is never added to `out`.
      if (k == "network_id") good = to_number(v, 0x7FFFFFFFFFFFFFFFL, x), n.network_id = x;
      else if (k == "instances") good = to_number(v, 65535, x), n.instances = int(x);
      else if (k == "windows") good = to_number(v, 65535, x) && x >= 1, n.windows = int(x);
      else if (k == "endpoints") good = to_number(v, 65535, x) && x >= 1, n.endpoints = int(x);
      else if (k == "context_id") good = to_number(v, 1023, x), n.context_id = int(x);
      else if (k == "type") {
        // The -1 marks "not matched yet", so an unknown word fails. The stored type is the word's
        // index in kTypes, whose order is therefore part of the result.
        n.type = -1;
        for (int t = 0; kTypes[t]; ++t)
          if (lower(v) == kTypes[t]) n.type = t;
        good = n.type >= 0;
      } else good = false;
    }
    if (!good) {
      why = "\"" + item + "\" is not PROTOCOL,US|IP[,network_id=N][,instances=N][,windows=N][,endpoints=N][,context_id=N]"
            "[,type=switch|ethernet|multilink|default]";
      return false;
    }
    out.push_back(n);
  }
  if (out.empty()) {
    why = "names no network";
    return false;
  }
  return true;
}

bool JcfKeyword::check(const std::string& value, std::string& why) const {
  // There is no default case, so a compiler can warn when a new kind is not handled. The
  // converting kinds run the same helpers JcfPlan::make uses later, so both agree on what is well
  // formed.
  switch (kind) {
    case Text:
    case Path:
      return true;
    case Word:
      if (has_blank(value)) {
        why = "\"" + value + "\" must be one word";
        return false;
      }
      return true;
    case Name: {
      // For an empty value, value[0] is the terminating null character, which is neither a letter
      // nor '_', so the name is refused.
      bool good = std::isalpha(static_cast<unsigned char>(value[0])) || value[0] == '_';
      for (char c : value)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') good = false;
      if (!good) why = "\"" + value + "\" is not a step name (a letter or '_' first, then letters, digits and '_')";
      return good;
    }
    case Count: {
      int n;
      if (!toCount(value, n)) {
        why = "\"" + value + "\" is not a whole number from 1 to " + std::to_string(INT_MAX);
        return false;
      }
      return true;
    }
    case Percent: {
      int n;
      if (!toPercent(value, n)) {
        why = "\"" + value + "\" is not a whole number from 0 to 100";
        return false;
      }
      return true;
    }
    case NodeRange: {
      int lo, hi;
      if (!toNodeRange(value, lo, hi)) {
        why = "\"" + value + "\" is not a node count N or MIN,MAX (whole numbers from 1, MIN <= MAX)";
        return false;
      }
      return true;
    }
    case TimeLimit: {
      long hard, soft;
      if (!toTimeLimit(value, hard, soft)) {
        why = "\"" + value + "\" is not a time limit HARD[,SOFT] ([[hh:]mm:]ss or unlimited, SOFT <= HARD)";
        return false;
      }
      return true;
    }
    case Choice:
      if (toChoice(value) < 0) {
        why = "\"" + value + "\" is not one of";
        // The list is spelled out from the table, for example: "big" is not one of serial,
        // parallel, mpich.
        for (int i = 0; choices[i]; ++i) why += std::string(i ? ", " : " ") + choices[i];
        return false;
      }
      return true;
    case Environment: {
      std::vector<EnvItem> items;
      return toEnvironment(value, items, why);
    }
    case Network: {
      std::vector<NetworkItem> items;
      return toNetworks(value, items, why);
    }
    case Expression: {
      std::string error;
      // The leading :: is needed: inside JcfKeyword the plain name Expression means the
      // enumerator, not the type from lib/config.
      if (!::Expression::parse(value, &error)) {
        why = "\"" + value + "\" is not an expression: " + error;
        return false;
      }
      return true;
    }
  }
  // Reached only when `kind` holds a value outside the enum, and then the value is refused.
  return false;
}
