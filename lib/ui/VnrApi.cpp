// VnrApi: the query interface of the commands.
#include "lib/ui/VnrApi.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/model/Job.h"
#include "lib/model/JobSummary.h"
#include "lib/model/QueryParms.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnEnergy.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRegion.h"
#include "lib/model/WlmStat.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/MungeAuth.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

ResourceManagerApiProcess* ResourceManagerApiProcess::theResourceManagerApiProcess = nullptr;
VnConfig* ResourceManagerApiProcess::theConfig = nullptr;

VnCluster* ResourceManagerApiProcess::cluster() const { return theConfig ? theConfig->cluster : nullptr; }

namespace {

struct VnrHandle {
  std::unique_ptr<VnConfig> config;
  ResourceManagerApiProcess process;
};

struct VnrQuery {
  vnr_query_type type = VNR_JOBS_QUERY;
  QueryParms* parms = nullptr;
  std::vector<Element*> answer;  // null-terminated once filled
  bool incomplete = false;       // the answer may lack jobs
  ~VnrQuery() {
    dropAnswer();
    if (parms) parms->rel_ref("VnrQuery");
  }
  // The answer's objects hold one reference each (taken when decoded).
  void dropAnswer() {
    for (Element* e : answer)
      if (auto* c = dynamic_cast<Context*>(e)) c->rel_ref("VnrQuery");
    answer.clear();
  }
};

VnError* apiError(const std::string& text) { return new VnError("", 0, "", text); }

void setError(VnError** error, const std::string& text) {
  if (error) *error = apiError(text);
}

void addWords(Vector<string>& list, char** words) {
  for (char** w = words; w && *w; ++w) list.insert(string(*w));
}

}  // namespace

int vnr_init_resmgr(int version, void** handle, VnError** error) {
  if (error) *error = nullptr;
  if (!handle) {
    setError(error, "no place for the handle was given");
    return -1;
  }
  *handle = nullptr;
  if (version != VNR_API_VERSION) {
    setError(error, "interface version " + std::to_string(version) + " is not supported (" +
                        std::to_string(VNR_API_VERSION) + " is)");
    return -1;
  }
  // A daemon that closes on us must not end the command with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  register_job_summary();
  register_wlm_stat();
  auto h = std::make_unique<VnrHandle>();
  h->config = std::make_unique<VnConfig>();
  if (std::unique_ptr<VnError> e = h->config->read()) {
    if (error) *error = new VnError(*e);
    return -1;
  }
  ResourceManagerApiProcess& p = h->process;
  p.local_host = VnSocket::localHostName();
  VnCluster* c = h->config->cluster;
  if (c) {
    p.resmgr_host = c->resmgr_host_name.c_str();
    for (int i = 0; i < c->resd_list.count; ++i)
      if (std::string h = c->resd_list.rep[i].c_str(); !h.empty() && h != p.resmgr_host) p.resmgr_alternates.push_back(h);
    p.resmgr_port = c->resmgr_stream_port;
    p.startd_port = c->startd_stream_port;
    if (c->munge_socket.length() > 0) setMungeSocket(c->munge_socket.c_str());
    // The wait for a silent resource manager: the configuration's, within
    // one second and one hour.
    int wait = c->query_timeout;
    if (wait < 1) wait = 1;
    if (wait > 3600) wait = 3600;
    p.read_timeout_ms = wait * 1000;
  }
  ResourceManagerApiProcess::theConfig = c ? h->config.get() : nullptr;
  ResourceManagerApiProcess::theResourceManagerApiProcess = &h->process;
  *handle = h.release();
  return 0;
}

int vnr_free_resmgr(void** handle, VnError** error) {
  if (error) *error = nullptr;
  if (!handle || !*handle) return 0;
  auto* h = static_cast<VnrHandle*>(*handle);
  if (ResourceManagerApiProcess::theResourceManagerApiProcess == &h->process) {
    ResourceManagerApiProcess::theResourceManagerApiProcess = nullptr;
    ResourceManagerApiProcess::theConfig = nullptr;
  }
  delete h;
  *handle = nullptr;
  return 0;
}

