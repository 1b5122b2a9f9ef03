// NodeTreeCluster: a cluster of several machines for a test or benchmark,
// each node a network namespace of its own with its own address and host
// name: the real job-queue daemon and central manager (a vnpeer resource
// manager beside them) on machine 0, a real node daemon on each of machines
// 1..nodes, all on one configuration with each node's folders its own.
// Input:  the node count; whether the built starter runs the steps or a
//         stand-in (see below); the jobs, submitted with vnrsubmit as
//         varnuser1.
// Action: the stand-in starter reports RUNNING to its node daemon at once,
//         COMPLETED when the test lets the step complete (a file
//         complete.<step> in the starters' folder, or
//         complete.<step>.<host> for one node), and REMOVED once it was
//         told to end (SIGINT) and the test lets it go (a file
//         release.<step>.<host>); it notes its step in <pid>.step and the
//         signals it took in <pid>.signals there.  sendDown() sends a job
//         command down the tree of node daemons as the job-queue daemon
//         does.
// Caveat: needs root, network namespaces, munged and the user varnuser1 (the
//         caller checks). The destructor ends every process of the cluster:
//         the daemons, then whatever is left in the nodes' namespaces (a
//         starter waits for its step's end even when its node daemon is
//         gone).
//         With `second_schedd`, machine nodes+1 is a second job-queue daemon's
//         (folders and configuration of its own, started by startSecondSchedd).
//         With `real_resmgr`, the resource manager on machine 0 is the real
//         one instead of a vnpeer listener.
//         With `masters` set before start(), each node runs under a master
//         of its own (Varn_master detached in the node's namespace, which
//         starts its node daemon and whatever else the configuration gives
//         the machine), started from the last node to the first; the keywords must then name the programs (MASTER,
//         STARTD, ...).  `edit_config` changes the configuration text
//         after the machines' stanzas are written (regions, groups).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/NetNamespaces.h"

namespace harness {

// A state's last byte as printf's octal escape (the states are below 256).
std::string octalState(int state);
// A starter's status to its node daemon (JobStatusCmd, fast form) as
// vnpeer words.
std::string statusWords(int state);

class NodeTreeCluster {
 public:
  explicit NodeTreeCluster(int nodes = 3, bool real_starter = false, bool second_schedd = false,
                           bool real_resmgr = false);
  ~NodeTreeCluster();
  NodeTreeCluster(const NodeTreeCluster&) = delete;
  NodeTreeCluster& operator=(const NodeTreeCluster&) = delete;

  const int nodes;
  bool real_starter;  // the built starter instead of the stand-in
  const bool second_schedd;
  const bool real_resmgr;
  // 0: job-queue daemon and central manager; 1..nodes: the node daemons;
  // nodes+1: the second job-queue daemon (with second_schedd).
  NetNamespaces net;
  std::unique_ptr<Cluster> c;
  std::string starters, starter_script, work;
  Process rm, negotiator, schedd, schedd2;
  std::vector<Process> startds;
  std::vector<std::string> munge;
  std::vector<std::string> submitted;
  // Keyword lines (KEY=VALUE) that replace the cluster's own of that key,
  // set before start().
  std::vector<std::string> keywords;
  bool masters = false;
  // False: start() starts neither the nodes' daemons nor their masters
  // (the test starts them, as an administrator would).
  bool start_nodes = true;
  // The machine whose job-queue daemon submit() hands its jobs to: 0, or
  // second() for the second job-queue daemon.
  int submit_from = 0;
  // With `master0` set (and `masters`) before start(), machine 0 runs under
  // a master of its own too, started after the nodes' masters: it starts
  // what the configuration gives machine 0 (the job-queue daemon, the
  // resource manager, a manager role it holds) instead of the test.
  bool master0 = false;
  std::function<std::string(const std::string&)> edit_config;

  // For clusters of regions. The keywords of masters that start region
  // managers beside node daemons that report at their start, then seldom.
  static std::vector<std::string> regionKeywords();
  // Edits of the configuration text for `edit_config`: group1 put in
  // `region`; the machine `host` put in `region`, in machine group `group`
  // (a group other than group1 is made, in that region), with the
  // stanza lines `extra`; a region managed from `managers`.
  static void groupInRegion(std::string& cfg, const std::string& region);
  static void machineInRegion(std::string& cfg, const std::string& host, const std::string& region,
                              const std::string& group = "group1", const std::string& extra = "");
  static std::string regionStanza(const std::string& name, const std::string& managers);
  // For switch networks: the stanza of adapter `name` on network
  // `network_id` with logical id `logical_id` and `windows` windows; the
  // machine `host`'s stanza given the adapter stanzas `adapters`.
  static std::string switchAdapter(const std::string& name, int network_id, int logical_id,
                                   const std::string& windows);
  static void machineAdapters(std::string& cfg, const std::string& host, const std::string& adapters);

