// The machine's setters and change bits, the machine table and the step and
// job members with behaviour of their own.
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/VnMachine.h"
#include "lib/model/AttributedSetX.h"
#include "lib/model/MachinesByName.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/tests/Fixture.h"
#include "lib/model/Job.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"

namespace {

// Counts every marked bit, so a result of 1 next to isChangeBitSet proves that a setter marked its
// own bit and no other.
int bitsSet(const VnMachine& m) { return m.change_bits.count(); }

// Runs each row through three steps on one shared machine: a first value must mark, the same value
// again must not, and the second value must mark again. A setter that marked without comparing
// would fail at the second step.
TEST(VnMachineChangeBits, SettersMarkOnlyValuesThatChange) {
  VnMachine m;
  // Each setter, the routing number it marks and two different values.
  struct Case {
    // Names the row in the failure trace; without it a failing check in the loop would not tell
    // which setter broke.
    const char* what;
    VN_Specification spec;
    // The int is 0 or 1 and picks one of the row's two values, which lets setters of different
    // argument types share one loop.
    std::function<void(VnMachine&, int)> set;
  };
  // In a new row, the value for 0 must differ from what a fresh machine holds, or the first check
  // finds nothing marked. That is why many rows add an offset: set_cpus gets 2 and then 3, set_tmp
  // gets 7 and then 8.
  const Case cases[] = {
      {"architecture", VN_VarArchitecture, [](VnMachine& x, int v) { x.set_architecture(string(v ? "x86_64" : "ppc")); }},
      {"custom_metric", VN_VarCustomMetric, [](VnMachine& x, int v) { x.set_custom_metric(v + 1); }},
      {"disk", VN_VarDisk, [](VnMachine& x, int v) { x.set_disk(1000L + v); }},
      {"keyboard_idle", VN_VarKeyboardIdle, [](VnMachine& x, int v) { x.set_keyboard_idle(v + 5); }},
      {"load_average", VN_VarLoadAverage, [](VnMachine& x, int v) { x.set_load_average(0.5 + v); }},
      {"tmp", VN_VarMachineTmp, [](VnMachine& x, int v) { x.set_tmp(7L + v); }},
      {"master_node_exclusive", VN_VarMasterNodeExclusive, [](VnMachine& x, int v) { x.set_master_node_exclusive(v + 1); }},
      {"opsys", VN_VarOpSys, [](VnMachine& x, int v) { x.set_opsys(string(v ? "Linux6" : "Linux5")); }},
      {"startd_configtime", VN_VarStartdConfigTime, [](VnMachine& x, int v) { x.set_startd_configtime(v + 9); }},
      {"startd_running", VN_VarStartdRunning, [](VnMachine& x, int v) { x.set_startd_running(v + 1); }},
      {"startd_enteredstate", VN_VarStartdEnteredCurrentState, [](VnMachine& x, int v) { x.set_startd_enteredstate(v + 3); }},
      {"startd_state", VN_VarStartdState, [](VnMachine& x, int v) { x.set_startd_state(string(v ? "Busy" : "Idle")); }},
      {"pages_paged_in", VN_VarPagesPagedIn, [](VnMachine& x, int v) { x.set_pages_paged_in(v + 1L); }},
      {"pages_paged_out", VN_VarPagesPagedOut, [](VnMachine& x, int v) { x.set_pages_paged_out(v + 1L); }},
      {"pages_freed", VN_VarPagesFreed, [](VnMachine& x, int v) { x.set_pages_freed(v + 1L); }},
      {"pages_scanned", VN_VarPagesScanned, [](VnMachine& x, int v) { x.set_pages_scanned(v + 1L); }},
      {"free_real_memory", VN_VarFreeRealMemory, [](VnMachine& x, int v) { x.set_free_real_memory(v + 1L); }},
      {"hierarchical_level_delay", VN_VarMachineLevelDelay, [](VnMachine& x, int v) { x.set_hierarchical_level_delay(v + 1.5); }},
      {"large_page_free", VN_VarLargePageFree, [](VnMachine& x, int v) { x.set_large_page_free(v + 1L); }},
      {"startd_microsec_time", VN_VarStartdMicroSecTime, [](VnMachine& x, int v) { x.set_startd_microsec_time(v + 1); }},
      {"super_node", VN_VarSuperNode, [](VnMachine& x, int v) { x.set_super_node(v + 1); }},
      {"super_segment", VN_VarSuperSegment, [](VnMachine& x, int v) { x.set_super_segment(v + 1); }},
      {"shuffle_exchange_segment", VN_VarShuffleExchangeSegment, [](VnMachine& x, int v) { x.set_shuffle_exchange_segment(v + 1); }},
      {"sector", VN_VarSector, [](VnMachine& x, int v) { x.set_sector(v + 1); }},
      {"cpus", VN_VarCpus, [](VnMachine& x, int v) { x.set_cpus(v + 2); }},
      {"real_memory", VN_VarRealMemory, [](VnMachine& x, int v) { x.set_real_memory(v + 2L); }},
      {"swap_space", VN_VarSwapSpace, [](VnMachine& x, int v) { x.set_swap_space(v + 2L); }},
      {"subnet", VN_VarSubnet, [](VnMachine& x, int v) { x.set_subnet(string(v ? "10.1.0.0" : "10.2.0.0")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The machine is shared by all rows, so the bits left by the row before must go before the
    // count can be expected to be 1.
    m.resetChangeBits();
    c.set(m, 0);
    EXPECT_TRUE(m.isChangeBitSet(c.spec));
    EXPECT_EQ(bitsSet(m), 1);  // only its own bit
    // Clears the bits but not the values: the machine still holds the value for 0, which the next
    // call compares against.
    m.resetChangeBits();
    c.set(m, 0);  // the same value again: nothing marked
    EXPECT_EQ(bitsSet(m), 0);
    c.set(m, 1);
    EXPECT_TRUE(m.isChangeBitSet(c.spec));
    EXPECT_EQ(bitsSet(m), 1);
  }
}

// The first specification after the origin has bit 0, and the origin itself works out to 0 - 1 =
// -1. Numbers below or above the machine's range must be dropped without touching a neighbouring
// bit.
TEST(VnMachineChangeBits, BitIndexIsSpecMinusBaseMinusOneAndOutsideIsIgnored) {
  VnMachine m;
  EXPECT_EQ(m.change_bits.index(VN_VarArchitecture), VN_VarArchitecture - VN_VarMachineORIGIN - 1);
  m.setChangeBit(VN_VarMachineORIGIN);            // index -1
  // No enumerator is needed for this number; the cast makes an index past the machine's range to
  // check the upper bound.
  m.setChangeBit(static_cast<VN_Specification>(VN_VarMachineMAX + 5));
  m.setChangeBit(VN_VarStepState);                // another class's range
  EXPECT_EQ(bitsSet(m), 0);
  // A value whose bit lies outside the vector is still stored.
  VnMachine small;
  // Replaces the vector with one of size 3 from the same base, too short for the load average's
  // bit. The setter must then store 4.0 and mark nothing.
  small.change_bits = ChangeBits(VN_VarMachineORIGIN, 3);
  small.set_load_average(4.0);
  EXPECT_EQ(small.load_average, 4.0);
  EXPECT_EQ(small.change_bits.count(), 0);
}

// Covers the setters that don't follow the plain rule of comparing, storing and marking: a delay
// that is clamped, a load average that may be NaN, a feature list that is marked each time and
// step lists that are never marked.
TEST(VnMachineChangeBits, SpecialSetters) {
  VnMachine m;
  // The comparison uses the clamped value, not the argument: -3 becomes 0, and 0 against 0 is no
  // change.
  m.set_hierarchical_level_delay(-3);  // stored as 0, equal to the 0 held
  EXPECT_EQ(bitsSet(m), 0);
  // Moves the delay away from 0 so that the next -3 is a real change, from 2 to 0, and has to be
  // marked.
  m.set_hierarchical_level_delay(2);
  m.resetChangeBits();
  m.set_hierarchical_level_delay(-3);
  EXPECT_EQ(m.hierarchical_level_delay, 0);
  EXPECT_TRUE(m.isChangeBitSet(VN_VarMachineLevelDelay));
  m.resetChangeBits();
  m.set_hierarchical_level_delay(NAN);  // not a number: 0, no change from 0
  EXPECT_EQ(bitsSet(m), 0);
  // A load average that is not a number always counts as a change.
  m.set_load_average(NAN);
  // The machine now holds a NaN. A NaN compares unequal even to itself, so setting it again is
  // marked where an ordinary repeated value would not be.
  m.resetChangeBits();
  m.set_load_average(NAN);
  EXPECT_TRUE(m.isChangeBitSet(VN_VarLoadAverage));
  // The feature list is marked in every case, also when emptied.
  m.feature_list.insert("old");
  m.resetChangeBits();
  // A null list is allowed and means an empty one: the old entry goes and the count falls to 0.
  m.set_feature_list(nullptr);
  EXPECT_EQ(m.feature_list.count, 0);
  EXPECT_TRUE(m.isChangeBitSet(VN_VarFeatureList));
  Vector<string> f(0, 5);
  f.insert("fast");
  f.insert("gpu");
  StringArrayElement fe(f);
  // Replaces the list rather than adding to it, and both names arrive, giving a count of 2.
  m.set_feature_list(&fe);
  EXPECT_EQ(m.feature_list.count, 2);
  // The step list setters mark nothing.
  m.resetChangeBits();
  m.set_step_list(&fe);
  m.append_step(string("s1"));
  m.append_step_list(&fe);
  // Two names from set_step_list, one from append_step and two from append_step_list make 2 + 1 +
  // 2 = 5. The last call brings the same two names again, so duplicates are kept.
  EXPECT_EQ(m.step_list.count, 5);
  EXPECT_EQ(bitsSet(m), 0);
}

// Names compare without regard to case, and a name without a domain matches any domain. When both
// have one, the domains must agree too, so node7.a.com and node7.b.com are two hosts.
TEST(MachineTable, ShortAndFullNamesAreOneHost) {
  EXPECT_EQ(Machine::nameCompare("node7", "NODE7.example.com"), 0);
  EXPECT_EQ(Machine::nameCompare("node7.example.com", "node7.example.com"), 0);
  EXPECT_NE(Machine::nameCompare("node7.a.com", "node7.b.com"), 0);
  // The host part must match as a whole; a common beginning is not enough.
  EXPECT_NE(Machine::nameCompare("node7", "node70"), 0);

  Machine* m = Machine::add_machine("tablehost1.example.com");
  ASSERT_NE(m, nullptr);
  // Adding under the short name finds the entry made under the full name and returns that same
  // object instead of a second one.
  EXPECT_EQ(Machine::add_machine("tablehost1"), m);
  EXPECT_EQ(Machine::get_machine("TABLEHOST1"), m);
  EXPECT_EQ(Machine::get_machine("tablehost2"), nullptr);
  // The count is compared with its value before the lookup, so the test doesn't depend on how many
  // references the table itself holds.
  int before = m->display_ref();
  Machine* r = Machine::find_machine("tablehost1", 1);
  EXPECT_EQ(r, m);
  EXPECT_EQ(m->display_ref(), before + 1);
  // find_machine took a reference for its caller, and the caller has to give it back; otherwise
  // the count stays one too high.
  r->rel_ref("test");
  EXPECT_NE(dynamic_cast<VnMachine*>(m), nullptr);
}

// A machine class of its own, told apart from VnMachine by dynamic_cast. Its static make has the
// form that Machine::_allocFcn points to.
class MyMachine : public VnMachine {
 public:
  static Machine* make() { return new MyMachine(); }
};

// Both ways of making a machine, through the table and through Context::allocate_context, must use
// the installed function, and go back to the usual class once it is restored.
TEST(MachineTable, DaemonFactoriesMakeTheirOwnClasses) {
  auto saved = Machine::_allocFcn;
  Machine::_allocFcn = &MyMachine::make;
  // The name must be new to the table: for a known host add_machine returns the existing object
  // and the factory would not be asked.
  EXPECT_NE(dynamic_cast<MyMachine*>(Machine::add_machine("factoryhost9")), nullptr);
  Context* c = Context::allocate_context(VN_MachineType);
  EXPECT_NE(dynamic_cast<MyMachine*>(c), nullptr);
  // This object was made directly and not through add_machine, so the test discards it itself.
  Element::discard(c);
  // The pointer is static and shared by the whole program; left in place, it would make later
  // tests build MyMachine objects.
  Machine::_allocFcn = saved;
  Context* plain = Context::allocate_context(VN_MachineType);
  EXPECT_EQ(dynamic_cast<MyMachine*>(plain), nullptr);
  Element::discard(plain);
}

// -1 stands for an unknown version, both for the static query on a thread without a peer and for a
// machine whose version was never set. setVersion then replaces it.
TEST(MachineTable, PeerVersionIsMinusOneWithoutAThreadPeer) {
  EXPECT_EQ(Machine::getLastKnownVersion(), -1);
  VnMachine m;
  EXPECT_EQ(m.lastKnownVersion(), -1);
  m.setVersion(231);
  EXPECT_EQ(m.lastKnownVersion(), 231);
}

TEST(StepAndJob, StateChangesAndIds) {
  Step s;
  // A fresh step is already idle, so this call must return without stamping the time, which stays
  // 0.
  s.setState(Step::STATE_IDLE);  // the present state: nothing changes
  EXPECT_EQ(s.state_change_time, 0);
  // A real change moves the old state to prev_state, puts the new one in saved_state as well and
  // stamps the time.
  s.setState(Step::STATE_PENDING);
  EXPECT_EQ(s.prev_state, Step::STATE_IDLE);
  EXPECT_EQ(s.saved_state, Step::STATE_PENDING);
  EXPECT_GT(s.state_change_time, 0);
  EXPECT_STREQ(Step::stateName(Step::STATE_MIGRATE_TERMINATING), "MIGRATE_TERMINATING");
  EXPECT_STREQ(Status::stateName(Status::STATE_VACATED), "VACATED");
  s.setUserHold(1);
  EXPECT_TRUE(s.flags & Step::FLAG_USER_HOLD);

  Job j;
  j.schedd_host = "h";
  j.job_number = 12;
  // The id is built from the host and the number, "h" and 12 giving "h.12", and the host is
  // appended after an @. The call also leaves the built id in job_id, as the next check shows.
  EXPECT_STREQ(j.resmgrjobid().c_str(), "h.12@h");
  EXPECT_STREQ(j.job_id.c_str(), "h.12");
  // With this set, job_id is taken as it stands and not rebuilt from host and number; only the
  // "@h" is added.
  j.keep_job_id = 1;
  j.job_id = "kept";
  EXPECT_STREQ(j.resmgrjobid().c_str(), "kept@h");

  StepVars v;
  for (const char* t : {"scale_across", "SCALE_ACROSS", "Scale_Across"}) {
    v.clusterOption(string(t));
    EXPECT_TRUE(v.step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS) << t;
  }
  // Another option clears the flag again, so the last call decides and nothing is left over from
  // the loop.
  v.clusterOption(string("other"));
  EXPECT_FALSE(v.step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
}

// The job holds one reference on its present credential and drops it when another takes its place.
TEST(StepAndJob, CredentialSwapKeepsOneReferenceEach) {
  Job j;
  auto* a = new Credential();
  auto* b = new Credential();
  // The test's own reference keeps b readable on its own account and explains the count of 2
  // below: one from the test, one from the job.
  b->get_ref("test");
  j.credential(*a);
  EXPECT_EQ(a->display_ref(), 1);
  j.credential(*b);  // releases a (deleted), holds b
  EXPECT_EQ(b->display_ref(), 2);
  b->rel_ref("test");
  EXPECT_EQ(j.credential(), b);
}

// Whether a step is locked for a stream depends on the stream's route flag. Lock and unlock must
// reach the same decision for one stream, or the lock's count would drift.
TEST(StepAndJob, HistoryStreamTakesNoStepLock) {
  Step s;
  datum buf;
  VnStream hist(buf, XDR_ENCODE);
  hist.routeFlag(0x27000000u);
  s.contextLock(&hist);
  // A value of 1 is the free lock; the same number after the unlock at the end shows that every
  // take was matched.
  EXPECT_EQ(s.context_lock.value(), 1);  // not taken
  s.contextUnLock(&hist);
  VnStream other(buf, XDR_ENCODE);
  other.routeFlag(0x23000007u);
  s.contextLock(&other);
  EXPECT_TRUE(s.context_lock.heldForWriteByMe());
  // Since the holder takes nothing the second time, the single unlock that follows frees the lock
  // completely.
  s.contextLock(&other);  // the holder itself: no second take
  s.contextUnLock(&other);
  EXPECT_EQ(s.context_lock.value(), 1);
}

}  // namespace

// The gateways between the clusters of a multicluster, from the cluster
// stanzas: another cluster's inbound hosts, this cluster's outbound hosts,
// and whether a machine is an outbound or inbound gateway here.
TEST(VnMachineGateways, FromTheClusterStanzas) {
  // Builds three stanzas: alpha is this cluster, beta another with inbound hosts, gamma another
  // with no hosts at all. "delta" is never configured.
  VnCluster c;
  auto stanza = [&](const char* name, int local, std::vector<const char*> out, std::vector<const char*> in) {
    auto* mc = new VnMCluster();
    mc->_name = name;
    mc->local = local;
    for (const char* h : out) mc->outbound_hosts.insert(string(h));
    for (const char* h : in) mc->inbound_hosts.insert(string(h));
    mc->get_ref("test");
    c.mcluster_list.insert(mc);
  };
  Vector<string> hosts;
  string error;
  // The result tells the cases apart: 1 when multicluster is off, 2 when it is on but no stanza is
  // local, 3 when the named cluster is not another configured one, 0 on success.
  EXPECT_EQ(c.getLocalOutboundHosts(string("beta"), hosts), 1);
  EXPECT_EQ(c.getRemoteInboundHosts(string("beta"), hosts, error), 1);
  c.multicluster = 1;
  EXPECT_EQ(c.getLocalOutboundHosts(string("beta"), hosts), 2);
  stanza("alpha", 1, {"out1.alpha", "out2.alpha"}, {"in1.alpha"});
  stanza("beta", 0, {}, {"in1.beta", "in2.beta"});
  stanza("gamma", 0, {}, {});
  EXPECT_EQ(c.getLocalOutboundHosts(string("delta"), hosts), 3);
  EXPECT_EQ(c.getLocalOutboundHosts(string("alpha"), hosts), 3);  // this cluster is no other
  // The question is about beta, but the hosts come from alpha's stanza, since they are this
  // cluster's own way out. They keep the stanza's order.
  ASSERT_EQ(c.getLocalOutboundHosts(string("beta"), hosts), 0);
  ASSERT_EQ(hosts.count, 2);
  EXPECT_STREQ(hosts.rep[0].c_str(), "out1.alpha");
  EXPECT_STREQ(hosts.rep[1].c_str(), "out2.alpha");
  ASSERT_EQ(c.getRemoteInboundHosts(string("beta"), hosts, error), 0) << error.c_str();
  // The vector still held alpha's two hosts from the call before; a count of 2 and not 4 shows
  // that it is refilled, not extended.
  ASSERT_EQ(hosts.count, 2);
  EXPECT_STREQ(hosts.rep[0].c_str(), "in1.beta");
  EXPECT_EQ(c.getRemoteInboundHosts(string("gamma"), hosts, error), 1);
  EXPECT_STREQ(error.c_str(), "Cluster \"gamma\" has no inbound_hosts.");
  EXPECT_EQ(c.getRemoteInboundHosts(string("delta"), hosts, error), 1);
  EXPECT_STREQ(error.c_str(), "Cluster \"delta\" is not configured.");
  // Two things must hold: the host is in the local stanza's list for that direction, and the named
  // cluster is another configured one. The checks below break one of them at a time.
  EXPECT_TRUE(c.isOutboundHost(string("out2.alpha"), string("beta")));
  EXPECT_FALSE(c.isOutboundHost(string("in1.alpha"), string("beta")));
  EXPECT_FALSE(c.isOutboundHost(string("out2.alpha"), string("delta")));
  EXPECT_TRUE(c.isInboundHost(string("in1.alpha"), string("beta")));
  EXPECT_FALSE(c.isInboundHost(string("out1.alpha"), string("beta")));
  EXPECT_FALSE(c.isInboundHost(string("in1.alpha"), string("delta")));
  // The machine's answers come from the configuration in force.
  VnMachine out, in;
  out.name = "out1.alpha";
  in.name = "in1.alpha";
  VnCluster* before = nullptr;
  {
    // The lock is held for the swap alone and released before the machines are asked.
    std::lock_guard<std::mutex> hold(VnCurrentConfig::lock);
    before = VnCurrentConfig::cluster;
    VnCurrentConfig::cluster = &c;
  }
  EXPECT_TRUE(out.amIOutboundMachine(string("beta")));
  EXPECT_FALSE(out.amIInboundMachine(string("beta")));
  EXPECT_TRUE(in.amIInboundMachine(string("beta")));
  EXPECT_FALSE(in.amIOutboundMachine(string("beta")));
  {
    // c is a local object, so the pointer must be put back before the test returns, or it would
    // point to a destroyed cluster.
    std::lock_guard<std::mutex> hold(VnCurrentConfig::lock);
    VnCurrentConfig::cluster = before;
  }
}

// A step's machines sent with the locate flag to a receiver whose table
// lacks one of them: refused, unless a by-name scope is open, which keeps
// the machine outside the table and counts it (in both forms).
TEST(MachinesByName, AnUnknownMachineIsKeptByNameOnlyInsideTheScope) {
  using Set = AttributedSetX<VnMachine, Status>;
  Machine::clear_machine_table();
  const char* const hosts[] = {"here.example.com", "there.example.org"};
  // Encodes and decodes with the same form in each pass, since the bytes of one are not meant for
  // the other.
  for (bool fast : {false, true}) {
    std::string bytes;
    {
      Set sent;
      for (const char* h : hosts) {
        auto* st = new Status();
        st->machine_name = h;
        UiLink<VnMachine>* c = nullptr;
        sent.insert_last(*static_cast<VnMachine*>(Machine::add_machine(h)), st, c);
      }
      datum buf;
      {
        VnStream out(buf, XDR_ENCODE);
        out.routeListLocate(1);
        ASSERT_TRUE(fast ? sent.routeFastPath(out) : sent.route(out));
      }
      // Keeps a copy of the bytes that outlives the buffer, so they can be decoded more than once.
      bytes = fixture::bytes(buf);
    }
    // Turns the same process from sender into receiver: the table now knows the first host and not
    // the second.
    Machine::clear_machine_table();
    Machine* here = Machine::add_machine(hosts[0]);
    // Each call makes a new buffer and stream over the saved bytes, so the second decoding starts
    // at the beginning again.
    auto decode = [&](Set& into) {
      datum buf(bytes.data(), static_cast<int>(bytes.size()));
      VnStream in(buf, XDR_DECODE);
      return fast ? into.routeFastPath(in) : into.route(in);
    };
    {
      Set without;
      EXPECT_FALSE(decode(without)) << fast;
    }
    // Declared outside the scope on purpose: the set and the machine kept by name must stay usable
    // after the scope has closed.
    Set with;
    {
      machinesbyname::Scope by_name;
      EXPECT_TRUE(decode(with)) << fast;
      EXPECT_EQ(by_name.kept(), 1) << fast;
      EXPECT_EQ(by_name.first(), hosts[1]) << fast;
    }
    // Closing the scope also ends its effect, so a later decoding would refuse unknown machines
    // again.
    EXPECT_EQ(machinesbyname::current(), nullptr);
    UiLink<VnMachine>* c = nullptr;
    // The known host resolves to the table's own object, not to a copy made from the stream.
    EXPECT_EQ(with.next(c), here) << fast;
    VnMachine* there = with.next(c);
    ASSERT_NE(there, nullptr) << fast;
    EXPECT_STREQ(there->name.c_str(), hosts[1]);
    EXPECT_EQ(Machine::get_machine(hosts[1]), nullptr) << "not entered into the table";
    EXPECT_EQ(there->display_ref(), 1) << "the set's reference alone";
  }
  Machine::clear_machine_table();
}

// Only a job whose every step is a scale-across step may name machines of
// other clusters.
TEST(MachinesByName, OnlyScaleAcrossStepsMayNameOtherClusters) {
  struct Case {
    std::vector<bool> across;  // per step
    bool may;
  } cases[] = {{{}, false}, {{true}, true}, {{false}, false}, {{true, true}, true}, {{true, false}, false}};
  // A job without steps is refused although no step speaks against it, and one ordinary step among
  // scale-across steps is enough to refuse the whole job.
  for (const Case& k : cases) {
    Job job;
    for (bool a : k.across) {
      Step* s = Step::createStep();
      auto* vars = new StepVars();
      vars->clusterOption(a ? "scale_across" : "none");
      s->setStepVars(vars);
      job.steps.add(s);
    }
    EXPECT_EQ(machinesbyname::mayNameOtherClusters(job), k.may) << k.across.size();
  }
}
