// The central-manager time-out report to the master: one record holding the
// manager's name.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "schedd/orders/ScheddManagerTransactions.h"

using namespace schedd;

// Runs the transaction on one end of a local socket pair, then decodes the other end in the same
// thread; this order works because the short record waits in the socket's buffer until it is read.
TEST(CMtimeoutOutboundTransaction, SendsTheManagersNameInOneRecord) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  VnStream* a = VnStream::connected(fds[0]);
  VnStream* b = VnStream::connected(fds[1]);
  auto* t = new CMtimeoutOutboundTransaction(string("cm.example"));
  // The test's own reference, given back by rel_ref at the end; t is not deleted directly as the
  // streams are.
  t->get_ref(nullptr);
  EXPECT_EQ(t->command, CMtimeoutCmd);
  EXPECT_EQ(t->executeCommand(a), 1);
  std::string name;
  b->decode();
  ASSERT_TRUE(b->routeText(name));
  EXPECT_EQ(name, "cm.example");
  EXPECT_EQ(b->skiprecord(), 1);
  t->rel_ref(nullptr);
  delete a;
  delete b;
}
