// StartdEuid: nested effective-user switches (see StartdEuid.h).
#include "startd/StartdEuid.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace {
std::mutex euid_mtx;
std::vector<uid_t> saved;
}  // namespace

namespace StartdEuid {

int setEuid(uid_t uid) {
  std::lock_guard<std::mutex> g(euid_mtx);
  uid_t cur = geteuid();
  saved.push_back(cur);
  if (cur == uid) return 0;
  if (cur != 0 && seteuid(0) != 0) return -1;  // only root may become another user
  return seteuid(uid);
}

int unsetEuid() {
  std::lock_guard<std::mutex> g(euid_mtx);
  if (saved.empty()) return 0;
  uid_t prev = saved.back();
  saved.pop_back();
  if (geteuid() == prev) return 0;
  if (geteuid() != 0 && seteuid(0) != 0) return -1;
  return seteuid(prev);
}

}  // namespace StartdEuid
