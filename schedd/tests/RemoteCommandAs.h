// A user command of cluster alpha aimed at another cluster, as the tests
// send it: from a child process running as the user (so that the
// connection proves him) to alpha's outbound daemon (135), waiting on the
// connection for the final reply.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <sstream>
#include <string>
#include "lib/model/RemoteCmdParms.h"
#include "lib/model/UserJobParms.h"
#include "lib/model/VnHoldParms.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/SubmitReturn.h"
#include "lib/trans/AllCommands.h"
#include "schedd/tests/CommandKeys.h"
#include "schedd/tests/TwoClusters.h"

namespace remotetest {

struct Outcome {
  int ack = -2;
  int rc = 0;
  std::string text;
  // The final reply's objects (a query's answer), as routed.
  std::string objects;
};

// Sends `p` as 135 to the daemon at `port` from a child process running as
// `user`, and waits on the connection for the final reply.
inline Outcome commandAs(const std::string& user, int port, CmdParms& p) {
  Outcome o;
  const struct passwd* pw = getpwnam(user.c_str());
  int fds[2];
  if (!pw || pipe(fds) != 0) return o;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const pid_t pid = fork();
  if (pid < 0) return o;
  if (pid == 0) {
    ::close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    int ack = -2, rc = 0;
    std::string text, objects;
    std::string why;
    std::unique_ptr<VnStream> s(connstart::open("127.0.0.1", port, RemoteCmd, 10000, 20000, why));
    if (s) {
      s->routeFlag(VnStream::makeRouteFlag(VN_XactCommand, VN_XactSchedd, RemoteCmd));
      s->encode();
      if (Element::route_encode(*s, &p) && s->endofrecord(1)) {
        s->decode();
        if (s->routeInt(ack) && s->skiprecord()) {
          s->setTimeout(600000);
          SubmitReturn::Record r;
          while (SubmitReturn::read(*s, r)) {
            if (r.data_type != SubmitReturn::FINAL_DATA) continue;
            rc = r.return_code;
            text = r.text;
            objects = r.objects;
            break;
          }
        }
      }
    }
    const std::string out = std::to_string(ack) + "\n" + std::to_string(rc) + "\n" + text + "\n" + objects;
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::istringstream in(got);
  std::string line;
  if (std::getline(in, line)) o.ack = std::atoi(line.c_str());
  if (std::getline(in, line)) o.rc = std::atoi(line.c_str());
  std::getline(in, o.text);
  // The objects are the rest, whatever bytes they hold.
  const auto at = in.tellg();
  if (at >= 0 && static_cast<size_t>(at) <= got.size()) o.objects = got.substr(static_cast<size_t>(at));
  return o;
}

// A request of this cluster's user for beta (the intake fills in who sent
// it and from where).
template <class P>
P* requestFor(const std::string& job) {
  auto* p = new P();
  p->get_ref("test");
  p->job_list.insert(string(job.c_str()));
  auto* rp = new RemoteCmdParms();
  rp->remote_cluster = "beta";
  p->setRemoteCmdParms(rp);
  return p;
}

}  // namespace remotetest
