// vn_sample_daemon: a small daemon on the net-process skeleton, for the
// framework's cross-program tests.
// Input:  the common options and -p PORT (TCP), -u PATH (Unix stream),
//         -a ADDRESS (listen address), -n NAME (node name in its log lines),
//         -L LOGFILE, -D DEBUGFLAGS, -B BYTES (the log buffer), -E CODE (the
//         exit code SIGTERM ends with).
// Action: logs each hook ("HOOK <name>") as the skeleton calls it and serves:
//           75 Ping          int v, string t -> ack v+1, record (user, host, word)
//           13 ConfigStats   string host -> record (int total in, int failed in)
//           45 Drain         always refused by its filter
//           55 VerifyJob     fails (status 0)
//           79 RawCfg        string host, int port, int count, int budget ->
//                            queues count notices (28, values 1..count) to
//                            host:port, budget -1 retries for ever; ack count
//           72 JobCheck      int port, int fanout, string text, int n, n names
//                            -> runs a communique down to the names; record
//                            (int failures, then name and bits of each)
//           66 CMtimeout     string host-or-path, int port, int count -> queues
//                            count datagrams (190, values 1..count); ack count
//          190 AdapterHeartbeat (datagram) int v -> logs "DGRAM <v> FROM <user>"
//          102 hierarchical failure reports (the item logs its failures)
//          103 hierarchical messages (the item logs "DELIVERED <text> AT <name>")
//         -P PORT and -U PATH add a UDP and a Unix datagram listener.
// Caveat: a test program; it runs as whoever starts it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/CommandTable.h"
#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/fwork/HierarchicalData.h"
#include "lib/fwork/HierarchicalFailureIn.h"
#include "lib/fwork/HierarchicalMessageIn.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/trans/PeerMachine.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Context.h"
#include "lib/model/Elements.h"
#include "lib/process/VnNetProcess.h"
#include "lib/net/VnStream.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"

namespace {

std::string g_node = "sample";

// ---- the communique item ----
constexpr int kItemType = VN_HierJobCmdType;
constexpr VN_Specification kItemText = static_cast<VN_Specification>(112001);

class SampleItem : public HierarchicalData {
 public:
  string text;
  int sub_type() const override { return kItemType; }
  int encode(VnStream& s) override { return route_variable(s, kItemText); }
  Element* fetch(VN_Specification spec) override {
    return spec == kItemText ? Element::allocate_string(text) : nullptr;
  }
  int insert(VN_Specification spec, Element* e) override {
    if (spec == kItemText && e) {
      e->to_string(text);
      Element::discard(e);
      return 1;
    }
    return HierarchicalData::insert(spec, e);
  }
  void deliver(Semaphore* sem, int& status, HierarchicalCommunique&) override {
    status = HIC_OK;
    VnNetProcess* p = VnNetProcess::theVnNetProcess;
    if (std::strncmp(text.c_str(), "queued-", 7) == 0 && p) {
      // Delivered on a thread of its own that takes the configuration hold,
      // as a daemon's queue thread does, while a reconfiguration waits for
      // the exclusive hold.
      // The delivery joins the reconfiguration before it reports, so that
      // neither touches the daemon after the message has its answer.
      std::thread reconfiguration([p] {
        p->config_lock.p("reconfiguration");
        p->config_lock.v("reconfiguration");
      });
      std::thread([this, sem, r = std::move(reconfiguration)]() mutable {
        ::usleep(200000);  // by now the reconfiguration waits
        fwork::transactionBegin();
        dprintfx(D_ALWAYS, "DELIVERED %s AT %s\n", text.c_str(), g_node.c_str());
        fwork::transactionEnd();
        r.join();
        if (sem) sem->v();
      }).detach();
      return;
    }
    dprintfx(D_ALWAYS, "DELIVERED %s AT %s\n", text.c_str(), g_node.c_str());
    if (sem) sem->v();
  }
  void reportSuccess() override { dprintfx(D_ALWAYS, "COMMUNIQUE %s succeeded\n", text.c_str()); }
  void reportFailure() override {
    string name, bits;
    int code;
    for (int i = 0; getErrorMachine(i, name, code); ++i) {
      hicErrorString(code, bits);
      dprintfx(D_ALWAYS, "COMMUNIQUE %s failed at %s: %d (%s)\n", text.c_str(), name.c_str(), code,
               bits.c_str());
    }
  }
};

Context* make_item() { return new SampleItem(); }

// ---- inbound ----
class PingIn : public InboundTransAction {
 public:
  PingIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    int v = 0;
    string t;
    stream->decode();
    if (!stream->route(v) || !stream->route(t)) {
      status = 0;
      return;
    }
    dprintfx(D_ALWAYS, "PING %d %s from %s (%s)\n", v, t.c_str(), identity().user.c_str(),
             identity().host.c_str());
    dprintfx(debugflags::D_ROUTE, "PING DETAIL %d %s\n", v, t.c_str());
    if (!send_ack(v + 1)) {
      status = 0;
      return;
    }
    string user = identity().user.c_str(), host = identity().host.c_str();
    int word = static_cast<int>(routeFlag());
    stream->encode();
    status = stream->route(user) && stream->route(host) && stream->route(word) &&
             stream->endofrecord(1);
  }
};