int vnr_query_set(void* handle, void** query, vnr_query_type type, int filter_count, vnr_query_filter* filters,
                  VnError** error) {
  if (error) *error = nullptr;
  if (!handle || !query) {
    setError(error, "the query has no handle");
    return -1;
  }
  if (type != VNR_JOBS_QUERY && type != VNR_JOBQ_SUMMARY_QUERY && type != VNR_WLMSTAT_QUERY &&
      (type < VNR_CLUSTER_QUERY || type > VNR_REGIONS_QUERY)) {
    setError(error, "query type " + std::to_string(static_cast<int>(type)) + " is not supported");
    return -1;
  }
  if (filter_count < 0 || (filter_count > 0 && !filters)) {
    setError(error, "the query's filters are not valid");
    return -1;
  }
  auto q = std::make_unique<VnrQuery>();
  q->type = type;
  q->parms = new QueryParms(CmdParms::CMD_FROM_USER);
  q->parms->get_ref("VnrQuery");
  QueryParms& p = *q->parms;
  p.uid = static_cast<int>(getuid());
  p.user_name = connstart::processUser().c_str();
  int flags = 0;
  for (int i = 0; i < filter_count; ++i) {
    const vnr_query_filter& f = filters[i];
    switch (f.filter_type) {
      case VNR_QUERY_USER: flags |= QueryParms::QUERY_USER; addWords(p.user_list, f.filter_data); break;
      case VNR_QUERY_GROUP: flags |= QueryParms::QUERY_GROUP; addWords(p.group_list, f.filter_data); break;
      case VNR_QUERY_CLASS: flags |= QueryParms::QUERY_CLASS; addWords(p.class_list, f.filter_data); break;
      case VNR_QUERY_JOBID: flags |= QueryParms::QUERY_JOBID; addWords(p.job_list, f.filter_data); break;
      case VNR_QUERY_STEPID: flags |= QueryParms::QUERY_STEPID; addWords(p.step_list, f.filter_data); break;
      case VNR_QUERY_HOST: flags |= QueryParms::QUERY_HOST; addWords(p.host_list, f.filter_data); break;
      case VNR_QUERY_MEDIUM: flags |= QueryParms::QUERY_MEDIUM; break;
      case VNR_QUERY_ENERGY: flags |= QueryParms::QUERY_ENERGY; break;
      default:
        setError(error, "query filter " + std::to_string(static_cast<int>(f.filter_type)) + " is not supported");
        return -1;
    }
  }
  // A query that selects nothing in particular asks for everything (the
  // total of a summary, every job of a jobs query).
  if ((flags & ~QueryParms::QUERY_MEDIUM) == 0) flags |= QueryParms::QUERY_ALL;
  // The supernode listings count every machine.
  if (type == VNR_ACROSS_SUPERNODE_QUERY || type == VNR_SUPERNODE_QUERY) flags = QueryParms::QUERY_ALL;
  p.query_flags = flags;
  *query = q.release();
  return 0;
}

