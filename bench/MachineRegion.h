// MachineRegion: a private cluster whose resource manager knows N machines
// of one region, forwarded by its region manager (played by this process).
// Input:  the cluster folder and N.
// Action: writes the configuration (this host the region manager of r1,
//         N machines 10.x.y.z in group1 and r1), starts Varn_resource_mgr
//         and sends the machines in forwards (228) of 1,000 each, then waits
//         until all were applied.
// Caveat: the waits are generous (a loaded machine); false after a message
//         when a step fails.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "resmgr/tests/ReportBuilder.h"
#include "tests/harness/Harness.h"

namespace benchregion {

inline std::string machineName(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

struct Region {
  std::map<std::string, std::string> vars;
  std::unique_ptr<harness::Process> rm;
  int port = 0;
};

// Writes and starts the cluster; `started` is called once the resource
// manager listens, before the forwards.
template <class Started>
bool startMachineRegion(harness::TempDir& dir, int n, Region& out, Started started) {
  out.vars = harness::mkcluster(dir.path(), {"RESOURCE_MGR_DEBUG=D_ALWAYS", "MACHINE_UPDATE_INTERVAL=600"});
  auto& vars = out.vars;
  if (vars.empty()) {
    std::printf("mkcluster failed\n");
    return false;
  }
  const std::string host = vars["HOST"];
  {
    std::string text = harness::readFile(vars["CONFIG"]);
    const std::string from = "machine_group = group1";
    auto at = text.find(from);
    if (at == std::string::npos) {
      std::printf("no machine group in the configuration\n");
      return false;
    }
    text.replace(at, from.size(), from + "\n    region = r1");
    text += "\nr1: type = region\n    region_mgr_list = " + host + "\n";
    for (int i = 0; i < n; ++i)
      text += machineName(i) + ": type = machine\n    machine_group = group1\n    region = r1\n";
    std::ofstream(vars["CONFIG"]) << text;
  }
  out.port = std::atoi(vars["RESMGR_PORT"].c_str());
  out.rm = std::make_unique<harness::Process>(
      std::vector<std::string>{"/usr/bin/env", "VARN_CONFIG_FILE=" + vars["VARN_CONFIG_FILE"],
                               std::string(VARN_BUILD_DIR) + "/resmgr/Varn_resource_mgr", "-f", "-c", vars["COMM"]},
      dir.file("resmgr.out"));
  if (!harness::waitForPort("127.0.0.1", out.port, 120000)) {
    std::printf("the resource manager did not start\n");
    return false;
  }
  started(*out.rm);
  const std::string log = vars["LOG"] + "/ResourceMgrLog";
  for (int at = 0; at < n; at += 1000) {
    std::vector<rmtest::Report> part;
    for (int i = at; i < std::min(n, at + 1000); ++i) {
      rmtest::Report r;
      r.named(machineName(i).c_str()).state("Idle").cpus(4).adapter("eth0", machineName(i).c_str(), "255.0.0.0", 1);
      part.push_back(r);
    }
    datum d = rmtest::forwardBuffer({{"group1", part}});
    std::string error;
    int fd = VnSocket::connectTcp("127.0.0.1", out.port, 10000, error, "");
    VnStream* s = fd < 0 ? nullptr : VnStream::connected(fd);
    bool ok = s && (s->encode(), connstart::send(*s, ForwardStartdInfoTransaction, error)) && s->route(d) &&
              s->endofrecord(1);
    delete s;
    if (!ok) {
      std::printf("a forward failed: %s\n", error.c_str());
      return false;
    }
  }
  if (!harness::waitFor(
          [&] { return harness::countLines(log, "Marking startd available in machine object for 10.") >= n; }, 600000)) {
    std::printf("the machines were not all applied\n");
    return false;
  }
  return true;
}

}  // namespace benchregion
