// ArrivalClient: a submitting peer for the job-queue daemon's tests, able
// to send jobs that the real submit command never would (broken files, a
// foreign owner, duplicate ids) and to read the daemon's job replies.
// Input:  the daemon's stream port; job command file texts.
// Action: makeJob builds a job the way vnrsubmit does (job command file,
//         plan, builder); submit runs the JobArrived exchange with a chosen
//         fault and answers both acknowledgements; query runs QueryJobs and
//         answers the jobs routed back (their ids and step ids).
// Caveat: connections carry this process's MUNGE credential (call after a
//         setuid to speak as another user).  Every read waits at most 20 s.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/config/VnConfig.h"
#include "platform/submit/JcfClasses.h"
#include "platform/submit/JcfJobBuilder.h"
#include "platform/submit/JcfPlan.h"
#include "platform/submit/JobCommandFile.h"
#include "lib/net/NetFile.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"

namespace arrivaltest {

// What the stand-in central and resource managers answer: the job
// announcement acknowledged, the full list taken, every event taken.
constexpr const char* kCmAnswers = "7: ?raw i:1 eor\n25: ?raw\n";
constexpr const char* kRmAnswers = "203: ?raw i:0 eor\n";

inline VnStream* connect(int port, int command, int read_ms = 20000) {
  std::string why;
  return connstart::open("127.0.0.1", port, command, 10000, read_ms, why);
}

// A job of `jcf` (written into `dir`), numbered `number` by `host`, owned by
// `user`; null when the file does not make a job.  One reference for the
// caller.  With `config`, its classes are applied as the submit command
// applies them.
inline Job* makeJob(const std::string& dir, const std::string& jcf, const std::string& host, int number,
                    const std::string& user, std::vector<JcfExecutable>* executables = nullptr,
                    const VnConfig* config = nullptr) {
  std::string path = dir + "/job" + std::to_string(number) + ".cmd";
  std::ofstream(path) << jcf;
  JobCommandFile f;
  if (!f.read(path)) return nullptr;
  JcfPlan plan;
  if (!plan.make(f, dir, {})) return nullptr;
  VnError class_error;
  if (config && !jcfclasses::apply(f, plan, user, config->classes, config->users, class_error)) return nullptr;
  JcfJobBuilder b;
  JcfJobBuilder::Identity id;
  id.user = user;
  id.schedd_host = host;
  id.job_number = number;
  id.submit_host = host;
  id.submit_time = 1700000000 + number;
  if (executables) *executables = plan.executables;
  return b.build(plan, id, path);
}

enum class Fault {
  None,
  BrokenSecondExecutable,  // the second file stops short of its length
  NoJcfFlag,               // the connection ends after the executables
  NoFiles,                 // nothing after the job (an interactive job)
};

struct Acks {
  int a1 = -9;  // -9: none came
  int a2 = -9;
};

inline bool readInt(VnStream& s, int& v) {
  s.decode();
  bool ok = s.route(v) && s.skiprecord();
  s.encode();
  return ok;
}

// The JobArrived exchange; `files` are the executables' contents, in order.
// `read_ms` bounds each wait for an answer.
inline Acks submit(int port, Job& job, const std::vector<std::string>& files, Fault fault = Fault::None,
                   int read_ms = 20000) {
  Acks acks;
  VnStream* s = connect(port, 34, read_ms);
  if (!s) return acks;
  s->routeFlag(1, 2, 34);
  s->encode();
  Element* e = &job;
  if (!routeElement(*s, e) || !s->endofrecord(1) || !readInt(*s, acks.a1) || acks.a1 != 1) {
    delete s;
    return acks;
  }
  for (size_t i = 0; fault != Fault::NoFiles && i < files.size(); ++i) {
    s->encode();
    if (fault == Fault::BrokenSecondExecutable && i == 1) {
      long size = static_cast<long>(files[i].size()) + 100;
      std::string part = files[i];
      char* p = part.data();
      u_int len = static_cast<u_int>(part.size());
      s->route(size);
      xdr_bytes(s->stream, &p, &len, NetFile::kChunk);
      s->endofrecord(1);
      break;
    }
    NetFile f("executable", files[i], *s);
    f.send();
    s->endofrecord(1);
  }
  if (fault == Fault::NoJcfFlag) {
    delete s;  // the daemon reads the end of the connection
    return acks;
  }
  if (fault == Fault::None) {
    s->encode();
    int flag = 1;
    std::string jcf = "# job command file\n";
    NetFile f("jcf", jcf, *s);
    s->route(flag);
    s->endofrecord(1);
    f.send();
    s->endofrecord(1);
  }
  readInt(*s, acks.a2);
  delete s;
  return acks;
}

struct QueriedJob {
  std::string id;
  std::string owner;
  std::vector<std::string> steps;
};

// QueryJobs with `flags`, as `user` (uid `uid`); the jobs answered, and
// whether the ending integer closed the answer.
inline std::vector<QueriedJob> query(int port, int flags, int uid, const std::string& user,
                                     const std::vector<std::string>& jobs,
                                     const std::vector<std::string>& steps, bool& ended) {
  std::vector<QueriedJob> out;
  ended = false;
  VnStream* s = connect(port, 31);
  if (!s) return out;
  QueryParms q;
  q.get_ref("arrivaltest::query");
  q.query_flags = flags;
  q.uid = uid;
  q.user_name = user.c_str();
  for (const std::string& j : jobs) q.job_list.insert(string(j.c_str()));
  for (const std::string& st : steps) q.step_list.insert(string(st.c_str()));
  s->routeFlag(1, 2, 31);
  s->encode();
  Element* qe = &q;
  if (Element::route_encode(*s, qe) && s->endofrecord(1)) {
    s->decode();
    s->routeFlag(2, 1, 31);
    for (int n = 0; n < 1000; ++n) {
      Element* e = nullptr;
      if (!Element::route_decode(*s, e) || !e) break;
      if (Job* j = dynamic_cast<Job*>(e)) {
        QueriedJob qj;
        qj.id = j->job_id.c_str();
        qj.owner = j->credential() ? j->credential()->user_name.c_str() : "";
        for (int i = 0; i < j->steps.size(); ++i) qj.steps.push_back(j->steps[i]->id().c_str());
        out.push_back(qj);
        Element::discard(e);
        continue;
      }
      int v = 0;
      ended = e->to_int(v) && v == 9;
      Element::discard(e);
      break;
    }
  }
  delete s;
  return out;
}

}  // namespace arrivaltest
