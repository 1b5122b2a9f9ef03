// Every enum a routed object holds is range-checked when it is read: a
// number from a peer outside the enum's values refuses the object (typed
// and fast forms alike), the last value of each enum is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/CmdParms.h"
#include "lib/model/CtlParms.h"
#include "lib/model/Job.h"
#include "lib/model/ModelFactories.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnLimit.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"

namespace {

// A typed object of `type` holding one integer value `value` as `spec`.
std::string typedObject(int type, int spec, int value) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    for (int w : {type, spec, static_cast<int>(VN_IntegerType), value, static_cast<int>(VN_VarEndOfContext)})
      EXPECT_TRUE(out.route(w));
    out.xdrbuf_flush();
  }
  return std::string(buf.dptr ? buf.dptr : "", buf.dsize);
}

bool readable(const std::string& bytes) {
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  Element* e = nullptr;
  int ok = Element::route_decode(in, e);
  Element::discard(e);
  return ok != 0;
}

}  // namespace

TEST(EnumRange, NumbersOutsideAnEnumRefuseTheObject) {
  register_model_factories();
  struct Case {
    const char* what;
    int type, spec, last;
  } cases[] = {
      {"step state", VN_StepType, VN_VarStepState, Step::STATE_MIGRATE_TERMINATING},
      {"step parallel type", VN_StepType, VN_VarStepParallelType, Step::MPICH},
      {"machine status", VN_StatusType, VN_VarStatusState, Status::STATE_MIGRATE_TERMINATING},
      {"status message level", VN_StatusType, VN_VarStatusMsgLevel, Status::MSG_ERROR},
      {"notification", VN_StepVarsType, VN_VarStepVarsNotification, StepVars::NOTIFY_REF},
      {"hold", VN_StepVarsType, VN_VarStepVarsHoldType, StepVars::REF_HOLD},
      {"SMT", VN_StepVarsType, VN_VarStepVarsSmtRequired, SMT_AS_IS},
      {"task type", VN_TaskType, VN_VarTaskType, Task::PARALLEL},
      {"job type", VN_JobType, VN_VarJobType, Job::INTERACTIVE},
      {"machine heartbeat", VN_MachineType, VN_VarMachineHeartbeatStatus, HB_REGION_DOWN},
      {"query origin", VN_QueryParmsType, VN_VarCmdParmsCmdType, CmdParms::CMD_FROM_STARTD},
      {"limit kind", VN_VnLimitType, VN_VarVnLimitResource, VnLimit::LIMIT_CKPT_TIME},
      {"control type", VN_CtlParmsType, VN_VarCtlParmsCtlType, CtlParms::DUMPLOCKS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(readable(typedObject(k.type, k.spec, 0)));
    EXPECT_TRUE(readable(typedObject(k.type, k.spec, k.last)));
    for (int bad : {k.last + 1, -1, 32774, 1 << 30}) {
      SCOPED_TRACE(bad);
      EXPECT_FALSE(readable(typedObject(k.type, k.spec, bad)));
    }
  }
}

// The fast form of a machine status (the node daemons' reports) with its
// state word replaced.
TEST(EnumRange, TheFastFormIsCheckedAsWell) {
  Status sent;
  sent.state = Status::STATE_MIGRATE_TERMINATING;
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    ASSERT_TRUE(sent.routeFastPath(out));
    out.xdrbuf_flush();
  }
  std::string bytes(buf.dptr, buf.dsize);
  // The state is the only word of the form that holds 24.
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
    if (bytes.compare(i, 4, std::string("\0\0\0\x18", 4)) == 0) at.push_back(i);
  ASSERT_EQ(at.size(), 1u);
  for (int value : {static_cast<int>(Status::STATE_MIGRATE_TERMINATING), Status::STATE_MIGRATE_TERMINATING + 1, 32774}) {
    SCOPED_TRACE(value);
    std::string form = bytes;
    for (int b = 0; b < 4; ++b) form[at[0] + b] = static_cast<char>((static_cast<unsigned>(value) >> (24 - 8 * b)) & 0xff);
    datum in_buf(form.data(), static_cast<int>(form.size()));
    VnStream in(in_buf, XDR_DECODE);
    Status got;
    EXPECT_EQ(got.routeFastPath(in) != 0, value == Status::STATE_MIGRATE_TERMINATING);
  }
}
