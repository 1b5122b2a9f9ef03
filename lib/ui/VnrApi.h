// VnrApi: the query interface of the commands (interface version 410):
// handles to the resource manager, queries and their answers.
// Input:  the configuration this process reads (VARN_CONFIG_FILE or
//         /etc/Varn.cfg), a query type and filters from a command.
// Action: vnr_init_resmgr reads the configuration and makes the process
//         object (the resource manager's host and port, this host's name);
//         vnr_query_set forms the query parameters; vnr_query_get_data opens
//         one connection, sends the query (31 for jobs, 231 for the job-queue
//         summary) and reads the answer objects up to the ending integer;
//         vnr_query_free_data frees the query and its answer.
// Caveat: every connect and every read is bounded in time; an answer is
//         bounded in objects (kMaxAnswerObjects). A result of
//         VNR_API_COMM_ERROR means the daemon was not reached or its answer
//         did not arrive whole; other failures give an error object that
//         the caller owns (vnr_explain prints it, delete frees it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/VnError.h"

constexpr int VNR_API_VERSION = 410;
constexpr int VNR_API_COMM_ERROR = 1;

enum vnr_query_type {
  VNR_JOBS_QUERY = 1,
  VNR_WLMSTAT_QUERY = 3,
  VNR_JOBQ_SUMMARY_QUERY = 6,
  // The machine status queries of the resource manager: the cluster object
  // (18), the machine groups (230), the machines (32), the regions (207);
  // the two supernode queries ask for every machine (32).
  VNR_CLUSTER_QUERY = 7,
  VNR_MACHINE_GROUP_QUERY = 8,
  VNR_MACHINES_QUERY = 9,
  VNR_ACROSS_SUPERNODE_QUERY = 10,
  VNR_SUPERNODE_QUERY = 11,
  VNR_REGIONS_QUERY = 12,
};

enum vnr_query_filter_type {
  VNR_QUERY_USER = 0,
  VNR_QUERY_GROUP = 1,
  VNR_QUERY_JOBID = 2,
  VNR_QUERY_STEPID = 3,
  VNR_QUERY_HOST = 6,
  VNR_QUERY_MEDIUM = 7,
  VNR_QUERY_CLASS = 9,
  // The cluster's energy coefficients (a cluster query; the answer
  // holds VnCoEfficients objects instead of the cluster, none while energy
  // awareness is off).
  VNR_QUERY_ENERGY = 10,
};

// Where a query goes.
enum vnr_query_source { VNR_QUERY_RESMGR = 0, VNR_QUERY_STARTD = 1 };

class VnStream;

struct vnr_query_filter {
  vnr_query_filter_type filter_type;
  char** filter_data;  // null-terminated words, or null
};

enum vnr_data_specification {
  VNR_JobSummaryName = 4000,           // char** (a heap copy the caller frees)
  VNR_JobSummaryRunningCount = 4001,   // int*
  VNR_JobSummaryPendingCount = 4002,
  VNR_JobSummaryWaitingCount = 4003,
  VNR_JobSummaryHeldCount = 4004,
  VNR_JobSummaryPreemptedCount = 4005,
};

// The interface's process object: what a command's handle talks to.
class ResourceManagerApiProcess {
 public:
  static ResourceManagerApiProcess* theResourceManagerApiProcess;
  // The configuration read by vnr_init_resmgr; null when none was obtained.
  static VnConfig* theConfig;

  std::string local_host;        // this machine's name
  std::string resmgr_host;       // the resource manager it asks (may be empty)
  // The other candidates of the resource manager list, asked in order when
  // `resmgr_host` cannot be reached (one of them holds the role after a
  // take-over); the one that answers becomes `resmgr_host`.
  std::vector<std::string> resmgr_alternates;
  int resmgr_port = 9618;
  int startd_port = 9611;
  int connect_timeout_ms = 10000;
  int read_timeout_ms = 60000;

  VnCluster* cluster() const;
};

// The most answer objects one query takes before it gives up.
constexpr long kMaxAnswerObjects = 10000000;

int vnr_init_resmgr(int version, void** handle, VnError** error);
int vnr_free_resmgr(void** handle, VnError** error);
int vnr_query_set(void* handle, void** query, vnr_query_type type, int filter_count, vnr_query_filter* filters,
                  VnError** error);
// `objects` receives a null-terminated array of Element* (Job* for a jobs
// query, JobSummary* for a summary, VnMachine*, VnMachineGroup*, VnRegion*
// or VnCluster* for the machine status queries), or null for an empty
// answer.
int vnr_query_get_data(void* handle, void* query, int source, const char* host, void*** objects,
                       VnError** error);
// A jobs query whose jobs go to `reader` instead of into job objects: it
// is called once per job of the answer with the stream standing at the
// job's value (its type number read) and must read that value whole,
// answering false when it cannot.  Answers as vnr_query_get_data (from the
// resource manager only); the query holds no answer objects afterwards.
int vnr_query_read_jobs(void* handle, void* query, const std::function<bool(VnStream&)>& reader, VnError** error);
// 1 when the resource manager said that its last answer to `query` may
// lack jobs: a job-queue daemon had not yet sent its jobs since the
// resource manager started.
int vnr_query_incomplete(void* query);
// The bit of the answer's ending integer that says so.
constexpr int kEndingIncomplete = 2;
int vnr_query_free_data(void* handle, void** query, VnError** error);
int vnr_get_data(void* handle, void* object, vnr_data_specification spec, void* value, VnError** error);

// Prints an error object of the interface on standard error.
void vnr_explain(const VnError* error);

// Library helpers of the commands.
// A job or step identifier "host.job" (proc -1) or "host.job.step"; 0 when
// the text is neither.
int ConvertToProcId(const char* text, std::string& host, int& cluster, int& proc);
// The host name in its configured form: a short name that names exactly one
// configured machine's first label becomes that machine's name.
std::string adjustHostName(const std::string& name);
// The host name without its domain (cut at the first ".").
std::string trim_domain(const std::string& name);
// 0 when every byte of the word is ASCII, else 1.
int nls_verify_string(const char* program, const char* word);
// The host name completed to the configured machine's name (adjustHostName).
std::string formFullHostname(const std::string& name);
// The cluster's machine names (the configured machines), appended to
// `hosts`; the other two lists are not used.  -1 when no configuration was
// read, else 0.
int getClusterMachineNamesFromResd(std::vector<std::string>& hosts, std::vector<std::string>* second,
                                   std::vector<std::string>* third, int flags);
