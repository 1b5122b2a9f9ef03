// ReportBuilder: node-daemon machine reports (command 20) as a node daemon
// encodes them: its group instance when it has one, then its machine with
// the values marked changed (and its name).
// Input:  the values a test wants the report to carry.
// Action: build() encodes them into a datum; hex() gives it as vnpeer's
//         "d:" text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "lib/model/Elements.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

namespace rmtest {

class Report {
 public:
  Report& state(const char* s) { state_ = s; return *this; }
  Report& cpus(int n) { cpus_ = n; return *this; }
  Report& configtime(int t) { configtime_ = t; return *this; }
  Report& load(double l) { load_ = l; return *this; }
  // Megabytes of real memory and of total memory (large pages included),
  // kilobytes of swap space, large pages (bytes each, how many).
  Report& memory(long real, long total) { real_ = real; total_ = total; return *this; }
  Report& swap(long kb) { swap_ = kb; return *this; }
  Report& largePages(long size, long count) { lp_size_ = size; lp_count_ = count; return *this; }
  Report& adapter(const char* name, const char* addr, const char* mask, int heartbeat = -1) {
    adapters_.push_back({name, addr, mask, heartbeat});
    return *this;
  }
  Report& adapterNetmask(const char* name, const char* mask) {
    adapters_.push_back({name, "", mask, -1});
    return *this;
  }
  Report& instance(const char* level) { level_ = level; return *this; }
  Report& named(const char* n) { name_ = n; return *this; }
  const std::string& machineName() const { return name_; }
  Report& truncated() { truncated_ = true; state_ = "Idle"; return *this; }

  // The machine alone with its changed values (as a node daemon's report
  // has them), inside a region manager's buffer on `out`.
  void encodeMachine(VnStream& out) const {
    VnMachine* m = machine();
    const unsigned word = out.routeFlag();
    out.routeFlag(VN_XactStartd, VN_XactResd, StartdInfoTransaction);
    Element::route_encode(out, m);
    out.routeFlag(word);
    m->rel_ref("Report");
  }

  datum build() const {
    auto* m = machine();
    datum d;
    {
      VnStream out(d, XDR_ENCODE);
      out.routeFlag(VN_XactStartd, VN_XactResd, StartdInfoTransaction);
      out.encode();
      if (!level_.empty()) {
        auto* gi = new VnMachineGroupInstance();
        gi->get_ref("Report");
        gi->_name = "node-instance";
        gi->set_level(level_.c_str());
        Element::route_encode(out, gi);
        gi->rel_ref("Report");
      }
      Element::route_encode(out, m);
      out.xdrbuf_flush();
    }
    m->rel_ref("Report");
    if (truncated_) return datum(d.dptr, d.dsize / 2);
    return d;
  }

  VnMachine* machine() const {
    auto* m = new VnMachine();
    m->get_ref("Report");
    m->name = name_.c_str();
    if (!state_.empty()) m->set_startd_state(state_.c_str());
    if (cpus_ >= 0) m->set_cpus(cpus_);
    if (configtime_ >= 0) m->set_startd_configtime(configtime_);
    if (load_ >= 0) m->set_load_average(load_);
    if (real_ != kUnset) m->set_real_memory(real_);
    if (total_ != kUnset) m->set_total_real_memory(total_);
    if (swap_ != kUnset) m->set_swap_space(swap_);
    if (lp_size_ != kUnset) m->set_large_page_size(lp_size_);
    if (lp_count_ != kUnset) m->set_large_page_count(lp_count_);
    for (const Ad& a : adapters_) {
      auto* ad = new VnAdapter();
      ad->adapter_name = a.name.c_str();
      if (!a.addr.empty()) ad->set_interface_address(a.addr.c_str());
      if (!a.mask.empty()) ad->set_interface_netmask(a.mask.c_str());
      if (a.status >= 0) ad->set_heartbeat_status(a.status);
      m->adapter_list.add(ad);
      m->setChangeBit(VN_VarAdapterList);
    }
    return m;
  }

  std::string hex() const {
    datum d = build();
    std::string h;
    char b[3];
    for (int i = 0; i < d.dsize; ++i) {
      std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(d.dptr[i]));
      h += b;
    }
    return h;
  }

 private:
  struct Ad {
    std::string name, addr, mask;
    int status;
  };
  std::string name_ = "nodeA", state_, level_;
  int cpus_ = -1, configtime_ = -1;
  double load_ = -1;
  static constexpr long kUnset = -(1L << 62);  // not in the report
  long real_ = kUnset, total_ = kUnset, swap_ = kUnset, lp_size_ = kUnset, lp_count_ = kUnset;
  std::vector<Ad> adapters_;
  bool truncated_ = false;
};

// A region manager's forward (228): each group with its machines, "END"
// last, encoded as the region manager does.
inline datum forwardBuffer(const std::vector<std::pair<std::string, std::vector<Report>>>& groups) {
  datum d;
  VnStream out(d, XDR_ENCODE);
  out.routeFlag(VN_XactRegMgr, VN_XactResd, ForwardStartdInfoTransaction);
  out.encode();
  for (const auto& [name, machines] : groups) {
    string gname = name.c_str();
    out.route(gname);
    VnMachineGroup g;
    g._name = gname;
    Element::route_encode(out, &g);
    int n = static_cast<int>(machines.size());
    out.route(n);
    for (const Report& r : machines) r.encodeMachine(out);
  }
  string end = "END";
  out.route(end);
  out.xdrbuf_flush();
  return d;
}

// A region manager's heartbeat status (206): the count, then each
// machine's name and machine.  `count` < 0 writes the true count.
inline datum heartbeatBuffer(const std::vector<Report>& machines, int count = -1) {
  datum d;
  VnStream out(d, XDR_ENCODE);
  out.routeFlag(VN_XactRegMgr, VN_XactResd, SendHeartbeatStatusCmd);
  out.encode();
  int n = count >= 0 ? count : static_cast<int>(machines.size());
  out.route(n);
  for (const Report& r : machines) {
    string name = r.machineName().c_str();
    out.route(name);
    r.encodeMachine(out);
  }
  out.xdrbuf_flush();
  return d;
}

}  // namespace rmtest
