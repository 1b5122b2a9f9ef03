// FailoverCluster: see FailoverCluster.h.
#include "tests/harness/FailoverCluster.h"

#include <signal.h>

#include <filesystem>

namespace harness {

// Turns one `list` choice into a cluster layout, then answers questions about the running cluster
// from its files and processes. The constructor sets switches and keywords on `t` and leaves it a
// callback that rewrites the configuration text; the region layouts return early from that
// callback, the plain candidate lists reach its end. The other methods keep no state of their own:
// each call reads the logs, mail or /proc afresh through `t`, so answers change as the machines
// run.
FailoverCluster::FailoverCluster(int heartbeat, int timeout_heartbeats, const std::string& list)
    : t(list == "regions" ? 6 : 3, false, false, true) {
  t.masters = true;
  t.master0 = true;
  t.keywords = {"MASTER=" + built("master/Varn_master"), "STARTD=" + built("startd/Varn_startd"),
                "SCHEDD=" + built("schedd/Varn_schedd"), "NEGOTIATOR=" + built("platform/negotiator/Varn_negotiator"),
                "RESOURCE_MGR=" + built("resmgr/Varn_resource_mgr"), "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog",
                "CENTRAL_MANAGER_HEARTBEAT_INTERVAL=" + std::to_string(heartbeat),
                "CENTRAL_MANAGER_TIMEOUT=" + std::to_string(timeout_heartbeats), "MASTER_DEBUG=D_FULLDEBUG",
                "VARN_ADMIN=varn"};
  const std::string h0 = t.host(0), h1 = t.host(1), h2 = t.host(2), h3 = t.host(3);
  if (list == "region_mgr_list" || list == "regions")
    t.keywords.push_back("REGION_MGR=" + built("regmgr/Varn_region_mgr"));
  std::vector<std::string> hosts;
  // The index is the machine number, machine 0 included: 4 entries with three nodes, 7 with six,
  // which the "regions" indexes up to 6 rely on.
  for (int i = 0; i <= t.nodes; ++i) hosts.push_back(t.host(i));
  // Captures copies because the callback stays in `t` after the constructor's locals are gone.
  t.edit_config = [=](const std::string& in) {
    std::string cfg = in;
    auto inRegion = [&](const std::string& h, const std::string& region) {
      // The newline keeps `machine` from matching `machine_group`, and the region line lands
      // directly under its stanza's header.
      const std::string node = h + ": type = machine\n";
      size_t n = cfg.find(node);
      if (n != std::string::npos) cfg.insert(n + node.size(), "    region = " + region + "\n");
    };
    if (list == "regions") {
      const std::string key = "CENTRAL_MANAGER_LIST = " + h0;
      size_t at = cfg.find(key);
      // Drops machine 0 from the central manager's candidates.
      if (at != std::string::npos) cfg.replace(at, key.size(), "CENTRAL_MANAGER_LIST = " + h1 + " " + h2);
      const std::string group = "group1: type = machine_group\n";
      size_t g = cfg.find(group);
      if (g != std::string::npos) cfg.insert(g + group.size(), "    region = r1\n");
      for (int i : {0, 1, 3, 5}) inRegion(hosts[size_t(i)], "r1");
      for (int i : {2, 4, 6}) inRegion(hosts[size_t(i)], "r2");
      return cfg + "\nr1: type = region\n    region_mgr_list = " + hosts[3] + "\n" +
             "\nr2: type = region\n    region_mgr_list = " + hosts[4] + "\n";
    }
    if (list == "region_mgr_list") {
      // alpha, beta and gamma are region r1, managed by them in that order.
      const std::string group = "group1: type = machine_group\n";
      size_t g = cfg.find(group);
      if (g != std::string::npos) cfg.insert(g + group.size(), "    region = r1\n");
      for (const std::string& h : {h1, h2, h3}) {
        const std::string node = h + ": type = machine\n";
        size_t n = cfg.find(node);
        if (n != std::string::npos) cfg.insert(n + node.size(), "    region = r1\n");
      }
      return cfg + "\nr1: type = region\n    region_mgr_list = " + h1 + " " + h2 + " " + h3 + "\n";
    }
    const std::string key = list + " = " + h0;
    size_t at = cfg.find(key);
    // Machine 0 moves from first to last, whichever list is named; without a matching line the
    // text stays as it was.
    if (at != std::string::npos) cfg.replace(at, key.size(), list + " = " + h1 + " " + h2 + " " + h3 + " " + h0);
    return cfg;
  };
}

std::string FailoverCluster::log(int i) const { return readFile(i == 0 ? t.master0Log() : t.masterLog(i)); }

std::string FailoverCluster::cmLog(int i) const {
  return readFile((i == 0 ? t.c->v.at("LOG") : t.nodeDir(i) + "/log") + "/NegotiatorLog");
}

std::string FailoverCluster::mails(int i) const {
  std::string text;
  const std::string dir = (i == 0 ? t.c->v.at("LOG") : t.nodeDir(i) + "/log") + "/mail";
  std::error_code ec;
  // With `ec`, a missing mail folder yields no files instead of an exception.
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) text += readFile(e.path().string()) + "\n";
  return text;
}

// Varn_resource_mgr, for example, is sought as Varn_resource_m. A process that ends before its
// comm file is read gives empty text and is left out.
std::vector<int> FailoverCluster::programs(int i, const std::string& comm) const {
  // The kernel keeps the first 15 characters of a program's name.
  const std::string want = comm.substr(0, 15) + "\n";
  std::vector<int> found;
  for (int p : t.net.processes(size_t(i)))
    if (readFile("/proc/" + std::to_string(p) + "/comm") == want) found.push_back(p);
  return found;
}

// Signals only the processes found at the start; one started later under the same name holds up
// the wait, for at most 60 s.
bool FailoverCluster::kill(int i, const std::string& comm) {
  for (int pid : programs(i, comm)) ::kill(pid, SIGKILL);
  return waitFor([&] { return programs(i, comm).empty(); }, 60000);
}

bool FailoverCluster::startedBy(int i, const std::string& sid) const {
  // The text after `sid` keeps a step id from matching a longer one that begins with it.
  return cmLog(i).find("NEGOTIATOR: Start order for step " + sid + " accepted by") != std::string::npos;
}

std::string FailoverCluster::all() const {
  std::string text = t.everything();
  // A machine without one of the logs shows just the heading, since a missing file reads as empty.
  for (int i = 0; i <= t.nodes; ++i)
    text += "\n--- MasterLog of " + t.host(i) + "\n" + log(i) + "\n--- NegotiatorLog of " + t.host(i) + "\n" + cmLog(i);
  return text;
}

}  // namespace harness
