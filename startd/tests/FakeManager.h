// FakeManager: a resource manager or region manager for tests: it accepts
// connections on a loopback port of its own, checks each connection start,
// and decodes machine reports (command 20) into the machine group instance
// and (specification, value) lists, and checkpoint orders (command 94).
// Input:  a port (0 picks a free one).
// Action: one thread accepts and reads; reports() answers what came.
// Caveat: each connection is read until the peer closes it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/CkptParms.h"
#include "lib/model/VnAdapter.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/thread/ControlLock.h"
#include "lib/model/ContextVector.h"
#include "lib/model/Element.h"
#include "lib/model/Elements.h"
#include "lib/model/VN_Type.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "startd/machine/StartdMachine.h"

using namespace startd;

struct DecodedReport {
  int type = -1;
  std::vector<std::pair<int, std::string>> values;  // value as text
  std::vector<std::pair<int, ExprValue>> typed;      // the same, typed
  // The machine group instance the report carries first (type -1: none).
  int group_type = -1;
  std::string group_name;
  // The adapters of the report's adapter list, by adapter name.
  std::vector<std::string> adapters;
  // What the list carried of each adapter, by adapter name: its address,
  // and a switch adapter's windows and fabric connectivity.
  std::map<std::string, std::string> adapter_address;
  std::map<std::string, std::vector<int>> adapter_windows, adapter_fabric;
  // Integer arrays (the supported frequencies), by specification.
  std::map<int, std::vector<int>> int_arrays;
  // The run policy, when the report carries it: its maximum of starters
  // (the model's default 1 when not sent) and each class's maximum (-1 when
  // not sent), by class name.
  bool has_policy = false;
  int policy_max_starters = -1;
  std::map<std::string, int> class_max;
  // Each class's flags (-1 when not sent), by class name.
  std::map<std::string, int> class_flags;
  std::vector<int> specs() const {
    std::vector<int> s;
    for (auto& v : values) s.push_back(v.first);
    return s;
  }
  const std::string* find(int spec) const {
    for (auto& v : values)
      if (v.first == spec) return &v.second;
    return nullptr;
  }
  const ExprValue* value(int spec) const {
    for (auto& v : typed)
      if (v.first == spec) return &v.second;
    return nullptr;
  }
};

// A checkpoint order (94) as it arrived.
struct DecodedCkptOrder {
  std::string step_id, api_host;
  int cmd_type = -1, command = -1, type = -1, wait = -1, api_port = 0;
  long hard = -2, soft = -2;
};

// Decodes one report buffer: the machine group instance (an object of the
// data model), then the machine: type number, (spec, element)..., 0.  The
// adapter list is decoded into adapters of the data model.
inline bool decodeReport(datum& buf, DecodedReport& out) {
  VnStream s(buf, XDR_DECODE);
  int type = -1;
  if (!s.route(type)) return false;
  if (type == VN_MachineGroupInstanceType) {
    auto* gi = new VnMachineGroupInstance();
    gi->get_ref("decodeReport");
    bool ok = gi->route(s);
    out.group_type = type;
    out.group_name = gi->_name.c_str();
    gi->rel_ref("decodeReport");
    if (!ok || !s.route(type)) return false;
  }
  out.type = type;
  for (int n = 0; n < 1000; ++n) {
    int spec = -1;
    if (!s.route(spec)) return false;
    if (spec == 0) return true;
    if (spec == VN_VarAdapterList) {
      ContextVector<VnAdapter> list;
      int list_type = -1;
      if (!s.route(list_type) || list_type != VN_ContextVectorType || !list.route(s)) return false;
      for (int i = 0; i < list.size(); ++i) {
        const std::string name = list[i]->adapter_name.c_str();
        out.adapters.push_back(name);
        out.adapter_address[name] = list[i]->interface_address.c_str();
        if (auto* sw = dynamic_cast<VnSwitchAdapter*>(list[i])) {
          out.adapter_windows[name].assign(sw->window_ids.rep, sw->window_ids.rep + sw->window_ids.count);
          out.adapter_fabric[name].assign(sw->fabric_connectivity.rep,
                                          sw->fabric_connectivity.rep + sw->fabric_connectivity.count);
        }
      }
      out.values.emplace_back(spec, std::to_string(list.size()));
      out.typed.emplace_back(spec, ExprValue::integer(list.size()));
      continue;
    }
    Element* e = nullptr;
    if (!routeElement(s, e) || !e) return false;
    string text;
    e->to_string(text);
    out.values.emplace_back(spec, std::string(text.c_str()));
    if (auto* rp = dynamic_cast<VnRunpolicy*>(e)) {
      out.has_policy = true;
      out.policy_max_starters = rp->max_starters;
      for (int i = 0; i < rp->runclass_list.size(); ++i)
        out.class_max[rp->runclass_list[i]->class_name.c_str()] = rp->runclass_list[i]->max_jobs_per_class;
      for (int i = 0; i < rp->runclass_list.size(); ++i)
        out.class_flags[rp->runclass_list[i]->class_name.c_str()] = rp->runclass_list[i]->flags;
    }
    if (auto* a = dynamic_cast<ArrayElement<int, VN_IntArrayType>*>(e))
      out.int_arrays[spec] = std::vector<int>(a->value.rep, a->value.rep + a->value.count);
    long l = 0;
    double d = 0;
    if (dynamic_cast<StringElement*>(e))
      out.typed.emplace_back(spec, ExprValue::text(text.c_str()));
    else if (dynamic_cast<FloatElement*>(e) && e->to_float(d))
      out.typed.emplace_back(spec, ExprValue::real(d));
    else if (e->to_int64(l))
      out.typed.emplace_back(spec, ExprValue::integer(l));
    else
      out.typed.emplace_back(spec, ExprValue::text(text.c_str()));
    Element::discard(e);
  }
  return false;
}

