// HeartbeatService: see HeartbeatService.h.
#include "regmgr/HeartbeatService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnAdapterHeartbeat.h"
#include "lib/model/VnCluster.h"
#include "lib/net/VnStream.h"
#include "lib/process/LocalMailer.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/OutboundTransAction.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"

namespace varn::regmgr {

namespace {

constexpr int kDestinationCM = 3;
constexpr int kDestinationRM = 12;
// A report is tried this often before it is dropped (a newer one carries
// its machines).
constexpr int kReportTries = 10;
// Longer datagrams are cut to this many bytes on receipt. The test for a heartbeat looks only at
// the first six bytes, "VN_HB\n", so the cut does not change its answer.
constexpr size_t kDatagramBytes = 128;

bool detail() { return dprintf_flag_is_set(D_FULLDEBUG) != 0; }

// The usable interfaces of a machine's adapter list, in order (the caller
// holds the machine's lock).
std::vector<Interface> interfacesOf(VnMachine* m) {
  std::vector<Interface> out;
  if (!m) return out;
  for (int i = 0; i < m->adapter_list.size(); ++i) {
    VnAdapter* a = m->adapter_list[i];
    // Only null entries are left out here. An adapter without an address or netmask still goes
    // into the result, and pairInterfaces passes over it when it picks the usable ones.
    if (a) out.push_back({a->interface_address.c_str(), a->interface_netmask.c_str()});
  }
  return out;
}

// Sets `status` on the machine's adapters with that address (the caller
// holds the machine's lock).
void mirror(VnMachine* m, const std::string& address, int status) {
  // The index in `path` and the machine's own adapters hold the status separately. anyInterfaceUp
  // and the encoded reports read the machine's copy, so each change found in `path` has to be
  // copied here before a machine is judged or reported. If several adapters carry the address, all
  // of them are set.
  for (int i = 0; i < m->adapter_list.size(); ++i) {
    VnAdapter* a = m->adapter_list[i];
    if (a && address == a->interface_address.c_str()) a->set_heartbeat_status(status);
  }
}

// Whether one of the machine's usable interfaces is HB_UP (the caller holds
// the machine's lock).
bool anyInterfaceUp(VnMachine* m) {
  for (int i = 0; i < m->adapter_list.size(); ++i) {
    VnAdapter* a = m->adapter_list[i];
    // The address and netmask tests match the rule by which watchMachine picks the interfaces to
    // watch. An adapter that is not watched gets no heartbeats, so its status must not keep the
    // machine up.
    if (a && setText(a->interface_address.c_str()) && setText(a->interface_netmask.c_str()) &&
        a->adapterHeartbeatStatusValue() == HB_UP) {
      dprintfx(D_DAEMON, "HB: Machine (%s) is HB_UP since Interface(%s) is HB_UP\n", m->name.c_str(),
               a->adapter_name.c_str());
      return true;
    }
  }
  return false;
}

RegMgrMachine* lendMachine(const std::string& host) {
  // A non-null result carries a reference that the caller has to give back with
  // rel_ref("HeartbeatService"). If the object found is not a RegMgrMachine, the reference is
  // given back here and the caller gets null, just as for an unknown host.
  Machine* base = Machine::find_machine(host.c_str(), 1);
  auto* m = dynamic_cast<RegMgrMachine*>(base);
  if (!m && base) base->rel_ref("HeartbeatService");
  return m;
}

int machineStatus(const std::string& host) {
  RegMgrMachine* m = lendMachine(host);
  if (!m) return HB_UNKNOWN;
  int s;
  {
    // The lock's scope ends before rel_ref, so the lock is never released on a machine whose last
    // reference has just gone. The other users of lendMachine in these methods keep the same
    // order.
    MachineLock hold(m, "HeartbeatService::dump", MachineLock::Read);
    s = m->machine_heartbeat_status;
  }
  m->rel_ref("HeartbeatService");
  return s;
}

// ---- 190 to a node daemon

class AdapterHeartbeatMap : public OutboundTransAction {
 public:
  explicit AdapterHeartbeatMap(std::unique_ptr<VnAdapterHeartbeat> map)
      : OutboundTransAction(AdapterHeartbeatCmd, SockStream), map_(std::move(map)) {
    origin = VN_XactRegMgr;
    destination = VN_XactStartd;
  }
  void set_thread_control() override { fwork::loseControl(); }
  // Starting from 10, the first nine calls leave 9 down to 1 and answer RETRY; the tenth reaches 0
  // and answers DEQUEUE. The map stays a member, so each try can send it again.
  int reInit(int) override { return --tries_ > 0 ? RETRY : DEQUEUE; }
  void do_command() override {
    dprintfx(D_TRACE, "AdapterHeartbeatMap OutboundTransaction\n");
    // Zero stands for failure until the acknowledgement has been read, so each early return below
    // leaves the transaction marked as failed.
    status = 0;
    if (!stream) return;
    stream->encode();
    if (!map_->routeFastPath(*stream)) {
      dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send heartbeat map to startd.\n");
      return;
    }
    if (!stream->endofrecord(1)) {
      dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send endofrecord to startd.\n");
      return;
    }
    stream->decode();
    int ack = 0;
    // Success is the arrival of the acknowledgement; the value in `ack` is not looked at.
    status = stream->route(ack);
    if (status) stream->skiprecord();
    if (!status) dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to receive acknowledgement.\n");
  }

