// LoginLimits: see LoginLimits.h.
#include "starter/LoginLimits.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace starter {

namespace {

struct Item {
  const char* name;
  int resource;
  rlim_t unit;  // bytes (or seconds) per unit of the file's value
};

const Item kItems[] = {
    {"core", RLIMIT_CORE, 1024},    {"cpu", RLIMIT_CPU, 60},       {"data", RLIMIT_DATA, 1024},
    {"as", RLIMIT_AS, 1024},        {"nproc", RLIMIT_NPROC, 1},    {"memlock", RLIMIT_MEMLOCK, 1024},
    {"locks", RLIMIT_LOCKS, 1},     {"nofile", RLIMIT_NOFILE, 1},  {"fsize", RLIMIT_FSIZE, 1024},
    {"rss", RLIMIT_RSS, 1024},      {"stack", RLIMIT_STACK, 1024},
};

// A value of the file: a whole number, or unlimited.
bool toValue(const std::string& word, rlim_t unit, rlim_t& out) {
  if (word == "unlimited" || word == "infinity" || word == "-1") {
    out = RLIM_INFINITY;
    return true;
  }
  if (word.empty() || word.size() > 18 || word.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = std::stoull(word);
  if (v > static_cast<unsigned long long>(RLIM_INFINITY - 1) / unit) {
    out = RLIM_INFINITY;
    return true;
  }
  out = static_cast<rlim_t>(v) * unit;
  return true;
}

}  // namespace

bool LoginLimits::parseLine(const std::string& line, const std::string& user, const std::vector<std::string>& groups,
                            Limit& out, int& rank) {
  std::string text = line.substr(0, line.find('#'));
  std::istringstream in(text);
  std::string domain, type, item, value, more;
  if (!(in >> domain >> type >> item >> value) || (in >> more)) return false;
  if (domain == user) {
    rank = 3;
  } else if (domain.size() > 1 && domain[0] == '@' &&
             std::find(groups.begin(), groups.end(), domain.substr(1)) != groups.end()) {
    rank = 2;
  } else if (domain == "*") {
    rank = 1;
  } else {
    return false;
  }
  if (type == "soft") {
    out.soft = true, out.hard = false;
  } else if (type == "hard") {
    out.soft = false, out.hard = true;
  } else if (type == "-") {
    out.soft = out.hard = true;
  } else {
    return false;
  }
  for (const Item& i : kItems)
    if (item == i.name) {
      out.resource = i.resource;
      return toValue(value, i.unit, out.value);
    }
  return false;
}

void LoginLimits::take(const Limit& l, int rank) {
  for (int kind = 0; kind < 2; ++kind) {
    if (!(kind == 0 ? l.soft : l.hard)) continue;
    Limit one = l;
    one.soft = kind == 0;
    one.hard = kind == 1;
    size_t k = 0;
    while (k < limits_.size() && !(limits_[k].resource == one.resource && limits_[k].soft == one.soft)) ++k;
    if (k == limits_.size()) {
      limits_.push_back(one);
      ranks_.push_back(rank);
    } else if (rank >= ranks_[k]) {
      limits_[k] = one;
      ranks_[k] = rank;
    }
  }
}

bool LoginLimits::read(const std::string& user, const std::vector<std::string>& groups, const std::string& folder) {
  limits_.clear();
  ranks_.clear();
  std::vector<std::string> files = {folder + "/limits.conf"};
  std::vector<std::string> more;
  if (DIR* d = ::opendir((folder + "/limits.d").c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0 && n[0] != '.') more.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(more.begin(), more.end());
  for (const std::string& n : more) files.push_back(folder + "/limits.d/" + n);
  bool any = false;
  for (const std::string& f : files) {
    std::ifstream in(f);
    if (!in) continue;
    any = true;
    std::string line;
    // A file of more lines than a login configuration has is cut there.
    for (int n = 0; n < 100000 && std::getline(in, line); ++n) {
      Limit l;
      int rank = 0;
      if (parseLine(line, user, groups, l, rank)) take(l, rank);
    }
  }
  return any;
}

void LoginLimits::apply() const {
  for (const Limit& l : limits_) {
    struct rlimit cur;
    if (::getrlimit(static_cast<__rlimit_resource>(l.resource), &cur) != 0) continue;
    if (l.hard) cur.rlim_max = l.value;
    if (l.soft) cur.rlim_cur = l.value;
    if (cur.rlim_cur > cur.rlim_max) cur.rlim_cur = cur.rlim_max;
    ::setrlimit(static_cast<__rlimit_resource>(l.resource), &cur);
  }
}

}  // namespace starter