namespace {

// The most statistics objects one node daemon's answer may hold.
constexpr size_t kMaxWlmStats = 1024;

// A statistics query asked of the node daemon of `host`: its statistics
// objects, then the reply code that ends the answer (3 when that machine
// enforces no resources, 1 when the node daemon refused the query).
int askStartd(const ResourceManagerApiProcess& p, VnrQuery& q, const char* host, void*** objects,
              VnError** error) {
  if (!host || !*host) {
    setError(error, "the node daemon to ask was not named");
    return -1;
  }
  std::string why;
  std::unique_ptr<VnStream> stream(
      connstart::open(host, p.startd_port, QueryWlmStatCmd, p.connect_timeout_ms, p.read_timeout_ms, why));
  if (!stream) return VNR_API_COMM_ERROR;
  VnStream& s = *stream;
  s.routeFlag(VN_XactAPI, VN_XactStartd, QueryWlmStatCmd);
  s.encode();
  Element* qe = q.parms;
  if (!Element::route_encode(s, qe) || !s.endofrecord(1)) return VNR_API_COMM_ERROR;
  s.decode();
  s.routeFlag(VN_XactStartd, VN_XactAPI, QueryWlmStatCmd);
  std::vector<Element*> got;
  auto drop = [&got]() {
    for (Element* e : got) static_cast<Context*>(e)->rel_ref("VnrQuery");
    got.clear();
  };
  // Each statistics object goes with its type number; the reply code is
  // one plain integer.
  for (;;) {
    int word = 0;
    if (!s.route(word)) {
      drop();
      return VNR_API_COMM_ERROR;
    }
    if (word == VN_WlmStatType) {
      Element* e = Element::make(word);
      if (!e || !e->route(s) || !dynamic_cast<WlmStat*>(e)) {
        Element::discard(e);
        drop();
        return VNR_API_COMM_ERROR;
      }
      if (got.size() >= kMaxWlmStats) {
        Element::discard(e);
        drop();
        setError(error, "the answer of the node daemon on " + escapeForLog(host) + " holds too many objects");
        return -1;
      }
      static_cast<Context*>(e)->get_ref("VnrQuery");
      got.push_back(e);
      continue;
    }
    if (word == 3) break;
    drop();
    setError(error, "the node daemon on " + escapeForLog(host) +
                        (word == 1 ? std::string(" did not perform the statistics query")
                                   : " answered the statistics query with " + std::to_string(word)));
    return -1;
  }
  if (got.empty()) return 0;
  q.answer = std::move(got);
  q.answer.push_back(nullptr);
  *objects = reinterpret_cast<void**>(q.answer.data());
  return 0;
}

// The resource manager's command for a query type.
int resmgrCommand(vnr_query_type type) {
  switch (type) {
    case VNR_JOBQ_SUMMARY_QUERY: return QueryJobQueueSummaryCmd;
    case VNR_CLUSTER_QUERY: return QueryClustersCmd;
    case VNR_MACHINE_GROUP_QUERY: return QueryMachineGroupCmd;
    case VNR_MACHINES_QUERY:
    case VNR_ACROSS_SUPERNODE_QUERY:
    case VNR_SUPERNODE_QUERY: return QueryMachinesCmd;
    case VNR_REGIONS_QUERY: return QueryRegionsCmd;
    default: return QueryJobsCmd;
  }
}

// Whether an answer object belongs to the answer of a query type (with
// its flags: the energy filter of a cluster query answers the cluster's
// coefficients).
bool answerWants(vnr_query_type type, int flags, Element* e) {
  switch (type) {
    case VNR_JOBQ_SUMMARY_QUERY: return dynamic_cast<JobSummary*>(e) != nullptr;
    case VNR_CLUSTER_QUERY:
      if (flags & QueryParms::QUERY_ENERGY) return dynamic_cast<VnCoEfficients*>(e) != nullptr;
      return dynamic_cast<VnCluster*>(e) != nullptr;
    case VNR_MACHINE_GROUP_QUERY: return dynamic_cast<VnMachineGroup*>(e) != nullptr;
    case VNR_MACHINES_QUERY:
    case VNR_ACROSS_SUPERNODE_QUERY:
    case VNR_SUPERNODE_QUERY: return dynamic_cast<VnMachine*>(e) != nullptr;
    case VNR_REGIONS_QUERY: return dynamic_cast<VnRegion*>(e) != nullptr;
    default: return dynamic_cast<Job*>(e) != nullptr;
  }
}

// The answer of `query`: into objects, or each job through `reader` when
// one is given.
int getAnswer(void* handle, void* query, int source, const char* host, void*** objects,
              const std::function<bool(VnStream&)>* reader, VnError** error) {
  if (error) *error = nullptr;
  if (objects) *objects = nullptr;
  if (!handle || !query || (!objects && !reader)) {
    setError(error, "the query has no handle");
    return -1;
  }
  auto* h = static_cast<VnrHandle*>(handle);
  auto* q = static_cast<VnrQuery*>(query);
  ResourceManagerApiProcess& p = h->process;
  q->dropAnswer();
  q->incomplete = false;

  if (q->type == VNR_WLMSTAT_QUERY || source == VNR_QUERY_STARTD) {
    if (q->type != VNR_WLMSTAT_QUERY || source != VNR_QUERY_STARTD) {
      setError(error, "workload statistics are asked of a node daemon, and a node daemon answers only them");
      return -1;
    }
    if (!objects) {
      setError(error, "the query has no place for its answer");
      return -1;
    }
    return askStartd(p, *q, host, objects, error);
  }
  if (source != VNR_QUERY_RESMGR) {
    setError(error, "query source " + std::to_string(source) + " is not supported");
    return -1;
  }
  if (p.resmgr_host.empty()) return VNR_API_COMM_ERROR;
  const int command = resmgrCommand(q->type);

  std::string why;
  std::unique_ptr<VnStream> stream(
      connstart::open(p.resmgr_host, p.resmgr_port, command, p.connect_timeout_ms, p.read_timeout_ms, why));
  // The configured resource manager does not answer: another candidate of
  // the list may hold the role now.
  for (size_t i = 0; !stream && i < p.resmgr_alternates.size(); ++i) {
    stream.reset(connstart::open(p.resmgr_alternates[i], p.resmgr_port, command, p.connect_timeout_ms,
                                 p.read_timeout_ms, why));
    if (stream) std::swap(p.resmgr_host, p.resmgr_alternates[i]);
  }
  if (!stream) return VNR_API_COMM_ERROR;
  VnStream& s = *stream;
  s.routeFlag(VN_XactAPI, VN_XactResd, command);
  s.encode();
  Element* qe = q->parms;
  if (!Element::route_encode(s, qe) || !s.endofrecord(1)) return VNR_API_COMM_ERROR;

  // The answer: its objects, then the ending integer, in one record.
  s.decode();
  // A selective job query with QUERY_MEDIUM is answered under its own
  // command number.
  const int qf = q->parms->query_flags;
  const int answer_command =
      command == QueryJobsCmd && (qf & QueryParms::QUERY_MEDIUM) && !(qf & QueryParms::QUERY_ALL) ? QueryJobMediumCmd
                                                                                                  : command;
  s.routeFlag(VN_XactResd, VN_XactAPI, answer_command);
  std::vector<Element*> got;
  auto drop = [&got]() {
    for (Element* e : got) static_cast<Context*>(e)->rel_ref("VnrQuery");
    got.clear();
  };
  long read_jobs = 0;
  for (;;) {
    Element* e = nullptr;
    if (reader && command == QueryJobsCmd) {
      int type = 0;
      if (!s.route(type)) {
        drop();
        return VNR_API_COMM_ERROR;
      }
      if (type == VN_JobType) {
        if (read_jobs >= kMaxAnswerObjects) {
          setError(error, "the answer of the resource manager holds more than " +
                              std::to_string(kMaxAnswerObjects) + " objects");
          return -1;
        }
        ++read_jobs;
        if (!(*reader)(s)) return VNR_API_COMM_ERROR;
        continue;
      }
      // Anything else (the ending integer) is read as an element.
      if (type != VN_NullType) {
        e = Element::make(type);
        if (e && !e->route(s)) {
          Element::discard(e);
          e = nullptr;
        }
      }
      if (!e) {
        drop();
        return VNR_API_COMM_ERROR;
      }
    } else if (!Element::route_decode(s, e) || !e) {
      drop();
      return VNR_API_COMM_ERROR;
    }
    bool wanted = answerWants(q->type, qf, e);
    // The machine group objects ahead of the machines of a machines query
    // are not part of its answer.
    if (!wanted && (command == QueryMachinesCmd || command == QueryMachineGroupCmd) &&
        dynamic_cast<VnMachineGroup*>(e)) {
      Element::discard(e);
      continue;
    }
    if (wanted) {
      if (static_cast<long>(got.size()) >= kMaxAnswerObjects) {
        Element::discard(e);
        drop();
        setError(error, "the answer of the resource manager holds more than " +
                            std::to_string(kMaxAnswerObjects) + " objects");
        return -1;
      }
      static_cast<Context*>(e)->get_ref("VnrQuery");
      got.push_back(e);
      continue;
    }
    int v = 0;
    bool ending = e->to_int(v);
    Element::discard(e);
    if (!ending) {
      drop();
      setError(error, "the resource manager answered with an object of an unexpected kind");
      return -1;
    }
    q->incomplete = (v & kEndingIncomplete) != 0;
    break;
  }
  if (got.empty() || !objects) {
    drop();
    return 0;
  }
  q->answer = std::move(got);
  q->answer.push_back(nullptr);
  *objects = reinterpret_cast<void**>(q->answer.data());
  return 0;
}

}  // namespace