 private:
  std::unique_ptr<VnAdapterHeartbeat> map_;
  int tries_ = kReportTries;
};

// ---- 206 to the central manager and the resource manager

class SendHeartbeatStatus : public OutboundTransAction {
 public:
  // `generation` is the number queueReport drew for this report. The report is current only while
  // the peer still holds that number; `peer` is shared so that it stays valid while the
  // transaction waits in a queue. The destination is set here because build() writes it into the
  // buffer's route flag.
  SendHeartbeatStatus(int destination_kind, std::shared_ptr<PeerReports> peer, unsigned long generation)
      : OutboundTransAction(SendHeartbeatStatusCmd, SockStream), peer_(std::move(peer)), generation_(generation) {
    origin = VN_XactRegMgr;
    destination = destination_kind == kDestinationCM ? VN_XactCM : VN_XactResd;
    destination_ = destination_kind == kDestinationCM ? "central manager" : "resource manager";
    dprintfx(D_DAEMON, "SendHeartbeatStatus: Constructor.\n");
  }

  // Encodes the machines of `hosts` (each once, in order; a host with no
  // machine object is skipped); false when the buffer could not be made.
  bool build(const std::vector<std::string>& hosts) {
    const char* who = "SendHeartbeatStatus::SendHeartbeatStatus";
    std::vector<RegMgrMachine*> machines;
    for (const std::string& h : hosts) {
      RegMgrMachine* m = lendMachine(h);
      if (!m) continue;
      // lendMachine gives one reference per call. The list keeps exactly one for each distinct
      // machine, so the extra reference of a repeated host is returned at once, and the loop after
      // encoding returns the rest.
      if (std::find(machines.begin(), machines.end(), m) == machines.end())
        machines.push_back(m);
      else
        m->rel_ref("HeartbeatService");
    }
    VnStream buf(data_, XDR_ENCODE);
    buf.routeFlag(VN_XactRegMgr, destination, SendHeartbeatStatusCmd);
    buf.encode();
    // The count goes ahead of the machines in the buffer, so it has to be taken after missing and
    // repeated hosts were dropped. For hosts a, b, a where b has no machine object, n is 1 and one
    // machine follows.
    int n = static_cast<int>(machines.size());
    bool ok = buf.route(n);
    if (!ok) dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer number of machines %d.\n", n);
    for (size_t i = 0; ok && i < machines.size(); ++i) {
      RegMgrMachine* m = machines[i];
      MachineLock hold(m, who, MachineLock::Read);
      string name = m->name;
      if (!(ok = buf.route(name))) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine name %s.\n", m->name.c_str());
        break;
      }
      dprintfx(D_DAEMON, "SendHeartbeatStatus: Routed machine name %s into data buffer.\n", m->name.c_str());
      if (!(ok = Element::route_encode(buf, m) != 0)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine %s.\n", m->name.c_str());
        break;
      }
      dprintfx(D_DAEMON, "SendHeartbeatStatus: Routed machine 0x%p into data buffer.\n", static_cast<void*>(m));
    }
    // This runs after a failed encoding too, since the loop above leaves with break rather than
    // return. By then the read lock of the last machine is released as well.
    for (RegMgrMachine* m : machines) m->rel_ref("HeartbeatService");
    if (!ok) return false;
    dprintfx(D_DAEMON, "SendHeartbeatStatus: Routed %d machine(s) into data buffer.\n", n);
    buf.xdrbuf_flush();
    buf.clearRouteFlag();
    return true;
  }

  void set_thread_control() override { fwork::loseControl(); }
  // As with the heartbeat map, ten tries at most, but a report also leaves the queue as soon as a
  // newer one exists for the same peer. The newer one carries the hosts still waiting, so nothing
  // is lost by giving up.
  int reInit(int) override { return --tries_ > 0 && current() ? RETRY : DEQUEUE; }

  void do_command() override {
    dprintfx(D_TRACE, "SendHeartbeatStatus OutboundTransaction\n");
    // A replaced report ends with a nonzero status, the same as a delivered one, so it does not
    // count as a failure to be retried.
    status = 1;
    if (!current()) {
      dprintfx(D_DAEMON, "SendHeartbeatStatus: a newer report to the %s replaces this one.\n", destination_);
      return;
    }
    status = 0;
    if (!stream) return;
    stream->encode();
    // The machines were encoded once, in build(). A retry therefore sends the state they had then,
    // not their state at the time of the retry.
    if (!(status = stream->route(data_))) {
      dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send adapter heartbeat status to %s.\n", destination_);
      return;
    }
    if (!(status = stream->endofrecord(1))) {
      dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send endofrecord to %s.\n", destination_);
      return;
    }
    stream->decode();
    int ack = 0;
    if (!(status = stream->route(ack))) {
      dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to receive acknowledgement from %s.\n", destination_);
      return;
    }
    stream->skiprecord();
    std::lock_guard<std::mutex> g(peer_->lock);
    // The waiting hosts are cleared only if no newer report was numbered while this one was under
    // way. Say report 1 carries {a, b} and c changes before its acknowledgement: report 2 is
    // numbered with {a, b, c}, the test 2 == 1 fails, and the list stays until report 2 is
    // acknowledged.
    if (peer_->generation == generation_) peer_->waiting.clear();
  }

