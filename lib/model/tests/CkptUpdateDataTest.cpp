// A checkpoint update travels with the relay fields of the request of a
// command that waits in another cluster, and without them exactly as an
// update always has.
#include <gtest/gtest.h>

#include <vector>

#include "lib/model/CkptUpdateData.h"
#include "lib/model/ModelFactories.h"
#include "lib/model/tests/ElementBytes.h"

namespace {

CkptUpdateData* update() {
  auto* u = new CkptUpdateData();
  u->get_ref("test");
  u->step_id = "alpha01.7.0";
  u->event = CkptUpdateData::CKPT_END;
  u->ckpt_rc = 3;
  u->error_text = "the tool said no";
  return u;
}

TEST(CkptUpdateData, TravelsWithTheRelayFieldsOnlyWhenItHoldsThem) {
  CkptUpdateData* plain = update();
  const std::vector<char> plain_bytes = modeltest::encode(plain);
  CkptUpdateData* relayed = update();
  auto* rp = new RemoteCmdParms();
  rp->orig_cluster_name = "beta";
  rp->orig_host_name = "sub01.beta.example";
  rp->socket_port = 40123;
  rp->remote_inbound_schedd = "alpha01";
  relayed->setRemoteCmdParms(rp);
  const std::vector<char> relayed_bytes = modeltest::encode(relayed);
  // Without relay fields, nothing is added to the record.
  EXPECT_LT(plain_bytes.size(), relayed_bytes.size());
  for (const std::vector<char>* bytes : {&plain_bytes, &relayed_bytes}) {
    Element* e = modeltest::decode(*bytes);
    auto* back = dynamic_cast<CkptUpdateData*>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->step_id.c_str(), "alpha01.7.0");
    EXPECT_EQ(back->event, CkptUpdateData::CKPT_END);
    EXPECT_EQ(back->ckpt_rc, 3);
    EXPECT_STREQ(back->error_text.c_str(), "the tool said no");
    if (bytes == &plain_bytes) {
      EXPECT_EQ(back->remote_cmd_parms, nullptr);
    } else {
      ASSERT_NE(back->remote_cmd_parms, nullptr);
      EXPECT_STREQ(back->remote_cmd_parms->orig_cluster_name.c_str(), "beta");
      EXPECT_STREQ(back->remote_cmd_parms->orig_host_name.c_str(), "sub01.beta.example");
      EXPECT_EQ(back->remote_cmd_parms->socket_port, 40123);
      EXPECT_STREQ(back->remote_cmd_parms->remote_inbound_schedd.c_str(), "alpha01");
    }
    Element::discard(e);
  }
  plain->rel_ref("test");
  relayed->rel_ref("test");
}

}  // namespace