int vnr_query_get_data(void* handle, void* query, int source, const char* host, void*** objects,
                       VnError** error) {
  return getAnswer(handle, query, source, host, objects, nullptr, error);
}

int vnr_query_read_jobs(void* handle, void* query, const std::function<bool(VnStream&)>& reader, VnError** error) {
  return getAnswer(handle, query, VNR_QUERY_RESMGR, nullptr, nullptr, &reader, error);
}

int vnr_query_incomplete(void* query) { return query && static_cast<VnrQuery*>(query)->incomplete ? 1 : 0; }

int vnr_query_free_data(void* handle, void** query, VnError** error) {
  if (error) *error = nullptr;
  (void)handle;
  if (!query || !*query) return 0;
  delete static_cast<VnrQuery*>(*query);
  *query = nullptr;
  return 0;
}

int vnr_get_data(void* handle, void* object, vnr_data_specification spec, void* value, VnError** error) {
  if (error) *error = nullptr;
  (void)handle;
  auto* js = dynamic_cast<JobSummary*>(static_cast<Element*>(object));
  if (!js || !value) {
    setError(error, "no such value of the object");
    return -1;
  }
  int* iv = static_cast<int*>(value);
  switch (spec) {
    case VNR_JobSummaryName: *static_cast<char**>(value) = strdup(js->name.c_str()); return 0;
    case VNR_JobSummaryRunningCount: *iv = js->running_count; return 0;
    case VNR_JobSummaryPendingCount: *iv = js->pending_count; return 0;
    case VNR_JobSummaryWaitingCount: *iv = js->waiting_count; return 0;
    case VNR_JobSummaryHeldCount: *iv = js->held_count; return 0;
    case VNR_JobSummaryPreemptedCount: *iv = js->preempted_count; return 0;
  }
  setError(error, "no such value of the object");
  return -1;
}