 private:
  bool current() {
    std::lock_guard<std::mutex> g(peer_->lock);
    return peer_->generation == generation_;
  }
  std::shared_ptr<PeerReports> peer_;
  unsigned long generation_;
  datum data_{};
  const char* destination_;
  int tries_ = kReportTries;
};

// The interfaces of this machine (name, address, netmask) that are down:
// their address is on no interface that is up and running.  -1 when the
// system cannot be asked.
int downInterfaces(const std::vector<VnAdapter*>& local, int family,
                   std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& down) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  for (VnAdapter* a : local) {
    const std::string address = a->interface_address.c_str();
    if (!setText(address) || !setText(a->interface_netmask.c_str())) continue;
    unsigned char want[16] = {};
    const int af = family == AF_INET6 ? AF_INET6 : AF_INET;
    // An address that does not parse in the configured family can't be compared, so it is left out
    // instead of being counted as down.
    if (inet_pton(af, address.c_str(), want) != 1) continue;
    bool up = false;
    for (struct ifaddrs* i = list; i && !up; i = i->ifa_next) {
      // The family test has to come before the casts below, because it decides whether ifa_addr is
      // a sockaddr_in or a sockaddr_in6. The compare then covers 4 or 16 bytes of the address.
      if (!i->ifa_addr || i->ifa_addr->sa_family != af) continue;
      const void* have = af == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr)
                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
      if (std::memcmp(have, want, af == AF_INET6 ? 16 : 4) != 0) continue;
      // Both flags are needed: IFF_UP alone only says that the interface is enabled, while
      // IFF_RUNNING says that it is operational. The search goes on past an entry that is not up,
      // so one good entry with the address is enough. An address found on no entry leaves `up`
      // false and counts as down.
      up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    }
    if (!up) {
      std::string name = a->adapter_name.c_str();
      // The name is the key by which checkLocalInterfaces remembers what is already down, hence
      // the fallback when the adapter name is empty.
      if (name.empty()) name = a->interface_name.c_str();
      down.push_back({name, {address, a->interface_netmask.c_str()}});
    }
  }
  freeifaddrs(list);
  return static_cast<int>(down.size());
}

void mailAdmins(const HeartbeatSettings& s, const char* what, const std::string& second_line) {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  const std::string host = d ? d->my_hostname.c_str() : "";
  dprintfx(D_DAEMON, "Sending region manager %s failure mail notification to administrators.\n", what);
  // The line is logged before the test for administrators, so the event is on record even when
  // there is nobody to mail. It is passed as an argument to "%s", so a percent sign in it is not
  // taken as a format.
  dprintfx(D_ALWAYS, "%s", second_line.c_str());
  if (s.admins.empty()) return;
  LocalMailer mail;
  mail.initialize(s.admins.c_str(), "", "Varn Region Notification");
  mail.append_line("%s: Failure report from region manager daemon on machine: %s\n", "Varn_region_mgr",
                   host.c_str());
  mail.append_line("%s", second_line.c_str());
  mail.send();
}

}  // namespace

// Copies the settings out under config_lock, so that callers can lock machines and send mail
// without holding it. With no daemon or no cluster the result keeps the defaults of
// HeartbeatSettings.
HeartbeatSettings heartbeatSettings() {
  HeartbeatSettings s;
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (!d) return s;
  d->config_lock.pr("heartbeatSettings");
  if (VnCluster* c = d->my_cluster) {
    // Out-of-range values are replaced: an interval of 0 becomes 30 and retries of -1 become 0.
    // The port is passed on as it is; start() treats one that is not positive as "do not watch".
    s.interval = c->adapter_heartbeat_interval >= 1 ? c->adapter_heartbeat_interval : 30;
    s.retries = c->adapter_heartbeat_retries >= 0 ? c->adapter_heartbeat_retries : 0;
    s.port = c->adapter_heartbeat_port;
    s.family = c->socket_family == AF_INET6 ? AF_INET6 : AF_INET;
    for (int i = 0; i < c->admin_list.count; ++i) {
      s.admins += c->admin_list.rep[i].c_str();
      s.admins += " ";
    }
  }
  d->config_lock.v("heartbeatSettings");
  return s;
}

void StatusManagementTimer::IntervalAction() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (d) d->heartbeats.tick();
}

void HeartbeatService::useSettings(const HeartbeatSettings& s) {
  std::lock_guard<std::mutex> g(settings_lock_);
  settings_ = s;
  // From here on settings() answers with the values given, and the cluster configuration is no
  // longer consulted.
  own_settings_ = true;
}

HeartbeatSettings HeartbeatService::settings() {
  {
    // The inner scope releases settings_lock_ before heartbeatSettings takes config_lock, so the
    // two are never held together here.
    std::lock_guard<std::mutex> g(settings_lock_);
    if (own_settings_) return settings_;
  }
  return heartbeatSettings();
}

HeartbeatService::HeartbeatService()
    : to_cm_(std::make_shared<PeerReports>()), to_rm_(std::make_shared<PeerReports>()) {}

