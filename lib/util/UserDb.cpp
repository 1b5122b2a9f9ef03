// UserDb: see UserDb.h.
#include "lib/util/UserDb.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace userdb {

namespace {

using Clock = std::chrono::steady_clock;

// Answers user and group lookups from maps in memory, and from the system's databases on a miss.
// Each lookup tries find, then the system call, then keep; a failure returns before keep, so only
// found answers are stored. The lock is held inside find and keep but not between them, so two
// threads may both ask for one key and the later answer replaces the earlier.
template <typename V>
struct Kept {
  V value;
  // On the steady clock, so setting the wall clock neither ends nor prolongs an answer.
  Clock::time_point until;
};

struct Cache {
  std::mutex lock;
  std::map<std::string, Kept<User>> by_name;
  std::map<uid_t, Kept<User>> by_uid;
  std::map<gid_t, Kept<std::string>> groups;
  std::map<std::pair<std::string, gid_t>, Kept<std::vector<gid_t>>> lists;
};

Cache& cache() {
  static auto* c = new Cache();  // never destroyed: used by threads at exit
  return *c;
}

// Leaves `out` alone on a miss. An expired entry is erased here, when it is next asked for; no
// timer does it.
template <typename M, typename K, typename V>
bool find(M& map, const K& key, V& out) {
  Cache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  auto it = map.find(key);
  if (it == map.end()) return false;
  if (it->second.until <= Clock::now()) {
    map.erase(it);
    return false;
  }
  out = it->second.value;
  return true;
}

template <typename M, typename K, typename V>
void keep(M& map, const K& key, const V& value) {
  Cache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  // Checked before the insert, so a map never holds more than kMaxEntries.
  if (map.size() >= kMaxEntries) map.clear();
  map[key] = {value, Clock::now() + std::chrono::milliseconds(kKeepMs)};
}

bool fromPasswd(bool by_name, const std::string& name, uid_t uid, User& out) {
  passwd pw{};
  std::vector<char> buf(4096);
  for (;;) {
    passwd* res = nullptr;
    int rc = by_name ? getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res)
                     : getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    // The buffer goes 4096, 16384, 65536, 262144, 1048576; ERANGE at the last size ends as a
    // failure.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    // A missing entry is rc 0 with a null `res`, so both are tested.
    if (rc != 0 || !res) return false;
    // The fields of `pw` point into `buf`, so they are copied into `out` before it goes away.
    out.name = pw.pw_name ? pw.pw_name : "";
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.dir = pw.pw_dir ? pw.pw_dir : "";
    out.shell = pw.pw_shell ? pw.pw_shell : "";
    return true;
  }
}

}  // namespace

bool byName(const std::string& name, User& out) {
  if (name.empty()) return false;
  if (find(cache().by_name, name, out)) return true;
  if (!fromPasswd(true, name, 0, out)) return false;
  keep(cache().by_name, name, out);
  return true;
}

bool byUid(uid_t uid, User& out) {
  if (find(cache().by_uid, uid, out)) return true;
  if (!fromPasswd(false, "", uid, out)) return false;
  keep(cache().by_uid, uid, out);
  return true;
}

bool groupName(gid_t gid, std::string& out) {
  if (find(cache().groups, gid, out)) return true;
  group gr{};
  std::vector<char> buf(4096);
  for (;;) {
    group* res = nullptr;
    int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc != 0 || !res) return false;
    break;
  }
  out = gr.gr_name ? gr.gr_name : "";
  keep(cache().groups, gid, out);
  return true;
}

bool groupList(const std::string& user, gid_t gid, std::vector<gid_t>& out) {
  // The list includes `gid` itself, so the same user with another `gid` is another answer.
  const auto key = std::make_pair(user, gid);
  if (find(cache().lists, key, out)) return true;
  int n = 64;
  std::vector<gid_t> list(static_cast<size_t>(n));
  if (getgrouplist(user.c_str(), gid, list.data(), &n) < 0) {
    // When the list is too small, `n` comes back as the count needed, which sizes the single
    // second try.
    if (n <= 0 || n > 65536) return false;
    list.resize(static_cast<size_t>(n));
    if (getgrouplist(user.c_str(), gid, list.data(), &n) < 0) return false;
  }
  // Drops the unused slots: 3 groups in the first 64 leave a list of 3.
  list.resize(static_cast<size_t>(n));
  out = list;
  keep(cache().lists, key, out);
  return true;
}

void forget() {
  Cache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  c.by_name.clear();
  c.by_uid.clear();
  c.groups.clear();
  c.lists.clear();
}

}  // namespace userdb
