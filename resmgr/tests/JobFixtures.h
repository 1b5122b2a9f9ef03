// JobFixtures: jobs and job events as a job-queue daemon makes them, and a
// client that sends them to the resource manager and queries it.
// Input:  job ids, owners, steps (id, state, class); a resource manager port.
// Action: makeJob builds a Job with its steps; sendEvent writes command 203
//         (the routable type, the event's fixed-order form) and reads the
//         acknowledgement; query writes command 31 or 231 with its
//         parameters and reads the answer's objects up to the ending
//         integer.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Elements.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

namespace rmtest {

struct StepSpec {
  std::string id;
  Step::state_code state = Step::STATE_IDLE;
  std::string job_class = "small";
  int flags = 0;
};

inline Job* makeJob(const std::string& id, const std::string& owner, const std::vector<StepSpec>& steps,
                    const std::string& schedd = "schedd-host") {
  auto* j = new Job();
  j->get_ref("makeJob");
  j->job_id = id.c_str();
  j->schedd_host = schedd.c_str();
  auto* c = new Credential();  // the job holds it
  c->user_name = owner.c_str();
  j->credential(*c);
  for (const StepSpec& s : steps) {
    auto* st = new Step();
    st->step_id = s.id.c_str();
    // Its number: what follows the job id.
    if (auto dot = s.id.rfind('.'); dot != std::string::npos) st->_number = std::atoi(s.id.c_str() + dot + 1);
    st->state = s.state;
    st->flags = s.flags;
    auto* v = new StepVars();
    v->job_class = s.job_class.c_str();
    st->setStepVars(v);
    j->steps.add(st);
    st->job(j);
  }
  return j;
}

// One connection to the resource manager, started as the calling user.
inline VnStream* connectTo(int port, int command) {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, error, "");
  if (fd < 0) return nullptr;
  VnStream* s = VnStream::connected(fd);
  if (!connstart::send(*s, command, error)) {
    delete s;
    return nullptr;
  }
  return s;
}

// An add-job event (187) for `job`; true when acknowledged with 0.
inline bool sendAddJob(int port, Job* job) {
  VnStream* s = connectTo(port, RmApiEventCmd);
  if (!s) return false;
  s->routeFlag(VN_XactSchedd, VN_XactResd, RmApiEventCmd);
  s->encode();
  int type = 187, event = 0, ack = -1;
  string text;
  Element* e = job;
  bool ok = s->route(type) && s->route(event) && s->route(text) && Element::route_encode(*s, e) && s->endofrecord(1);
  s->decode();
  ok = ok && s->route(ack) && ack == 0;
  delete s;
  return ok;
}

// A delete-job event (188) or a state change (189) of one step.
inline bool sendDeleteJob(int port, const std::string& id) {
  VnStream* s = connectTo(port, RmApiEventCmd);
  if (!s) return false;
  s->encode();
  int type = 188, event = 1, ack = -1;
  string text, jid = id.c_str();
  bool ok = s->route(type) && s->route(event) && s->route(text) && s->route(jid) && s->endofrecord(1);
  s->decode();
  ok = ok && s->route(ack) && ack == 0;
  delete s;
  return ok;
}

struct Answer {
  bool ok = false;
  std::vector<Job*> jobs;
  std::vector<Context*> others;
  int ending = -1;
  ~Answer() {
    for (Job* j : jobs) j->rel_ref("Answer");
    for (Context* c : others) c->rel_ref("Answer");
  }
  // "job: step step ..." per job.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (Job* j : jobs) {
      std::string t = std::string(j->job_id.c_str()) + ":";
      // A listed step comes without its id: its job's id and its number.
      for (int i = 0; i < j->steps.size(); ++i) {
        Step* s = j->steps[i];
        t += " " + (s->step_id.length() ? std::string(s->step_id.c_str())
                                        : std::string(j->job_id.c_str()) + "." + std::to_string(s->_number));
      }
      out.push_back(t);
    }
    return out;
  }
};

inline void query(int port, int command, QueryParms& parms, Answer& a) {
  VnStream* s = connectTo(port, command);
  if (!s) return;
  s->encode();
  Element* e = &parms;
  if (!Element::route_encode(*s, e) || !s->endofrecord(1)) {
    delete s;
    return;
  }
  s->decode();
  s->routeFlag(VN_XactResd, VN_XactCommand, command);
  for (int n = 0; n < 1000000; ++n) {
    Element* got = nullptr;
    if (!Element::route_decode(*s, got) || !got) break;
    if (auto* j = dynamic_cast<Job*>(got)) {
      j->get_ref("Answer");
      a.jobs.push_back(j);
    } else if (auto* c = dynamic_cast<Context*>(got)) {
      c->get_ref("Answer");
      a.others.push_back(c);
    } else {
      int v = -1;
      got->to_int(v);
      Element::discard(got);
      a.ending = v;
      a.ok = true;
      break;
    }
  }
  delete s;
}

}  // namespace rmtest