HeartbeatService::~HeartbeatService() { stop(); }

bool HeartbeatService::start(int port, int family) {
  family_ = family == AF_INET6 ? AF_INET6 : AF_INET;
  // Having no port counts as success: no socket is opened and no thread is started. watchMachine
  // tests listen_port_ in turn and leaves the adapters alone while it is not positive.
  if (port <= 0) {
    dprintfx(D_ALWAYS, "HB: no adapter heartbeat port is configured: the region's interfaces are not watched.\n");
    return true;
  }
  socket_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    dprintfx(D_ALWAYS, "HB: cannot open the heartbeat socket: %s\n", std::strerror(errno));
    return false;
  }
  int one = 1;
  setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Room for the heartbeats of a pause of the listener.
  int room = 4 << 20;
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_storage ss{};
  socklen_t len;
  if (family_ == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_any;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *a;
  }
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    dprintfx(D_ALWAYS, "HB: cannot bind the heartbeat socket to port %d: %s\n", port, std::strerror(errno));
    ::close(socket_);
    // Resetting the descriptor keeps stop() from closing the same number a second time, when it
    // might already belong to another open file.
    socket_ = -1;
    return false;
  }
  len = sizeof ss;
  getsockname(socket_, reinterpret_cast<sockaddr*>(&ss), &len);
  listen_port_ = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // This has to precede the threads, because each of their loops ends as soon as it finds
  // stopping_ set.
  stopping_ = false;
  listener_ = std::thread([this] { listen(); });
  updater_ = std::thread([this] { updateLoop(); });
  sender_ = std::thread([this] { sendLoop(); });
  return true;
}

void HeartbeatService::stop() {
  // The exchange lets only one caller through, so the destructor can call stop() again after an
  // explicit stop.
  if (stopping_.exchange(true)) return;
  {
    // stopping_ was set without this lock. Taking the lock before the notify closes the gap in
    // which a waiter has tested its condition but is not yet asleep; without it the wake-up could
    // be missed and the join below would hang. The same holds for change_lock_.
    std::lock_guard<std::mutex> g(hb_lock_);
    hb_event_.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(change_lock_);
    change_event_.notify_all();
  }
  for (std::thread* t : {&listener_, &updater_, &sender_})
    if (t->joinable()) t->join();
  // The socket is closed only after the joins, because the listener polls and reads it until it
  // ends. The listener waits on no event; its poll times out after 500 ms and then it sees
  // stopping_.
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

// ---- the listener

void HeartbeatService::listen() {
  const int port = listen_port_.load();
  dprintfx(D_DAEMON, "HB: Heartbeat listen thread is listening on %d\n", port);
  constexpr int kBatch = 64;
  char bufs[kBatch][kDatagramBytes];
  sockaddr_storage from[kBatch];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  std::vector<std::pair<std::string, time_t>> taken;
  while (!stopping_) {
    pollfd p{socket_, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    // Everything waiting, in batches; then a pause, so that a steady
    // stream of heartbeats costs a few wake-ups a second, not one each.
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i], kDatagramBytes};
        // The headers are set up again for every batch because recvmmsg writes into them:
        // msg_namelen, for one, comes back as the length of the address received.
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      const int got = ::recvmmsg(socket_, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          dprintfx(D_ALWAYS, "HB: %s:: recvfrom() on %d returned error. errno=%d\n", "adapterHeartbeatListen", port,
                   errno);
        break;
      }
      // One clock reading serves the whole batch, so heartbeats read together carry the same time.
      const time_t now = std::time(nullptr);
      for (int i = 0; i < got; ++i) {
        char text[128] = {};
        const sockaddr_storage& f = from[i];
        if (f.ss_family == AF_INET6)
          inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&f)->sin6_addr, text, sizeof text);
        else if (f.ss_family == AF_INET)
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&f)->sin_addr, text, sizeof text);
        // `text` is the source address in numeric form, and it is the key by which applyHeartbeats
        // looks the interface up in `path`. Datagrams of any other content go to the log, which
        // limits the lines per source.
        if (isHeartbeatDatagram(bufs[i], msgs[i].msg_len))
          taken.emplace_back(text, now);
        else
          unknown_.note(text, bufs[i], msgs[i].msg_len, now);
      }
      // A batch that is not full means the socket was drained. With 150 datagrams waiting, the
      // batches are 64, 64 and 22, and the last one ends the loop. With exactly 128, a third call
      // finds nothing and leaves through the EAGAIN branch.
      if (got < kBatch) break;
    }
    if (!taken.empty()) {
      received_ += static_cast<long>(taken.size());
      std::lock_guard<std::mutex> g(hb_lock_);
      const bool was_empty = hb_queue_.empty();
      hb_queue_.insert(hb_queue_.end(), taken.begin(), taken.end());
      // Only the step from empty to filled needs a wake-up. While the queue holds something, the
      // updater has either been notified already or will find it when it tests its condition, and
      // it takes the whole queue at once.
      if (was_empty) hb_event_.notify_one();
    }
    taken.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  dprintfx(D_DAEMON, "HB: %s:: Returning because Regional manager is shutting down\n", "adapterHeartbeatListen");
}

