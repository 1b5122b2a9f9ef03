// VxClusterAttribute: what it writes for the spool, for a query and for any
// other peer; the spool round trip (machines, dispatch time and maps come
// back, the state does not); moving a machine to the front; freeing maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxClusterAttribute.h"

using namespace schedd;

namespace {

constexpr unsigned kSpool = 0x26000000u;  // job-queue daemon to job queue file, command 0
constexpr unsigned kQuery = 0x2100001Fu;  // job-queue daemon to command, command 31
constexpr unsigned kCM = 0x23000019u;     // job-queue daemon to central manager, command 25

// Records the field numbers it is handed while decoding.
class Recorder : public VxClusterAttribute {
 public:
  int decode(VN_Specification spec, VnStream& s) override {
    specs.push_back(spec);
    return VxClusterAttribute::decode(spec, s);
  }
  std::vector<int> specs;
};

std::string encode(VxClusterAttribute& a, unsigned word) {
  datum buf;
  VnStream out(buf, XDR_ENCODE);
  out.routeFlag(word);
  Element* e = &a;
  EXPECT_TRUE(routeElement(out, e));
  out.xdrbuf_flush();
  return std::string(buf.dptr ? buf.dptr : "", static_cast<size_t>(buf.dsize));
}

void decodeInto(VxClusterAttribute& a, const std::string& bytes, unsigned word) {
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(word);
  Element* e = &a;
  EXPECT_TRUE(Element::route_decode(in, e));
}

VnMachine* machine(const char* name) { return static_cast<VnMachine*>(Machine::add_machine(name)); }

void addMachine(VxClusterAttribute& a, const char* name, Status::state_code st) {
  Status* s = new Status();
  s->machine_name = name;
  s->state = st;
  UiLink<VnMachine>* c = nullptr;
  a.machine_set.insert_last(*machine(name), s, c);
}

std::vector<std::string> names(VxClusterAttribute& a) {
  std::vector<std::string> out;
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = a.machine_set.next(c); m; m = a.machine_set.next(c)) out.push_back(m->name.c_str());
  return out;
}

class ClusterAttribute : public ::testing::Test {
 protected:
  void SetUp() override { stepaccess::installFactories(); }
};

TEST_F(ClusterAttribute, WhatTravelsDependsOnThePeer) {
  struct Case {
    const char* what;
    unsigned word;
    bool job_map, cred_map;
    std::vector<int> specs;
  } cases[] = {
      {"spool, no maps", kSpool, false, false, {41501, 41502, 41505}},
      {"spool, credential map only", kSpool, false, true, {41501, 41502, 41505, 41504}},
      {"spool, both maps", kSpool, true, true, {41501, 41502, 41505, 41503, 41504}},
      {"query", kQuery, true, true, {41502}},
      {"central manager", kCM, true, true, {}},
  };
  for (const Case& c : cases) {
    VxClusterAttribute a;
    addMachine(a, "ca-node1", Status::STATE_RUNNING);
    if (c.job_map) a.cluster_job_map = new datum("job", 3);
    if (c.cred_map) a.cluster_cred_map = new datum("cred", 4);
    Recorder r;
    decodeInto(r, encode(a, c.word), c.word);
    EXPECT_EQ(r.specs, c.specs) << c.what;
  }
}

TEST_F(ClusterAttribute, SpoolRoundTripKeepsAllButTheState) {
  VxClusterAttribute a;
  addMachine(a, "ca-node1", Status::STATE_RUNNING);
  addMachine(a, "ca-node2", Status::STATE_PENDING);
  a._state = Step::STATE_RUNNING;
  a.dispatch_time = 1700000000;
  a.cluster_job_map = new datum("\x01\x02\x03", 3);
  a.cluster_cred_map = new datum("secret-free bytes", 17);
  VxClusterAttribute b;
  decodeInto(b, encode(a, kSpool), kSpool);
  EXPECT_EQ(names(b), (std::vector<std::string>{"ca-node1", "ca-node2"}));
  Status* s = b.machine_set.find(*machine("ca-node2"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, Status::STATE_PENDING);
  EXPECT_EQ(b.dispatch_time, 1700000000);
  ASSERT_NE(b.cluster_job_map, nullptr);
  EXPECT_TRUE(*b.cluster_job_map == *a.cluster_job_map);
  ASSERT_NE(b.cluster_cred_map, nullptr);
  EXPECT_TRUE(*b.cluster_cred_map == *a.cluster_cred_map);
  EXPECT_EQ(b._state, Step::STATE_IDLE);  // the spooled state is not taken

  // A state sent under the step's state number is taken.
  Element* e = Element::allocate_int(Step::STATE_PENDING);
  EXPECT_EQ(b.insert(VN_VarStepState, e), 1);
  EXPECT_EQ(b._state, Step::STATE_PENDING);
  // A number it does not know gives no element.
  EXPECT_EQ(b.fetch(VN_VarStepState), nullptr);
}

TEST_F(ClusterAttribute, MoveMachineToFrontKeepsItsStatus) {
  VxClusterAttribute a;
  addMachine(a, "ca-node1", Status::STATE_RUNNING);
  addMachine(a, "ca-node2", Status::STATE_PENDING);
  addMachine(a, "ca-node3", Status::STATE_READY);
  EXPECT_EQ(a.moveMachineToFront(machine("ca-node1")), 1);
  EXPECT_EQ(names(a), (std::vector<std::string>{"ca-node1", "ca-node2", "ca-node3"}));
  EXPECT_EQ(a.moveMachineToFront(machine("ca-node3")), 1);
  EXPECT_EQ(names(a), (std::vector<std::string>{"ca-node3", "ca-node1", "ca-node2"}));
  Status* s = a.machine_set.find(*machine("ca-node3"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, Status::STATE_READY);
  EXPECT_EQ(a.moveMachineToFront(machine("ca-elsewhere")), 0);
  EXPECT_EQ(names(a), (std::vector<std::string>{"ca-node3", "ca-node1", "ca-node2"}));
}

// Made through the registered allocator of its type (the daemon's factory).
TEST_F(ClusterAttribute, DecodedAttributesAreTheDaemonsClass) {
  VxClusterAttribute a;
  addMachine(a, "ca-node1", Status::STATE_RUNNING);
  a.cluster_job_map = new datum("map", 3);
  std::string bytes = encode(a, kSpool);
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(kSpool);
  Element* e = nullptr;
  ASSERT_TRUE(routeElement(in, e));
  auto* got = dynamic_cast<VxClusterAttribute*>(e);
  ASSERT_NE(got, nullptr);
  ASSERT_NE(got->cluster_job_map, nullptr);
  EXPECT_EQ(got->cluster_job_map->dsize, 3);
  got->get_ref("test");
  got->rel_ref("test");  // frees the map once
}

}  // namespace
