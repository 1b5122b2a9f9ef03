// ManagerFailover: see ManagerFailover.h.
#include "master/ManagerFailover.h"

namespace master {

int FailoverRole::build(const std::vector<std::string>& names, const std::function<bool(const std::string&)>& is_local,
                        const std::function<bool()>& can_serve, time_t now) {
  state = 0;
  active_index = 0;
  my_index = 0;
  primary = alternate = false;
  list.clear();
  for (const std::string& n : names) {
    if (n.empty()) continue;
    CM_ENTRY e;
    e.name = n;
    e.state = 1;
    e.time_of_last_heartbeat = now;
    list.push_back(e);
  }
  holder = list.empty() ? std::string() : list.front().name;
  if (list.empty()) return 0;
  // A host named twice: its later position is its own.
  bool listed = false;
  for (size_t i = 0; i < list.size(); ++i)
    if (is_local(list[i].name)) {
      my_index = static_cast<int>(i);
      listed = true;
    }
  if (is_local(list.front().name)) {
    primary = true;
    state = 2;
    time_of_state = now;
    return 2;
  }
  if (!listed) return 0;
  if (!can_serve()) return -1;
  alternate = true;
  state = 1;
  time_of_state = now;
  return 1;
}

int FailoverRole::periodAfterBuild() const {
  if (primary) return heartbeat_interval;
  if (alternate) return timeout;
  return interval;
}

void FailoverRole::update(int index, time_t now) {
  if (index < 0 || index >= static_cast<int>(list.size())) return;
  active_index = index;
  list[size_t(index)].state = 1;
  list[size_t(index)].time_of_last_heartbeat = now;
}

std::vector<std::string> FailoverRole::below() const {
  std::vector<std::string> to;
  for (size_t i = size_t(my_index) + 1; i < list.size(); ++i) to.push_back(list[i].name);
  return to;
}

void FailoverRole::timerAction(time_t now, FailoverHooks& h) {
  last_timeout = now;
  if (state == 1 && now - last_heartbeat_check >= timeout) {
    last_heartbeat_check = now;
    check(now, h);
  }
  // The check may just have made this machine the holder.
  if (state == 2 && now - last_heartbeat_sent >= heartbeat_interval) {
    last_heartbeat_sent = now;
    h.sendHeartbeats(role, below());
  }
}

bool FailoverRole::check(time_t now, FailoverHooks& h) {
  if (state != 1 || list.empty()) return false;
  for (int i = 0; i < my_index && i < static_cast<int>(list.size()); ++i)
    if (now - list[size_t(i)].time_of_last_heartbeat >= timeout) list[size_t(i)].state = 0;
  if (active_index < 0 || active_index >= my_index) return false;
  if (list[size_t(active_index)].state != 0) return false;
  h.holderSilent(role, list[size_t(active_index)].name);
  if (my_index == active_index + 1) {
    enter(now, h);
    return true;
  }
  ++active_index;
  return false;
}

void FailoverRole::enter(time_t now, FailoverHooks& h) {
  h.takeOverBegins(role);
  h.startDaemon(role);
  holder = list[size_t(my_index)].name;
  h.recordHolder(role, holder);
  update(my_index, now);
  interval = heartbeat_interval;
  h.setPeriod(role, interval);
  h.sendHeartbeats(role, below());
  state = 2;
  time_of_state = now;
  h.takeOverDone(role, my_index > 0 ? list[size_t(my_index - 1)].name : std::string());
}

void FailoverRole::exit(int index, time_t now, FailoverHooks& h) {
  if (index < 0 || index >= static_cast<int>(list.size())) return;
  h.handBackBegins(role);
  h.sendRetiring(role, list[size_t(index)].name);
  state = 1;
  time_of_state = now;
  update(index, now);
  h.stopDaemon(role);
  interval = timeout;
  h.setPeriod(role, interval);
  h.handBackDone(role);
}

bool FailoverRole::heartbeat(const std::string& name, time_t now,
                             const std::function<bool(const std::string&, const std::string&)>& same) {
  for (CM_ENTRY& e : list) {
    if (!same(name, e.name)) continue;
    int previous = e.state;
    e.state = 1;
    e.time_of_last_heartbeat = now;
    // Only a holder sends heartbeats: one from a candidate that is not the
    // holder this master knows is news even while its entry still counts
    // as alive (a take-over less than one time-out after the list's build).
    return previous != 1 || !same(name, holder);
  }
  return false;
}

bool FailoverRole::notify(const std::string& name, time_t now,
                          const std::function<bool(const std::string&, const std::string&)>& same,
                          FailoverHooks& h) {
  // The primary keeps the role until the next parameter reading.
  if (primary) return false;
  int index = -1;
  for (size_t i = 0; i < list.size(); ++i)
    if (same(name, list[i].name)) {
      index = static_cast<int>(i);
      break;
    }
  // Only a candidate of the role can hold it.
  if (index < 0 && !list.empty()) return false;
  if (alternate && index >= 0) {
    // A candidate ranked at or below this machine is no reason to move.
    if (index >= my_index) return false;
    if (state == 2)
      exit(index, now, h);
    else if (index < active_index)
      update(index, now);
  }
  holder = index >= 0 ? list[size_t(index)].name : name;
  h.recordHolder(role, holder);
  return true;
}

bool FailoverRole::retiring(time_t now) const { return state == 2 && now - time_of_state > heartbeat_interval; }

}  // namespace master
