// HierarchicalCommunique: the tree walk, its wire form and rootSend.
#include "lib/fwork/HierarchicalCommunique.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "lib/trans/AllCommands.h"
#include "lib/fwork/HierarchicalData.h"
#include "lib/net/RouteDaemon.h"
#include "lib/log/dprintfx.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"

namespace {
constexpr int kMaxNodes = 1 << 16;
constexpr int kConnectTimeoutMs = 10000;
// A child gets this much less time than its parent, so that the parent
// still hears the child's report when a grandchild times out.
constexpr int kTimeoutStep = 5;
}  // namespace

HierarchicalCommunique::HierarchicalCommunique(int origin, int destination, int flag)
    : origin_(origin), destination_kind_(destination), flag_(flag) {}

HierarchicalCommunique::~HierarchicalCommunique() {
  if (item_) item_->rel_ref("HierarchicalCommunique::~HierarchicalCommunique");
}

int HierarchicalCommunique::get_ref(const char*) {
  std::lock_guard<std::mutex> hold(ref_lock_);
  return ++ref_count_;
}

int HierarchicalCommunique::rel_ref(const char*) {
  int n;
  {
    std::lock_guard<std::mutex> hold(ref_lock_);
    n = --ref_count_;
  }
  if (n < 0) {
    dprintfx(D_ALWAYS, "%s: reference count is %d. Aborting.\n", __PRETTY_FUNCTION__, n);
    abort();
  }
  if (n == 0) delete this;
  return n;
}

void HierarchicalCommunique::destination(const string& host) { dest_.push_back(host); }

void HierarchicalCommunique::destination(const Vector<string>& hosts) {
  for (int i = 0; i < hosts.size(); ++i) dest_.push_back(const_cast<Vector<string>&>(hosts)[i]);
}

void HierarchicalCommunique::data(HierarchicalData* item) {
  if (item) item->get_ref("HierarchicalCommunique::data");
  if (item_) item_->rel_ref("HierarchicalCommunique::data");
  item_ = item;
}

std::vector<string> HierarchicalCommunique::below() const {
  if (depth_ == 0) return dest_;
  if (dest_.empty()) return {};
  return std::vector<string>(dest_.begin() + 1, dest_.end());
}

int HierarchicalCommunique::childCount() const {
  return static_cast<int>(groups(below(), fanout_).size());
}

unsigned HierarchicalCommunique::routeWord() const {
  return vn_route_word(origin_, destination_kind_, HierarchicalMessageCmd);
}

int HierarchicalCommunique::route(VnStream& s) {
  int count = static_cast<int>(dest_.size());
  if (!s.route(origin_) || !s.route(destination_kind_) || !s.route(flag_) ||
      !s.route(originator_, 1024) || !s.route(parent_, 1024) || !s.route(fanout_) ||
      !s.route(port_) || !s.route(timeout_) || !s.route(depth_) || !s.route(count))
    return 0;
  if (s.decoding()) {
    if (count < 0 || count > kMaxNodes || fanout_ < 1 || timeout_ < 1) return 0;
    dest_.assign(static_cast<size_t>(count), string());
  }
  for (int i = 0; i < count; ++i)
    if (!s.route(dest_[i], 1024)) return 0;
  s.routeFlag(routeWord());
  if (s.encoding()) return routeElement(s, static_cast<Element* const&>(item_));
  Element* e = nullptr;
  if (!routeElement(s, e) || !e) return 0;
  HierarchicalData* d = dynamic_cast<HierarchicalData*>(e);
  if (!d) {
    Element::discard(e);
    return 0;
  }
  data(d);
  return 1;
}

int HierarchicalCommunique::writeFor(VnStream& s, const std::vector<string>& names,
                                     const string& parent, int timeout, int depth) {
  int origin = origin_, dest = destination_kind_, flag = flag_, fanout = fanout_, port = port_;
  int count = static_cast<int>(names.size());
  string originator = originator_, from = parent;
  if (!s.route(origin) || !s.route(dest) || !s.route(flag) || !s.route(originator, 1024) ||
      !s.route(from, 1024) || !s.route(fanout) || !s.route(port) || !s.route(timeout) ||
      !s.route(depth) || !s.route(count))
    return 0;
  for (const string& n : names) {
    string name = n;
    if (!s.route(name, 1024)) return 0;
  }
  s.routeFlag(routeWord());
  return routeElement(s, static_cast<Element* const&>(item_));
}