void HeartbeatService::queueHeartbeat(const std::string& address, time_t t) {
  std::lock_guard<std::mutex> g(hb_lock_);
  hb_queue_.emplace_back(address, t);
  // A size of 1 after the insertion is the same step from empty to filled that the listener tests
  // for.
  if (hb_queue_.size() == 1) hb_event_.notify_one();
}

// ---- the adapter status update thread

void HeartbeatService::updateLoop() {
  while (!stopping_) {
    {
      std::unique_lock<std::mutex> g(hb_lock_);
      // The lock is released again before the pause below, so the listener can go on filling the
      // queue meanwhile. Heartbeats still queued when stopping_ is set are not applied.
      hb_event_.wait(g, [this] { return stopping_ || !hb_queue_.empty(); });
    }
    if (stopping_) break;
    // Heartbeats arriving together are taken together.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    applyHeartbeats();
  }
}

void HeartbeatService::applyHeartbeats() {
  std::vector<std::pair<std::string, time_t>> taken;
  {
    std::lock_guard<std::mutex> g(hb_lock_);
    // The swap empties the queue in one step, so the lock is not held while machines are looked up
    // and locked.
    taken.swap(hb_queue_);
  }
  if (detail())
    dprintfx(D_DAEMON, "HB: %s:: Heartbeat queue size is %d\n", "adapterStatusUpdate", static_cast<int>(taken.size()));
  std::vector<StatusChange> up;
  std::vector<SubnetEvent> events;
  for (const auto& [address, t] : taken) {
    std::string host;
    // heartbeat() answers true only when the interface has just come HB_UP. A heartbeat that
    // merely refreshes an interface ends here, without a machine lookup or a report.
    if (!path.heartbeat(address, t, host, events)) continue;
    if (host.empty()) {
      dprintfx(D_DAEMON, "HB: %s: Machine not found for the interface %s\n", "setAdapterHeartbeatReceived",
               address.c_str());
      continue;
    }
    if (RegMgrMachine* m = lendMachine(host)) {
      {
        MachineLock hold(m, "setAdapterHeartbeatReceived");
        mirror(m, address, HB_UP);
        // One interface that is up is enough for the whole machine to be up, so its other adapters
        // need not be looked at.
        m->setMachineHeartbeatStatusValue(HB_UP);
      }
      m->rel_ref("HeartbeatService");
    }
    dprintfx(D_DAEMON, "HB: %s:: Queuing machine %s, ip addr %s, hb time %ld to status change queue\n",
             "adapterStatusUpdate", host.c_str(), address.c_str(), static_cast<long>(t));
    // The change is queued even if no machine object was found; the report's build() skips such a
    // host.
    up.emplace_back(host, address);
  }
  // Both calls come after the loop, when no machine lock is held. postChanges takes change_lock_,
  // and tick() locks machines while it holds change_lock_; taking the two in the opposite order
  // here could deadlock.
  if (!events.empty()) mailSubnetEvents(events, settings());
  if (!up.empty()) postChanges(up);
}

void HeartbeatService::postChanges(const std::vector<StatusChange>& changes) {
  std::lock_guard<std::mutex> g(change_lock_);
  changes_.insert(changes_.end(), changes.begin(), changes.end());
  // change_posted_ stays set until sendReports takes the changes, so any number of posts in
  // between cost a single wake-up.
  if (!change_posted_) {
    dprintfx(D_DAEMON, "HB: %s: Posting status change event\n", "adapterStatusUpdate");
    change_posted_ = true;
    change_event_.notify_one();
  }
}

// ---- the status management tick

