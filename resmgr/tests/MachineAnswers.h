// MachineAnswers: asks the resource manager a machine, group, region or
// cluster query and reads its answer object by object.
// Input:  the resource manager's port, the command, the query flags and
//         host list.
// Action: queryObjects sends the parameters and notes each answered
//         object's type and name up to the ending integer.
// Caveat: every read is bounded by the stream's time-out.
#pragma once

#include <string>
#include <vector>

#include "lib/model/Elements.h"
#include "lib/model/QueryParms.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnRegion.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"

namespace rmtest {

struct Seen {
  int type = 0;
  std::string name;
  // Of a region: its heartbeat settings and its active manager.
  int heartbeat_interval = -1, heartbeat_retries = -1;
  std::string active;
  // Of the cluster: its resource manager.
  std::string resmgr;
};

// False when the answer did not end with the ending integer.
inline bool queryObjects(int port, int command, int flags, const std::vector<std::string>& hosts,
                         std::vector<Seen>& seen) {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, error, "");
  if (fd < 0) return false;
  VnStream* s = VnStream::connected(fd);
  auto* p = new QueryParms();
  p->get_ref("queryObjects");
  p->query_flags = flags;
  for (const std::string& h : hosts) p->host_list.insert(string(h.c_str()));
  s->encode();
  bool ok = connstart::send(*s, command, error) && Element::route_encode(*s, p) && s->endofrecord(1);
  p->rel_ref("queryObjects");
  s->decode();
  bool ended = false;
  for (int i = 0; ok && i < 1000000; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(*s, e) || !e) break;
    int v = 0;
    if (e->sub_type() == VN_IntegerType && e->to_int(v)) {
      ended = true;
      Element::discard(e);
      break;
    }
    Seen one;
    one.type = e->sub_type();
    if (auto* m = dynamic_cast<VnMachine*>(e)) one.name = m->name.c_str();
    if (auto* g = dynamic_cast<ConfigContext*>(e); g && one.name.empty()) one.name = g->_name.c_str();
    if (auto* r = dynamic_cast<VnRegion*>(e)) {
      one.heartbeat_interval = r->adapterHeartbeatInterval;
      one.heartbeat_retries = r->adapterHeartbeatRetries;
      one.active = r->activeRegMgr.c_str();
    }
    if (auto* cl = dynamic_cast<VnCluster*>(e)) one.resmgr = cl->resmgr_host_name.c_str();
    seen.push_back(one);
    Element::discard(e);
  }
  delete s;
  return ok && ended;
}

}  // namespace rmtest