void HierarchicalCommunique::sendGroup(std::vector<string> group,
                                       std::vector<std::pair<string, int>>& fails) {
  while (!group.empty()) {
    const string target = group.front();
    std::string error;
    int fd = VnSocket::connectTcp(target.c_str(), port_, kConnectTimeoutMs, error);
    if (fd < 0) {
      dprintfx(D_HIERARCHY, "%s: cannot reach %s: %s\n", __PRETTY_FUNCTION__, target.c_str(),
               error.c_str());
      fails.emplace_back(target, HIC_COMM_ERROR);
      group.erase(group.begin());
      continue;
    }
    VnStream* s = VnStream::connected(fd);
    bool ok = connstart::send(*s, HierarchicalMessageCmd, error) != 0;
    if (ok) {
      // The child's view: itself first, then the machines it passes it on to.
      s->encode();
      ok = writeFor(*s, group, string(VnSocket::localHostName().c_str()),
                    timeout_ > 2 * kTimeoutStep ? timeout_ - kTimeoutStep : timeout_,
                    depth_ + 1) &&
           s->endofrecord(1);
    }
    int count = -1;
    if (ok) {
      s->setTimeout(timeout_ * 1000);
      s->decode();
      ok = s->route(count) && count >= 0 && count <= kMaxNodes;
      for (int i = 0; ok && i < count; ++i) {
        string name;
        int code = 0;
        ok = s->route(name, 1024) && s->route(code);
        if (ok) fails.emplace_back(name, code);
      }
    }
    delete s;
    if (!ok) {
      dprintfx(D_ALWAYS, "%s: no report from %s for %d machine(s).\n", __PRETTY_FUNCTION__,
               target.c_str(), static_cast<int>(group.size()));
      for (const string& g : group) fails.emplace_back(g, HIC_DELIVERY_TIMEOUT);
    }
    return;
  }
}

std::vector<std::vector<string>> HierarchicalCommunique::groups(const std::vector<string>& rest, int fanout) {
  if (rest.empty()) return {};
  if (fanout < 1) fanout = 1;
  size_t n = rest.size() < static_cast<size_t>(fanout) ? rest.size() : static_cast<size_t>(fanout);
  // Dealt out in turn: the first `fanout` machines head the groups, so the
  // tree holds the machines level by level (the children of the machine at
  // position i are at i + fanout, i + 2 fanout, ...).
  std::vector<std::vector<string>> parts(n);
  for (size_t i = 0; i < rest.size(); ++i) parts[i % n].push_back(rest[i]);
  return parts;
}

int HierarchicalCommunique::forward() {
  std::vector<string> rest = below();
  if (rest.empty()) return 0;
  // The sender hands the whole list to the first machine that answers,
  // the root of the tree; below it each node deals its machines out.
  std::vector<std::vector<string>> parts = depth_ == 0 ? std::vector<std::vector<string>>{rest} : groups(rest, fanout_);
  std::vector<std::vector<std::pair<string, int>>> fails(parts.size());
  std::vector<std::thread> senders;
  for (size_t i = 0; i < parts.size(); ++i)
    if (!parts[i].empty())
      senders.emplace_back([this, &parts, &fails, i] { sendGroup(parts[i], fails[i]); });
  for (auto& t : senders) t.join();
  int n = 0;
  for (auto& f : fails)
    for (auto& [name, code] : f) {
      if (item_) item_->addErrorMachine(name, code);
      ++n;
    }
  return n;
}

void HierarchicalCommunique::rootSend(void* p) {
  auto* c = static_cast<HierarchicalCommunique*>(p);
  if (c->originator_.empty()) c->originator_ = VnSocket::localHostName().c_str();
  c->parent_ = c->originator_;
  c->depth_ = 0;
  int failed = c->forward();
  if (c->item_) {
    if (failed > 0)
      c->item_->reportFailure();
    else
      c->item_->reportSuccess();
  }
  c->rel_ref("HierarchicalCommunique::rootSend");
}
