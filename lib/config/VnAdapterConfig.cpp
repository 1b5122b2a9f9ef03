// VnAdapterConfig: the harvest of the local machine's adapters and the
// check whether they changed (see VnAdapterConfig.h).
#include "lib/config/VnAdapterConfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/SwitchServices.h"
#include "lib/model/VnAdapter.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"

namespace {

// The network services' answer is small; a larger file is cut here.
constexpr std::streamsize kMaxAnswerBytes = 1 << 20;
// Counts per adapter name over the whole answer, as several lines may name the same adapter;
// further ids are not stored.
constexpr int kMaxWindows = 4096;

// Copies of an adapter's texts, so that the system can be queried and the views compared without
// the adapter objects or the list's lock.
struct Planned {
  std::string stanza, name;
  bool sw = false;
};

// What the system says about the planned adapters.
struct Seen {
  bool ioctl_ok = true;
  // ghwr_ok stays true when the services were not asked, so it means something only together with
  // ghwr_needed.
  bool ghwr_needed = false, ghwr_ok = true;
  std::map<std::string, std::pair<std::string, std::string>> iface;  // name: address, netmask
  std::map<std::string, std::vector<int>> windows;                   // switch adapter: windows
};

// Shared by buildLocalAdapters, which fills it, evaluateDynamicAdapters, which copies from it, and
// reset. lock guards every field. It is held for copying, swapping and building the view, not
// while the system is queried or references are released.
struct HarvestState {
  std::mutex lock;
  bool harvested = false;
  std::vector<Planned> plan;
  std::string services;
  std::string view;
  std::vector<VnAdapter*> kept;  // the adapters of the last harvest, one reference each
};

HarvestState& state() {
  static HarvestState* s = new HarvestState();  // asked by timer threads until the exit
  return *s;
}

bool isSwitch(const VnAdapter* a) { return a->isKindOf(VN_SwitchAdapterType); }

// Reads the machine's list, so the caller must hold the list's lock if there is one. Empty slots
// are skipped.
std::vector<Planned> planOf(VnMachine* m) {
  std::vector<Planned> plan;
  for (int i = 0; i < m->adapter_list.size(); ++i)
    if (VnAdapter* a = m->adapter_list[i]) plan.push_back({a->_name.c_str(), a->adapter_name.c_str(), isSwitch(a)});
  return plan;
}

void readInterfaces(Seen& seen) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Keeps "could not ask" apart from "interface not there": apply() keeps old addresses in the
    // first case and clears them in the second.
    seen.ioctl_ok = false;
    return;
  }
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr can be null for an interface without an address. An interface without IPv4 gets no
    // entry and counts as absent.
    if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (seen.iface.count(i->ifa_name)) continue;  // the first address of each interface
    char addr[INET_ADDRSTRLEN] = {0}, mask[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr, addr, sizeof addr);
    // Without a netmask the text stays empty.
    if (i->ifa_netmask)
      inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_netmask)->sin_addr, mask, sizeof mask);
    seen.iface[i->ifa_name] = {addr, mask};
  }
  freeifaddrs(list);
}

// Each line holds an adapter name and its window ids; lines starting with # are skipped. "sw0 1 2
// x 70000" gives sw0 the windows 1 and 2, because words that are not numbers from 0 to 65535 are
// dropped.
void askNetworkServices(const std::string& path, Seen& seen) {
  // A regular file only (never a pipe that could hold the asking thread),
  // read up to its bound.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    seen.ghwr_ok = false;
    return;
  }
  std::string text;
  char buf[8192];
  for (ssize_t n; text.size() < size_t(kMaxAnswerBytes) && (n = read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, size_t(n));
  close(fd);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    if (!(words >> name) || name[0] == '#') continue;
    // Creates the entry even when no id follows, so an adapter that is merely named still counts
    // as known to the services. Repeated names add to the same entry.
    std::vector<int>& w = seen.windows[name];
    for (std::string word; words >> word && int(w.size()) < kMaxWindows;) {
      char* end = nullptr;
      // strtol sets errno on overflow but does not clear it on success, so an old value would
      // reject good ids.
      errno = 0;
      long id = std::strtol(word.c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0' && id >= 0 && id <= 0xFFFF) w.push_back(int(id));
    }
  }
}

// Asks only what the plan needs: the interfaces when there is a plain adapter, the services when
// there is a switch adapter, a path to ask and ioctl_only is false.
Seen observe(const std::vector<Planned>& plan, const std::string& services, bool ioctl_only) {
  Seen seen;
  bool any_plain = false, any_switch = false;
  for (const Planned& p : plan) (p.sw ? any_switch : any_plain) = true;
  if (any_plain) readInterfaces(seen);
  seen.ghwr_needed = any_switch && !ioctl_only && !services.empty();
  if (seen.ghwr_needed) askNetworkServices(services, seen);
  return seen;
}