void HeartbeatService::tick() {
  const char* fn = "virtual void RegMgrDaemon::StatusManagementTimer::IntervalAction()";
  dprintfx(D_TRACE, "%s entered\n", fn);
  const HeartbeatSettings s = settings();
  std::vector<SubnetEvent> events;
  const std::vector<StatusChange> down = path.checkSilence(std::time(nullptr), s.interval, s.retries, events);
  bool queued;
  {
    // Held until the machines' status is decided: the send thread takes
    // the changes only then.
    std::lock_guard<std::mutex> g(change_lock_);
    // All interfaces that went down are copied to their machines before any machine is judged in
    // the second loop. If a machine's two interfaces fall silent in the same tick, both are
    // HB_DOWN by the time anyInterfaceUp looks.
    for (const StatusChange& c : down) {
      RegMgrMachine* m = lendMachine(c.first);
      if (!m) {
        dprintfx(D_ALWAYS, "HB: Machine was not found for hostname %s\n", c.first.c_str());
        continue;
      }
      {
        MachineLock hold(m, "StatusManagementTimer::IntervalAction");
        mirror(m, c.second, HB_DOWN);
      }
      m->rel_ref("HeartbeatService");
    }
    // The new changes join those from applyHeartbeats that are not sent yet, and the loop below
    // judges the machines of both kinds.
    changes_.insert(changes_.end(), down.begin(), down.end());
    queued = !changes_.empty();
    bool forward = false;
    for (size_t i = 0; i < changes_.size(); ++i) {
      const StatusChange& c = changes_[i];
      if (detail())
        dprintfx(D_DAEMON, "HB:%s:: Filtering status change queue; machine = %s ipaddr = %s\n", "IntervalAction",
                 c.first.c_str(), c.second.c_str());
      RegMgrMachine* m = lendMachine(c.first);
      if (!m) continue;
      {
        MachineLock hold(m, "StatusManagementTimer::IntervalAction");
        const bool any_up = anyInterfaceUp(m);
        // Only a machine that was HB_UP goes down. One that is still HB_UNKNOWN with no interface
        // up matches neither branch and keeps its status. A machine with two entries in the list
        // is taken down once, because the second entry finds it no longer HB_UP; startd_down()
        // therefore runs once per fall.
        if (m->machine_heartbeat_status == HB_UP && !any_up) {
          dprintfx(D_DAEMON, "HB: Setting machine %s to HB_DOWN state\n", m->name.c_str());
          m->setMachineHeartbeatStatusValue(HB_DOWN);
          m->startd_down();
          forward = true;
        } else if (m->machine_heartbeat_status != HB_UP && any_up) {
          if (detail()) dprintfx(D_DAEMON, "HB: Setting machine %s to HB_UP state\n", m->name.c_str());
          m->setMachineHeartbeatStatusValue(HB_UP);
        }
      }
      m->rel_ref("HeartbeatService");
    }
    if (queued && !change_posted_) {
      change_posted_ = true;
      change_event_.notify_one();
    }
    if (forward) {
      if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr) {
        // raiseNeedUpdate sets need_update and leaves can_update as it is, whereas noteUpdate
        // would clear can_update and make the forwarding wait for another tick. A machine that
        // came up does not ask for a forwarding here.
        d->flags.raiseNeedUpdate();
        dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 1);
        d->forward_startd_update_thread.wakeup();
      }
    }
  }
  // The mail goes out after change_lock_ is released, so slow mailing holds up neither the updater
  // nor the send thread.
  mailSubnetEvents(events, s);
  if (queued) dump();
  dprintfx(D_TRACE, "%s exiting(%d)\n", fn, queued ? 2 : 1);
}

void HeartbeatService::mailSubnetEvents(const std::vector<SubnetEvent>& events, const HeartbeatSettings& s) {
  for (const SubnetEvent& e : events) {
    char line[512];
    if (e.down)
      std::snprintf(line, sizeof line, "%s: The subnet %s is down.\n", "Varn_region_mgr", e.subnet.c_str());
    else
      std::snprintf(line, sizeof line, "%s: The subnet %s is up again.\n", "Varn_region_mgr", e.subnet.c_str());
    mailAdmins(s, "subnet", line);
  }
}

// ---- the send-adapter-status thread

void HeartbeatService::sendLoop() {
  while (!stopping_) {
    {
      std::unique_lock<std::mutex> g(change_lock_);
      change_event_.wait(g, [this] { return stopping_ || change_posted_; });
    }
    if (stopping_) break;
    sendReports();
  }
}

void HeartbeatService::sendReports() {
  dprintfx(D_DAEMON, "HB: %s: status change event was received\n", "sendAdapterStatus");
  std::vector<StatusChange> taken;
  {
    std::lock_guard<std::mutex> g(change_lock_);
    taken.swap(changes_);
    // The flag is cleared in the same locked section as the swap. A change added later finds it
    // clear, sets it and wakes the thread again; and were it left set, sendLoop would never wait.
    change_posted_ = false;
  }
  if (detail())
    dprintfx(D_DAEMON, "HB: %s:: Status change queue size is %d\n", "sendAdapterStatus", static_cast<int>(taken.size()));
  // This comes before the test for an empty list, so it runs even when there is no change to
  // report. It limits its own frequency.
  checkLocalInterfaces(settings());
  if (taken.empty()) return;
  std::vector<std::string> hosts;
  for (const StatusChange& c : taken) {
    dprintfx(D_DAEMON, "HB: Sending status for %s:%s.\n", c.first.c_str(), c.second.c_str());
    hosts.push_back(c.first);
  }
  dprintfx(D_DAEMON, "HB: SendHeartbeatStatus to central manager.\n");
  queueReport(kDestinationCM, hosts);
  dprintfx(D_DAEMON, "HB: SendHeartbeatStatus to resource manager.\n");
  queueReport(kDestinationRM, hosts);
}

// Joins the new hosts to those the peer has not acknowledged and numbers the result, which makes
// every earlier report to that peer outdated. With {a, b} waiting and {b, c} new, the report
// carries a, b, c. Each peer has its own list and number, so one that is slow does not affect the
// other.
void HeartbeatService::queueReport(int destination, const std::vector<std::string>& hosts) {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  std::shared_ptr<PeerReports> peer = destination == kDestinationCM ? to_cm_ : to_rm_;
  std::vector<std::string> all;
  unsigned long generation;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    all = peer->waiting;
    for (const std::string& h : hosts)
      if (std::find(all.begin(), all.end(), h) == all.end()) all.push_back(h);
    peer->waiting = all;
    generation = ++peer->generation;
  }
  auto* t = new SendHeartbeatStatus(destination, peer, generation);
  t->get_ref("HeartbeatService::queueReport");
  // Encoding happens outside the peer's lock because it looks up and locks machines.
  const bool built = t->build(all);
  const bool queued =
      built && d && (destination == kDestinationCM ? d->queueNegotiator(t) : d->queueResourceManager(t)) != 0;
  if (!built)
    dprintfx(D_ALWAYS, "SendHeartbeatStatus: the report to the %s could not be encoded; it is not sent.\n",
             destination == kDestinationCM ? "central manager" : "resource manager");
  (void)queued;
  // Our own reference kept the report alive through build() and queueing. If it was not built or
  // not queued, its hosts stay in `waiting` and the next report to this peer carries them.
  t->rel_ref("HeartbeatService::queueReport");
}