void vnr_explain(const VnError* error) {
  if (!error) return;
  std::string m = error->message();
  std::fprintf(stderr, "%s\n", m.c_str());
}

int ConvertToProcId(const char* text, std::string& host, int& cluster, int& proc) {
  if (!text) return 0;
  std::string t = text;
  auto numeric = [](const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
  };
  size_t last = t.rfind('.');
  if (last == std::string::npos || last == 0) return 0;
  std::string tail = t.substr(last + 1);
  if (!numeric(tail)) return 0;
  std::string head = t.substr(0, last);
  size_t prev = head.rfind('.');
  if (prev != std::string::npos && prev > 0 && numeric(head.substr(prev + 1))) {
    host = head.substr(0, prev);
    cluster = std::atoi(head.substr(prev + 1).c_str());
    proc = std::atoi(tail.c_str());
  } else {
    host = head;
    cluster = std::atoi(tail.c_str());
    proc = -1;
  }
  return cluster > 0 && !host.empty() ? 1 : 0;
}

std::string adjustHostName(const std::string& name) {
  if (name.empty() || name.find('.') != std::string::npos) return name;
  VnConfig* cfg = ResourceManagerApiProcess::theConfig;
  if (!cfg) return name;
  std::string found;
  for (VnMachine* m : cfg->machines) {
    if (!m) continue;
    std::string mn = m->name.c_str();
    if (mn == name) return name;
    if (mn.size() > name.size() && mn.compare(0, name.size(), name) == 0 && mn[name.size()] == '.') {
      if (!found.empty()) return name;
      found = mn;
    }
  }
  return found.empty() ? name : found;
}

std::string trim_domain(const std::string& name) {
  size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

int nls_verify_string(const char*, const char* word) {
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(word); c && *c; ++c)
    if (*c >= 0x80) return 1;
  return 0;
}

std::string formFullHostname(const std::string& name) { return adjustHostName(name); }

int getClusterMachineNamesFromResd(std::vector<std::string>& hosts, std::vector<std::string>*,
                                   std::vector<std::string>*, int) {
  VnConfig* cfg = ResourceManagerApiProcess::theConfig;
  if (!cfg) return -1;
  for (VnMachine* m : cfg->machines)
    if (m && m->name.length() > 0) hosts.push_back(m->name.c_str());
  return 0;
}
