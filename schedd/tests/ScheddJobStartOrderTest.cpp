// The start order's job: nodes below protocol version 220 get the job as an
// object; from 220 on a job buffer holding the job with only the started
// step (the job's other steps are left out).
#include <gtest/gtest.h>

#include "lib/net/RouteDaemon.h"
#include "lib/model/Job.h"
#include "lib/net/VnStream.h"
#include "schedd/dispatch/ScheddJobStartOrder.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

using namespace schedd;

namespace {

// The factories go in first because the static_casts below are unchecked and need the create calls
// to return the daemon's own classes. The job comes back holding one "test" reference, which the
// caller must release.
VxJob* jobOfTwoSteps() {
  stepaccess::installFactories();
  VxJob* job = static_cast<VxJob*>(VxJob::createVxJob());
  job->get_ref("test");
  job->job_id = "h.1";
  for (int i = 0; i < 2; ++i) {
    VxStep* s = static_cast<VxStep*>(VxStep::createVxStep());
    s->step_id = ("h.1." + std::to_string(i)).c_str();
    s->_number = i;
    job->steps.add(s);
    // Links the step back to its job; the order is later built from the step alone.
    s->job(job);
  }
  return job;
}

}  // namespace

TEST(ScheddJobStartOrder, JobObjectBelow220AndOneStepJobBufferFrom220) {
  VxJob* job = jobOfTwoSteps();
  // The second step, h.1.1, is started, so a buffer that wrongly kept the first step would show
  // the wrong id.
  VxStep* second = static_cast<VxStep*>(job->steps[1]);
  // 219 is the last version on the object side, 220 the first on the buffer side, and 231 lies
  // well past the boundary.
  for (int version : {219, 220, 231}) {
    SCOPED_TRACE(version);
    // Must be set before the order is built, since the constructor is given only the step and a
    // flag.
    second->oldest_vn_version = version;
    ScheddJobStartOrder* o = new ScheddJobStartOrder(second, 1);
    o->get_ref("test");
    EXPECT_EQ(o->step_id, second->step_id);
    EXPECT_EQ(o->oldest_vn_version, version);
    EXPECT_EQ(o->target_is_master, 1);
    if (version < 220) {
      // The order refers to the very same job, not a copy, and its buffer stays empty.
      EXPECT_EQ(o->getJob(), job);
      EXPECT_EQ(o->job_buffer.dsize, 0);
    } else {
      EXPECT_EQ(o->getJob(), nullptr);
      ASSERT_GT(o->job_buffer.dsize, 0);
      VnStream in(o->job_buffer, XDR_DECODE);
      in.routeFlag(0x2a0000e3u);
      Element* e = nullptr;
      ASSERT_TRUE(Element::route_decode(in, e));
      Job* copy = dynamic_cast<Job*>(e);
      ASSERT_NE(copy, nullptr);
      copy->get_ref("test");
      ASSERT_EQ(copy->steps.size(), 1);
      EXPECT_EQ(copy->steps[0]->step_id, second->step_id);
      copy->rel_ref("test");
    }
    // The order routes and comes back as the daemon's own class.
    datum wire;
    {
      // The inner scope ends the encoder before the same datum is decoded below.
      VnStream out(wire, XDR_ENCODE);
      out.routeFlag(VN_XactSchedd, VN_XactStartd, 103);
      ASSERT_TRUE(Element::route_encode(out, o));
      ASSERT_TRUE(out.xdrbuf_flush());
    }
    // Decoding creates objects through the installed factories, so this must precede route_decode
    // for the cast to succeed.
    ScheddJobStartOrder::installFactories();
    VnStream in(wire, XDR_DECODE);
    in.routeFlag(VN_XactSchedd, VN_XactStartd, 103);
    Element* back = nullptr;
    ASSERT_TRUE(Element::route_decode(in, back));
    auto* b = dynamic_cast<ScheddJobStartOrder*>(back);
    ASSERT_NE(b, nullptr);
    b->get_ref("test");
    EXPECT_EQ(b->step_id, second->step_id);
    EXPECT_EQ(b->oldest_vn_version, version);
    // Only the length is compared; for 219 both sides are 0.
    EXPECT_EQ(b->job_buffer.dsize, o->job_buffer.dsize);
    b->rel_ref("test");
    o->rel_ref("test");
  }
  // Released last, as each round's order and the step pointer still use the job.
  job->rel_ref("test");
}