// Encodes the machine report of `m` as the report to a resource manager
// does, and decodes it; false when the report could not be built.
inline bool buildAndDecode(StartdMachine& m, DecodedReport& out, std::vector<int>* carried = nullptr) {
  datum d;
  bool ok;
  {
    VnStream s(d, XDR_ENCODE);
    s.routeFlag(0x4C000014u);
    ok = m.buildReport(s, carried);
    if (ok) s.xdrbuf_flush();
  }
  return ok && decodeReport(d, out);
}

class FakeManager {
 public:
  // Listens on `port` (0: a free one) of `address` ("" for every address).
  explicit FakeManager(int port = 0, const std::string& address = "127.0.0.1") {
    std::string error;
    sock_ = VnSocket::listenTcp(address, port, error);
    if (!sock_) return;
    port_ = sock_->localPort();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeManager() {
    stop_ = true;
    if (sock_) ::shutdown(sock_->fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    delete sock_;
  }
  int port() const { return port_; }
  // The answer to energy questions (249); -2: none (the connection closes).
  std::atomic<int> energy_answer{-2};
  int count(int command) {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (int c : commands_) n += c == command;
    return n;
  }
  std::vector<int> commands() {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
  }
  std::vector<DecodedCkptOrder> ckptOrders() {
    std::lock_guard<std::mutex> g(lock_);
    return ckpt_orders_;
  }
  std::vector<DecodedReport> reports() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
  }
  // Waits (bounded) until at least n reports came.
  bool waitReports(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (reports().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return reports().size() >= n;
  }

 private:
  void serve() {
    while (!stop_) {
      int fd = sock_->accept();
      if (fd < 0) {
        if (stop_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      VnStream s(fd, true);
      s.setTimeout(10000);
      int command = -1;
      PeerIdentity id;
      std::string error;
      if (!connstart::receive(s, "localhost", command, id, error)) continue;
      {
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(command);
      }
      if (command == 249 && energy_answer != -2) {
        // The energy question: an empty record, answered by one flag.
        s.skiprecord();
        s.encode();
        int flag = energy_answer;
        s.route(flag);
        if (flag >= 1) {
          // An object no program knows: the node must refuse it.
          int type = 99999;
          s.route(type);
        }
        s.endofrecord(1);
        continue;
      }
      if (command == 94) {
        // A checkpoint order: one object in one record, no answer.
        s.decode();
        Element* e = nullptr;
        bool ok = Element::route_decode(s, e) && e;
        std::lock_guard<std::mutex> g(lock_);
        if (auto* p = ok ? dynamic_cast<CkptParms*>(e) : nullptr) {
          DecodedCkptOrder o;
          o.step_id = p->step_id.c_str();
          o.api_host = p->api_host.c_str();
          o.cmd_type = p->cmd_type;
          o.command = p->command;
          o.type = p->ckpt_type;
          o.wait = p->wait_option;
          o.api_port = p->api_port;
          o.hard = p->ckpt_time_limit.hard_limit;
          o.soft = p->ckpt_time_limit.soft_limit;
          ckpt_orders_.push_back(o);
        } else {
          ++bad_;
        }
        if (e) Element::discard(e);
        continue;
      }
      if (command != 20) continue;
      // A queue may send several reports on one connection.
      for (;;) {
        s.decode();
        datum buf;
        if (!s.route(buf)) break;
        DecodedReport r;
        bool ok = decodeReport(buf, r);
        s.skiprecord();
        std::lock_guard<std::mutex> g(lock_);
        if (ok) reports_.push_back(r);
        else ++bad_;
      }
    }
  }
  VnSocket* sock_ = nullptr;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<int> commands_;
  std::vector<DecodedReport> reports_;
  std::vector<DecodedCkptOrder> ckpt_orders_;
  int bad_ = 0;
};
