// UserEnvQuery: see UserEnvQuery.h.
#include "starter/UserEnvQuery.h"

#include <errno.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlReleased.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"

namespace starter {

// Answers a request for the step owner's name and environment over the transaction's stream. It
// reads the empty request, copies the name and the getSSHEnv list under the dispatch lock, and
// sends them after the lock is released, so a slow reader does not hold it. status ends as 1 after
// a complete answer and 0 otherwise.
void QueryUserEnvInboundTransaction::do_command() {
  static const char* fn = "virtual void QueryUserEnvInboundTransaction::do_command()";
  Starter* st = Starter::theStarter;
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_DAEMON, "%s Received transaction for step %s.\n", fn, sid);
  stream->decode();
  stream->skiprecord();
  std::string user;
  std::vector<std::string> envv;
  bool have = false;
  {
    // Declared outside the inner block so that the lock taken there lasts until both copies are
    // made, while lent ends earlier.
    std::unique_lock<DispatchLock> g;
    {
      fwork::ControlReleased lent;
      g = std::unique_lock<DispatchLock>(st->dispatch_lock);
    }
    JobMgr* m = st->job_mgr_obj;
    Credential* c = m && m->the_job ? m->the_job->credential() : nullptr;
    if (c) {
      user = c->user_name.c_str();
      envv = m->env.getSSHEnv();
      have = true;
    }
  }
  if (!have) {
    dprintfx(D_ALWAYS, "%s The step's environment is not known yet: no answer.\n", sid);
    status = 0;
    return;
  }
  stream->encode();
  string u(user.c_str());
  int count = int(envv.size());
  // The count goes ahead of the entries, and the first failed route stops the rest.
  bool ok = stream->route(u) && stream->route(count);
  for (size_t i = 0; ok && i < envv.size(); ++i) {
    dprintfx(D_FULLDEBUG, "%s: %s\n", fn, escapeForLog(envv[i]).c_str());
    string e(envv[i].c_str());
    ok = stream->route(e);
  }
  if (!ok || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Cannot send uname and environment array, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  status = 1;
}

}  // namespace starter