void HeartbeatService::checkLocalInterfaces(const HeartbeatSettings& s) {
  std::vector<std::string> newly;
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> down;
  {
    std::lock_guard<std::mutex> g(local_down_lock_);
    const time_t now = std::time(nullptr);
    // At most one look per interval. With an interval of 30 and the last look at 1000, a call at
    // 1029 returns and one at 1030 goes on.
    if (now - local_down_check_ < s.interval) return;
    local_down_check_ = now;
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    RegMgrMachine* local = d ? lendMachine(d->my_hostname.c_str()) : nullptr;
    std::vector<VnAdapter*> adapters;
    if (local) {
      MachineLock hold(local, "sendAdapterStatus", MachineLock::Read);
      for (int i = 0; i < local->adapter_list.size(); ++i)
        if (VnAdapter* a = local->adapter_list[i]) {
          // The references keep the adapters valid after the machine's lock is released, so the
          // system is asked about its interfaces without that lock.
          a->get_ref("sendAdapterStatus");
          adapters.push_back(a);
        }
    }
    const int n = downInterfaces(adapters, s.family, down);
    for (VnAdapter* a : adapters) a->rel_ref("sendAdapterStatus");
    if (local) local->rel_ref("HeartbeatService");
    // A failed query says nothing about the interfaces, so the remembered names stay as they are.
    // The time was noted above, so the next attempt also waits for an interval.
    if (n < 0) {
      dprintfx(D_ALWAYS, "HB: getListOfDownInterfaces() failed.\n");
      return;
    }
    auto isDown = [&down](const std::string& name) {
      return std::any_of(down.begin(), down.end(), [&name](const auto& e) { return e.first == name; });
    };
    // Names no longer down are dropped first. That way an interface that recovers and fails again
    // counts as new and is mailed again, while one that stays down is mailed once.
    for (auto it = local_down_.begin(); it != local_down_.end();) {
      if (isDown(*it)) {
        ++it;
        continue;
      }
      dprintfx(D_DAEMON, n > 0 ? "Region manager adapter %s has been UP now.\n" : "Region manager adapter %s has been Up now.\n",
               it->c_str());
      it = local_down_.erase(it);
    }
    for (const auto& e : down) {
      if (std::find(local_down_.begin(), local_down_.end(), e.first) != local_down_.end()) continue;
      local_down_.push_back(e.first);
      newly.push_back(e.first);
    }
  }
  // Mailed with no lock held.
  for (const auto& e : down) {
    if (std::find(newly.begin(), newly.end(), e.first) == newly.end()) continue;
    std::string subnet;
    subnetOf(e.second.first, e.second.second, s.family, subnet);
    char line[1024];
    std::snprintf(line, sizeof line,
                  "%s: The region manager interface %s with IP address %s connected to subnet %s is down.\n",
                  "Varn_region_mgr", e.first.c_str(), e.second.first.c_str(), subnet.c_str());
    mailAdmins(s, "adapter", line);
  }
}

std::vector<std::string> HeartbeatService::localDownAdapters() {
  std::lock_guard<std::mutex> g(local_down_lock_);
  return local_down_;
}

// ---- the adapter lists