class CountersIn : public InboundTransAction {
 public:
  CountersIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    string host;
    stream->decode();
    if (!stream->route(host)) {
      status = 0;
      return;
    }
    TransActionCounter* c = fwork::transCounter(fwork::peerMachine(host.c_str()));
    int total = static_cast<int>(c->getData(TransActionCounter::TOTAL_IN_TRANSACTIONS));
    int failed = static_cast<int>(c->getData(TransActionCounter::FAILED_IN_TRANSACTIONS));
    stream->encode();
    status = stream->route(total) && stream->route(failed) && stream->endofrecord(1);
  }
};

class RefusedIn : public InboundTransAction {
 public:
  RefusedIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  int commandFilter() override { return 1; }
  void do_command() override { dprintfx(D_ALWAYS, "REFUSED COMMAND RAN\n"); }
};

class FailIn : public InboundTransAction {
 public:
  FailIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override { status = 0; }
};

// ---- outbound ----
class NoticeOut : public OutboundTransAction {
 public:
  NoticeOut(int value, int budget) : OutboundTransAction(XEventCmd, SockStream), value_(value) {
    retry_max = budget;
    origin = VN_XactSchedd;
    destination = VN_XactAPI;
  }
  // A notice and its acknowledgement: notices share the queue's connection.
  bool sharesConnection() const override { return true; }
  // Each notice goes out whole before its acknowledgement is read.
  bool splitsExchange() const override { return true; }
  void sendRequest() override {
    stream->encode();
    string text = ("notice from " + g_node).c_str();
    status = stream->route(value_) && stream->route(text) && stream->endofrecord(1);
  }
  void readAnswer() override {
    int ack = 0;
    status = receive_ack(ack) && ack == 1;
    if (status) dprintfx(D_ALWAYS, "NOTICE %d answered\n", value_);
  }
  void do_command() override {
    sendRequest();
    if (status) readAnswer();
  }
  int reInit(int attempt) override {
    if (retry_max < 0) return RETRY;
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "NOTICE %d to %s given up after %d attempts; fallback done\n", value_,
             getQueueMachineName().c_str(), attempt);
    return DEQUEUE;
  }
  void dequeued() override {
    dprintfx(D_ALWAYS, "NOTICE %d dequeued\n", value_);
    OutboundTransAction::dequeued();
  }

 private:
  int value_;
};

class QueueIn : public InboundTransAction {
 public:
  QueueIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    string host;
    int port = 0, count = 0, budget = 0;
    stream->decode();
    if (!stream->route(host) || !stream->route(port) || !stream->route(count) ||
        !stream->route(budget) || count < 0 || count > 1000) {
      status = 0;
      return;
    }
    int queued = 0;
    for (int i = 1; i <= count; ++i)
      queued += MachineQueueTable::queueTransaction(host.c_str(), "API", port,
                                                    new NoticeOut(i, budget), SockStream, 0);
    status = send_ack(queued);
  }
};