// What was seen, as one text to compare.
std::string viewOf(const std::vector<Planned>& plan, const Seen& seen) {
  std::string v;
  for (const Planned& p : plan) {
    v += p.stanza + " " + p.name + ":";
    if (!p.sw) {
      auto it = seen.iface.find(p.name);
      v += it == seen.iface.end() ? std::string(" -") : " " + it->second.first + "/" + it->second.second;
    } else if (seen.ghwr_needed) {
      auto it = seen.windows.find(p.name);
      if (!seen.ghwr_ok) v += " unreachable";
      else if (it == seen.windows.end()) v += " unnamed";
      else
        for (int w : it->second) v += " " + std::to_string(w);
    }
    v += "\n";
  }
  return v;
}

// Finds the object of the last harvest for the same stanza. The kind must match too, since a
// switch adapter has fields a plain one lacks. An object that is already in the list is not its
// own replacement.
VnAdapter* keptFor(const std::vector<VnAdapter*>& kept, const VnAdapter* a) {
  for (VnAdapter* k : kept)
    if (k != a && strcmpx(k->_name.c_str(), a->_name.c_str()) == 0 && isSwitch(k) == isSwitch(a)) return k;
  return nullptr;
}

// The stanza's configured values into the adapter kept from before.
void takeConfigured(VnAdapter* kept, const VnAdapter* read) {
  kept->adapter_name = read->adapter_name;
  kept->interface_name = read->interface_name;
  kept->network_type = read->network_type;
  kept->switch_network_id = read->switch_network_id;
  kept->logical_id = read->logical_id;
  kept->adapter_type = read->adapter_type;
  kept->window_count = read->window_count;
  kept->device_name = read->device_name;
  kept->failing_calls = read->failing_calls;
  // A configured address always wins. Without one, an address found in the system stays until
  // apply() refreshes it, while one from an earlier stanza is cleared, which lets apply() fill in
  // the system's.
  if (!read->interface_address.empty() || !kept->address_from_system) {
    kept->set_interface_address(read->interface_address);
    kept->set_interface_netmask(read->interface_netmask);
    kept->address_from_system = false;
  }
}

// Changes the adapter in place; buildLocalAdapters calls it under the list's lock when it was
// given one.
void apply(VnAdapter* a, const Seen& seen) {
  // The switch services keep the stanza's network values by adapter name.
  if (isSwitch(a)) SwitchServices::remember(*a);
  if (!isSwitch(a)) {
    if (!a->interface_address.empty() && !a->address_from_system) return;  // the stanza's own
    auto it = seen.iface.find(a->adapter_name.c_str());
    if (it == seen.iface.end()) {
      if (!seen.ioctl_ok) return;  // not known: keep what was found before
      // The interface is gone, so the address found earlier must not linger.
      a->set_interface_address("");
      a->set_interface_netmask("");
      a->address_from_system = false;
      return;
    }
    a->set_interface_address(it->second.first.c_str());
    a->set_interface_netmask(it->second.second.c_str());
    a->address_from_system = true;
    return;
  }
  // The services were not asked: windows and connectivity keep their last values.
  if (!seen.ghwr_needed) return;
  auto* sw = static_cast<VnSwitchAdapter*>(a);
  Vector<int> windows(0, 5), fabric(0, 5);
  auto it = seen.windows.find(a->adapter_name.c_str());
  // Both an unreachable service and an adapter it does not name lead to no windows and
  // connectivity 0.
  bool known = seen.ghwr_ok && it != seen.windows.end();
  if (known)
    for (int w : it->second) windows.insert(w);
  // Without the network services' word the adapter is not usable.
  fabric.insert(known ? 1 : 0);
  sw->set_window_ids(windows);
  sw->set_fabric_connectivity(fabric);
}

}  // namespace