void HeartbeatService::watchMachine(RegMgrMachine* m) {
  const char* fn = "virtual void SendAllAdaptersLocalTransaction::do_command()";
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  const HeartbeatSettings s = settings();
  // Without a listening port the method ends before it changes anything: no interface is indexed,
  // no map is sent and the host is not added to the region machines.
  if (listen_port_.load() <= 0) {
    dprintfx(D_FULLDEBUG, "HB: the adapters of %s are not watched: no heartbeat port.\n", m->name.c_str());
    return;
  }
  RegMgrMachine* local = d ? lendMachine(d->my_hostname.c_str()) : nullptr;
  std::vector<std::pair<std::string, std::string>> pairs;
  bool named = false;
  int rc;
  {
    MachineLock hold(m, fn);
    std::unique_ptr<MachineLock> own;
    // The local machine is locked as well because its adapter list is read for the pairs. When it
    // is `m` itself, the lock already held covers it and must not be taken a second time.
    if (local && local != m) own = std::make_unique<MachineLock>(local, fn);
    // The old entries have to go first: add() refuses an address that is already watched, so the
    // machine's own earlier entries would block the new ones.
    path.removeMachine(m);
    // All interfaces get the same creation time, which stands as their last heartbeat. Silence is
    // thus counted from now, and a node has time to receive its map and start sending.
    const time_t now = std::time(nullptr);
    int watched = 0;
    for (int i = 0; i < m->adapter_list.size(); ++i) {
      VnAdapter* a = m->adapter_list[i];
      if (!a) continue;
      const std::string address = a->interface_address.c_str(), netmask = a->interface_netmask.c_str();
      if (detail())
        dprintfx(D_DAEMON,
                 "HB: Received adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t config state(%s)\n",
                 m->name.c_str(), escapeForLog(a->interface_name.c_str()).c_str(), escapeForLog(address).c_str(),
                 escapeForLog(netmask).c_str(), a->connectionState() == 0 ? "READY" : "NOT READY");
      std::string subnet;
      if (!setText(address) || !setText(netmask) || !subnetOf(address, netmask, s.family, subnet)) {
        if (detail()) dprintfx(D_DAEMON, "HB: Ignoring this adapter due to invalid IPv4 address or netmask\n");
        continue;
      }
      if (++watched > VnAdapterHeartbeat::kMaxPairs) {
        dprintfx(D_ALWAYS, "HB: %s reports more than %d adapters; the others are not watched.\n", m->name.c_str(),
                 VnAdapterHeartbeat::kMaxPairs);
        break;
      }
      path.add(a->adapter_name.c_str(), a->interface_name.c_str(), address, netmask, s.family, m, m->name.c_str(),
               now, a->connectionState());
    }
    dprintfx(D_DAEMON, "HB: (%s) Set initial machine heartbeat status to UNKNOWN\n", m->name.c_str());
    // The new entries start as HB_UNKNOWN, so the machine does too. The first heartbeat from one
    // of its interfaces brings it to HB_UP.
    m->setMachineHeartbeatStatusValue(HB_UNKNOWN);
    // Both lists are read while both locks are held. With no local machine the second list is
    // empty and no pairs result.
    rc = pairInterfaces(interfacesOf(m), interfacesOf(local), s.family, pairs, &named);
  }
  if (local) local->rel_ref("HeartbeatService");
  auto map = std::make_unique<VnAdapterHeartbeat>();
  if (pairs.size() > static_cast<size_t>(VnAdapterHeartbeat::kMaxPairs)) {
    dprintfx(D_ALWAYS, "HB: the heartbeat map of %s is cut to %d pairs.\n", m->name.c_str(),
             VnAdapterHeartbeat::kMaxPairs);
    // Pairs are ordered by the node's interfaces, so the cut drops those at the end of its list.
    // Three node interfaces and two local ones on the same subnet already make 3 x 2 = 6 pairs.
    pairs.resize(VnAdapterHeartbeat::kMaxPairs);
  }
  for (const auto& [node, regmgr] : pairs) map->insertHeartbeatPair(node, regmgr);
  dprintfx(D_FULLDEBUG, "HB: Setting adapter heartbeat port to %d\n", s.port);
  map->port = s.port;
  dprintfx(D_FULLDEBUG, "HB: Setting adapter heartbeat interval to %d\n", s.interval);
  map->interval = s.interval;
  dprintfx(D_DAEMON, "%s", map->dump().c_str());
  // A subnet that could not be determined is only logged; the map still goes out with the pairs
  // that were found.
  if (rc < 0) dprintfx(D_ALWAYS, "HB: the subnet of an interface of %s could not be determined.\n", m->name.c_str());
  auto* t = new AdapterHeartbeatMap(std::move(map));
  t->get_ref("AdapterHeartbeatMap OutboundTransaction");
  // If the machine has no queue, the map is not sent and the rel_ref below gives up the only
  // reference taken here.
  if (MachineQueue* q = m->startd_queue()) q->enqueue(t);
  t->rel_ref("AdapterHeartbeatMap OutboundTransaction");
  addRegionMachine(m->name.c_str());
  if (detail()) dump();
}

void HeartbeatService::forgetMachine(RegMgrMachine* m) {
  // The index is cleared by the object's identity, the list of region machines by its host name,
  // so `m` has to be valid with its name intact.
  path.removeMachine(m);
  removeRegionMachine(m->name.c_str());
}

void HeartbeatService::addRegionMachine(const std::string& host) {
  std::lock_guard<std::mutex> g(names_lock_);
  if (std::find(region_machines_.begin(), region_machines_.end(), host) == region_machines_.end())
    region_machines_.push_back(host);
}

void HeartbeatService::removeRegionMachine(const std::string& host) {
  std::lock_guard<std::mutex> g(names_lock_);
  region_machines_.erase(std::remove(region_machines_.begin(), region_machines_.end(), host), region_machines_.end());
}

// Returns a copy, so that dump() can write its lines without holding names_lock_.
std::vector<std::string> HeartbeatService::regionMachines() {
  std::lock_guard<std::mutex> g(names_lock_);
  return region_machines_;
}

void HeartbeatService::dumpWatch() {
  path.dump(&machineStatus);
  subnets.dump();
}

void HeartbeatService::dump() {
  dumpWatch();
  dprintfx(D_DAEMON, "HB:dump: >>>>> Region machines >>>>>\n");
  const std::vector<std::string> names = regionMachines();
  for (size_t i = 0; i < names.size(); ++i)
    dprintfx(D_DAEMON, "HB:dump: machine[%d]=%s\n", static_cast<int>(i), names[i].c_str());
  dprintfx(D_DAEMON, "HB:dump: <<<<< Region Machines <<<<<\n");
}

}  // namespace varn::regmgr