class DgramOut : public OutboundTransAction {
 public:
  explicit DgramOut(int value) : OutboundTransAction(AdapterHeartbeatCmd, SockDgram), value_(value) {}
  void do_command() override {
    stream->encode();
    status = stream->route(value_) && stream->endofrecord(1);
  }

 private:
  int value_;
};

class DgramIn : public InboundTransAction {
 public:
  DgramIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    int v = 0;
    stream->decode();
    status = stream->route(v);
    if (status) dprintfx(D_ALWAYS, "DGRAM %d FROM %s\n", v, identity().user.c_str());
  }
};

class QueueDgramIn : public InboundTransAction {
 public:
  QueueDgramIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    string where;
    int port = 0, count = 0;
    stream->decode();
    if (!stream->route(where) || !stream->route(port) || !stream->route(count) || count < 0 ||
        count > 100) {
      status = 0;
      return;
    }
    int queued = 0;
    for (int i = 1; i <= count; ++i) {
      auto* t = new DgramOut(i);
      queued += where.c_str()[0] == '/'
                    ? MachineQueueTable::queueUnix(where.c_str(), t)
                    : MachineQueueTable::queueTransaction(where.c_str(), "heartbeat", port, t,
                                                          SockDgram, 0);
    }
    status = send_ack(queued);
  }
};

class CommuniqueIn : public InboundTransAction {
 public:
  CommuniqueIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override { fwork::loseControl(); }
  void do_command() override {
    int port = 0, fanout = 0, n = 0;
    string text;
    stream->decode();
    if (!stream->route(port) || !stream->route(fanout) || !stream->route(text) ||
        !stream->route(n) || n < 0 || n > 100) {
      status = 0;
      return;
    }
    auto* c = new HierarchicalCommunique(VN_XactSchedd, VN_XactStartd, 0);
    for (int i = 0; i < n; ++i) {
      string name;
      if (!stream->route(name)) {
        status = 0;
        c->rel_ref("CommuniqueIn");
        return;
      }
      c->destination(name);
    }
    auto* item = new SampleItem();
    item->text = text;
    c->data(item);
    c->port(port);
    c->fanout(fanout);
    c->timeout(30);
    c->get_ref("CommuniqueIn");
    HierarchicalCommunique::rootSend(c);  // consumes one reference
    int failures = item->errorMachineCount();
    stream->encode();
    int ok = stream->route(failures);
    for (int i = 0; ok && i < failures; ++i) {
      string name;
      int code = 0;
      item->getErrorMachine(i, name, code);
      ok = stream->route(name) && stream->route(code);
    }
    status = ok && stream->endofrecord(1);
    c->rel_ref("CommuniqueIn");
  }
};

// ---- the daemon ----
class SampleDaemon : public VnNetProcess {
 public:
  SampleDaemon() : VnNetProcess(1) {}