  std::string host(int i) const { return net[size_t(i)].host; }
  std::string nodeDir(int i) const { return c->dir + "/node" + std::to_string(i); }
  std::string nodeLog(int i) const { return nodeDir(i) + "/log/StartLog"; }
  std::string scheddLog() const { return c->v.at("LOG") + "/SchedLog"; }
  int second() const { return nodes + 1; }
  std::string secondDir() const { return c->dir + "/schedd2"; }
  std::string secondLog() const { return secondDir() + "/log/SchedLog"; }
  int port(const char* key) const { return std::atoi(c->v.at(key).c_str()); }
  // The starter logs of node `i`, one after the other.
  std::string starterLogs(int i) const;

  // The cluster's files, then its daemons (false when one did not come up).
  bool start();
  bool startNode(int i);
  // Node `i`'s master (it returns once it has detached; its node daemon
  // answers when this does).
  bool startMaster(int i);
  std::string masterLog(int i) const { return nodeDir(i) + "/log/MasterLog"; }
  // Machine 0's master (with `master0`); its log.
  bool startMaster0();
  std::string master0Log() const { return c->v.at("LOG") + "/MasterLog"; }
  // The central manager (again, as after a restart: it reads its
  // configuration only at its start).
  bool startNegotiator();
  // The job-queue daemon of machine 0 (again, as after a restart).
  bool startSchedd();
  // The second job-queue daemon.
  bool startSecondSchedd();
  // Fences machine `i`'s job-queue daemon in every configuration file (a
  // daemon sees it at its next start).
  bool fence(int i);
  // `argv` run on machine `i` with the configuration file `config`.
  std::vector<std::string> on(int i, const std::string& config, std::vector<std::string> argv) const;
  // The folder `name` in the work folder, made every user's to write
  // (the files of a test's launchers and tasks).
  std::string sharedFolder(const std::string& name) const;
  // A launcher of parallel tasks in folder `dir` that waits until
  // `dir`/done is there; its path.
  static std::string waitingLauncher(const std::string& dir);
  // vnrcancel, by its owner varnuser1 on machine 0, of the job of step
  // `sid`: its exit status, what it printed in `out`.
  int cancelAsOwner(const std::string& sid, std::string& out) const;

  // Submits a job of `job_type` on every node (or `nodes_wanted`) with
  // tasks_per_node tasks each, running `executable` with `arguments`, as
  // varnuser1; answers its step id, "" when vnrsubmit failed.  `body`
  // follows the keyword lines (further ones, "#VNR output = ...", or a
  // script).  With no `executable` the job command file (mode 0644) is the
  // step's executable, which the job-queue daemon spools.
  std::string submit(const std::string& job_type = "parallel", int nodes_wanted = 0, int tasks_per_node = 1,
                     const std::string& executable = "/bin/true", const std::string& arguments = "",
                     const std::string& body = "");

  // The stand-in starter's releases.
  void release(const std::string& sid, int i) const;
  void complete(const std::string& sid) const;
  void complete(const std::string& sid, int i) const;
  // The stand-in starters of `sid` (their pids), and how often they got
  // `sig` ("INT", "QUIT").
  std::vector<int> starterPids(const std::string& sid) const;
  int signalled(const std::string& sid, const std::string& sig) const;

  // Statuses the job-queue daemon took for `sid`: "H_STATUS_UPDATE" (158)
  // or "STATUS_UPDATE" (63) reports from `from`.
  int reports(const std::string& prefix, const std::string& sid, const std::string& from) const;
  // Whether the job-queue daemon moved `sid` to `state`.
  bool stepEnded(const std::string& sid, const std::string& state) const;
  static std::string quoted(const std::string& t);
  // Every log of the cluster, for a failure's message.
  std::string everything() const;

  // A job command down the tree, as the job-queue daemon sends one from
  // machine 0 with its credentials (to the nodes by address).  False when
  // it could not be sent.
  // `adapter_preemptable`: a preempt's word whether the step's adapter
  // windows are disabled too.  `from`: the machine it is sent from.
  bool sendDown(int command, const std::string& sid, int dispatch, std::vector<int> to = {},
                int adapter_preemptable = 0, int from = 0);
  // What a parallel launcher of `user` on machine `from` reads when it
  // sends `command` to node `to`'s daemon: vnpeer send with `steps`
  // (its text form), its output ("int 1\n...") and, after a failure, its
  // exit code ("exit N").
  std::string launch(int from, const std::string& user, int to, int command, const std::vector<std::string>& steps) const;
  // The same to a starter's socket `path` on machine `from` (the step's
  // child socket: the task manager's requests).
  std::string toStarter(int from, const std::string& user, const std::string& path, int command,
                        const std::vector<std::string>& steps) const;

 private:
  bool write();
  void endLeftovers();
};

}  // namespace harness