// Works in phases: carry the objects of the last harvest over into the list, copy the plan, query
// the system without a lock, apply the answer under the list's lock, then store the new state for
// evaluateDynamicAdapters. A null local is a failure; a null list_lock means no locking of the
// list here.
int VnAdapterConfig::buildLocalAdapters(VnConfig* config, bool ioctl_only, VnMachine* local,
                                        std::shared_mutex* list_lock) {
  if (!local) return EVAL_DYNAMIC_ADAPTERS_GENERAL_FAILURE;
  HarvestState& st = state();
  std::string services;
  if (config && config->cluster) services = config->cluster->switch_network_services.c_str();
  std::vector<Planned> plan;
  std::vector<VnAdapter*> kept;
  bool list_replaced = false;
  {
    std::lock_guard<std::mutex> g(st.lock);
    kept = st.kept;
    // References of our own, taken under the lock: a reset or another harvest may drop the stored
    // ones while this call still uses the objects.
    for (VnAdapter* k : kept) k->get_ref("VnAdapterConfig::buildLocalAdapters");
  }
  {
    // Stays empty and locks nothing when list_lock is null.
    std::unique_lock<std::shared_mutex> g;
    if (list_lock) g = std::unique_lock<std::shared_mutex>(*list_lock);
    // A re-read made new objects for the stanzas: the ones still configured
    // go on as the objects they were.
    std::vector<VnAdapter*> now;
    bool replaced = false;
    for (int i = 0; i < local->adapter_list.size(); ++i) {
      VnAdapter* a = local->adapter_list[i];
      if (!a) continue;
      if (VnAdapter* k = keptFor(kept, a)) {
        // The kept object takes over the newly read values and then the new object's place in the
        // list.
        takeConfigured(k, a);
        a = k;
        replaced = true;
      }
      now.push_back(a);
    }
    if (replaced) {
      // The list holds one reference on each of its adapters.
      for (VnAdapter* a : now) a->get_ref("VnAdapterConfig::buildLocalAdapters");
      local->adapter_list.clearList();
      for (VnAdapter* a : now) {
        local->adapter_list.add(a);
        a->rel_ref("VnAdapterConfig::buildLocalAdapters");
      }
    }
    plan = planOf(local);
    // Marked below, after the list's lock: the machine's own lock comes
    // before it.
    list_replaced = replaced;
  }
  if (list_replaced) local->setChangeBit(VN_VarAdapterList);
  for (VnAdapter* k : kept) k->rel_ref("VnAdapterConfig::buildLocalAdapters");

  // Reads interfaces and a file, which can take time, so neither lock is held. It works from the
  // copied plan alone.
  Seen seen = observe(plan, services, ioctl_only);

  std::vector<VnAdapter*> harvested;
  {
    std::unique_lock<std::shared_mutex> g;
    if (list_lock) g = std::unique_lock<std::shared_mutex>(*list_lock);
    for (int i = 0; i < local->adapter_list.size(); ++i) {
      VnAdapter* a = local->adapter_list[i];
      if (!a) continue;
      apply(a, seen);
      // The reference that st.kept will own, taken while the list still holds the adapter.
      a->get_ref("VnAdapterConfig::kept");
      harvested.push_back(a);
      dprintfx(D_ADAPTER, "HB: %s: adapter %s (%s) %s %s\n", __func__, a->_name.c_str(), a->adapter_name.c_str(),
               a->interface_address.empty() ? "-" : a->interface_address.c_str(),
               a->connectionState() == 0 ? "ready" : "not connected");
    }
  }
  std::vector<VnAdapter*> old;
  {
    std::lock_guard<std::mutex> g(st.lock);
    // The old references are moved out here and released after the lock, so no adapter is
    // destroyed while it is held.
    old.swap(st.kept);
    st.kept = harvested;
    st.plan = plan;
    st.services = services;
    st.view = viewOf(plan, seen);
    st.harvested = true;
  }
  for (VnAdapter* a : old) a->rel_ref("VnAdapterConfig::kept");
  // A failed query is reported, yet the state above is stored all the same, and later checks
  // compare against it.
  return seen.ioctl_ok && (!seen.ghwr_needed || seen.ghwr_ok) ? 0 : EVAL_DYNAMIC_ADAPTERS_GENERAL_FAILURE;
}

// Queries the system again with the stored plan and compares; it touches neither the adapters nor
// the stored state. Before the first harvest there is nothing to compare, which counts as success.
int VnAdapterConfig::evaluateDynamicAdapters(bool ioctl_only) {
  HarvestState& st = state();
  std::vector<Planned> plan;
  std::string services, view;
  {
    std::lock_guard<std::mutex> g(st.lock);
    if (!st.harvested) return EVAL_DYNAMIC_ADAPTERS_SUCCESS;
    plan = st.plan;
    services = st.services;
    view = st.view;
  }
  Seen seen = observe(plan, services, ioctl_only);
  int flags = EVAL_DYNAMIC_ADAPTERS_SUCCESS;
  if (!seen.ioctl_ok) flags |= EVAL_DYNAMIC_ADAPTERS_IOCTL_FAILURE;
  if (seen.ghwr_needed && !seen.ghwr_ok) flags |= EVAL_DYNAMIC_ADAPTERS_GHWR_FAILURE;
  if (viewOf(plan, seen) != view) flags |= EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG;
  return flags;
}

// Returns to the state before the first harvest: evaluateDynamicAdapters reports success again,
// and the next buildLocalAdapters finds no earlier objects to carry over.
void VnAdapterConfig::reset() {
  HarvestState& st = state();
  std::vector<VnAdapter*> old;
  {
    std::lock_guard<std::mutex> g(st.lock);
    old.swap(st.kept);
    st.plan.clear();
    st.services.clear();
    st.view.clear();
    st.harvested = false;
  }
  for (VnAdapter* a : old) a->rel_ref("VnAdapterConfig::kept");
}