  int initialize(int argc, char** argv) override {
    int rc = VnNetProcess::initialize(argc, argv);
    for (int i = 1; i + 1 < argc; ++i) {
      std::string a = argv[i];
      if (a == "-p") port_ = std::atoi(argv[++i]);
      else if (a == "-u") unix_path_ = argv[++i];
      else if (a == "-a") address_ = argv[++i];
      else if (a == "-n") g_node = argv[++i];
      else if (a == "-L") log_ = argv[++i];
      else if (a == "-D") debug_ = argv[++i];
      else if (a == "-P") dgram_port_ = std::atoi(argv[++i]);
      else if (a == "-U") dgram_path_ = argv[++i];
      else if (a == "-B") log_buffer_ = std::atoll(argv[++i]);
      else if (a == "-E") sigterm_code_ = std::atoi(argv[++i]);
    }
    init_printer(0);
    hook("initialize");
    // The sample's commands are any user's.
    command_table->initCmd(PingCmd, "Ping", CommandDriver<PingIn>::run, nullptr,
                           sender::AnyUser);
    command_table->initCmd(ConfigStatsCmd, "ConfigStats", CommandDriver<CountersIn>::run, nullptr,
                           sender::AnyUser);
    command_table->initCmd(DrainCmd, "Drain", CommandDriver<RefusedIn>::run, nullptr,
                           sender::AnyUser);
    command_table->initCmd(VerifyJobCmd, "VerifyJob", CommandDriver<FailIn>::run, nullptr,
                           sender::AnyUser);
    command_table->initCmd(RawCfgCmd, "RawCfg", CommandDriver<QueueIn>::run, nullptr,
                           sender::AnyUser);
    command_table->initCmd(JobCheckCmd, "JobCheck", CommandDriver<CommuniqueIn>::run, nullptr,
                           sender::AnyUser);
    command_table->initCmd(CMtimeoutCmd, "CMtimeout", CommandDriver<QueueDgramIn>::run, nullptr,
                           sender::AnyUser);
    command_table->initCmd(AdapterHeartbeatCmd, "AdapterHeartbeat", CommandDriver<DgramIn>::run, nullptr,
                           sender::AnyUser);
    command_table->initCmd(HierarchicalFailureCmd, "HierarchicalFailureCmd",
                           CommandDriver<HierarchicalFailureIn>::run, nullptr,
                           sender::AnyUser);
    command_table->initCmd(HierarchicalMessageCmd, "HierarchicalMessageCmd",
                           CommandDriver<HierarchicalMessageIn>::run, nullptr,
                           sender::AnyUser);
    context_factory()->add_context_allocator(kItemType, make_item);
    MachineQueue::setRetryDelays(100, 500);
    return rc;
  }
  int config() override {
    hook("config");
    return VnNetProcess::config();
  }
  // Reconfiguration reads the parameters again, under the configuration lock.
  int init_params() override {
    if (shuttingDown() || !started_) return 0;
    hook("config");
    return 0;
  }
  void set_sigs() override {
    hook("set_sigs");
    VnNetProcess::set_sigs();
  }
  int startThreads() override {
    hook("startThreads");
    started_ = true;
    if (port_ >= 0) {
      tcp_.port = port_;
      tcp_.address = address_;
      tcp_.service = "sample";
      startStreamConnectionThread(tcp_);
    }
    if (!unix_path_.empty()) {
      unix_.path = unix_path_;
      startUnixConnectionThread(unix_);
    }
    if (dgram_port_ >= 0) {
      udp_.port = dgram_port_;
      udp_.address = address_;
      startDgramConnectionThread(udp_);
    }
    if (!dgram_path_.empty()) {
      unix_dgram_.path = dgram_path_;
      startUnixDgramConnectThread(unix_dgram_);
    }
    synchronizeListeners(30000);
    return 0;
  }
  void handleOpenReturn(int rc) override { dprintfx(D_ALWAYS, "OPEN %d\n", rc); }
  void handleSigterm() override {
    hook("handleSigterm");
    if (sigterm_code_ != 0) exit_code = sigterm_code_;
    VnNetProcess::handleSigterm();
  }
  void handleSighup() override {
    hook("handleSighup");
    VnNetProcess::handleSighup();
  }
  void form_logfilename(string& name) override { name = log_.c_str(); }
  const char* get_debugflags() override { return debug_.c_str(); }
  long long get_max_logbuffer_size() override { return log_buffer_; }
  const char* myName() override { return "vn_sample_daemon"; }

  void hook(const char* name) { dprintfx(D_ALWAYS, "HOOK %s\n", name); }

 private:
  bool started_ = false;
  int port_ = -1, dgram_port_ = -1, sigterm_code_ = 0;
  long long log_buffer_ = 0;
  std::string unix_path_, address_, log_, debug_, dgram_path_;
  InetListenInfo tcp_, udp_;
  UnixListenInfo unix_, unix_dgram_;
};

}  // namespace

int main(int argc, char** argv) {
  auto* d = new SampleDaemon();
  int rc = d->main(argc, argv);
  d->hook("exit");
  delete d;
  return rc;
}
