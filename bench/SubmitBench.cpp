// SubmitBench: K parallel submitters hand N one-step jobs (each running
// /bin/true) to one job-queue daemon, the way the submit command does (a job
// number, then on the same connection the job with its executable and job
// command file).
// Usage: SubmitBench [-n N] [-k K] [-p] [-S] [-e [-m M]] [-R R] [-Q Q] [-r]
//        (defaults: N 1000, K 8, M 2, R 0, Q 0)
// Action: writes a private one-machine cluster (scripts/mkcluster), starts
//         fake central and resource managers (vnpeer) and Varn_schedd,
//         submits, and prints the acknowledged jobs per second and the
//         daemon's resident memory per queued job (growth over the idle
//         daemon), the daemon's CPU time per job and, with -S, the syncs
//         per job (the daemon traced by strace for its fsync, fdatasync and
//         syncfs calls; the other figures of such a run are slowed by the
//         tracing).  With -p each job is one vnrsubmit process, as users
//         submit.  Right after the last acknowledgement the daemon is
//         killed with SIGKILL and started again; every acknowledged job must
//         be in its queue (asked with a query) and the next job number must
//         be above every acknowledged job's, else the program fails; the
//         time from the restart to the first answered query is printed;
//         with -R the daemon is killed and started R times more on the same
//         queue and the median of all these times is printed too; with
//         -Q the last daemon then answers Q more queries of every job and
//         the median time of such an answer is printed.
//         With -e (end to end) the stand-in central manager Varn_negotiator
//         schedules the jobs on M fake node daemons that answer at once
//         (EndToEndNodes.h); the program waits until the central manager has
//         heard every completion and prints jobs/s from the first
//         submission to the last completion and the daemon's CPU time per
//         job; there is no kill in this mode.
//         With -r (remote) the jobs are for another cluster: a second
//         cluster, beta, with its own job-queue daemon (under the host name
//         127.0.0.9, its own UTS namespace) and stand-in managers, and keys
//         from vnrclusterauth -k for both; the submitters (as varnuser1)
//         give the jobs to alpha's daemon, which sends each to beta over
//         TLS; a job counts once its submitter has heard that beta took it.
//         It prints jobs/s and the CPU time per job of both daemons; there
//         is no kill in this mode.  Needs root (the namespace) and the user
//         varnuser1.
// Caveat: VARN_BENCH_BUILD names another build tree whose programs are run.
//         Runs as a user munged knows; exit code 0 when every acknowledged
//         job survived the kill, 1 otherwise, 2 when the cluster would not
//         start.  Ends only the processes it started.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "platform/submit/JcfJobBuilder.h"
#include "platform/submit/JcfPlan.h"
#include "platform/submit/JobCommandFile.h"
#include "lib/net/NetFile.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "bench/EndToEndNodes.h"
#include "lib/process/SslSecurity.h"
#include "tests/harness/Harness.h"

namespace {

const std::string kSource = VARN_SOURCE_DIR;
// The programs measured: this build's, or those of the build tree named by
// VARN_BENCH_BUILD (to measure another version side by side).
const std::string kBuild = std::getenv("VARN_BENCH_BUILD") ? std::getenv("VARN_BENCH_BUILD") : VARN_BUILD_DIR;

pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool waitPort(int port, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    std::string why;
    int fd = VnSocket::connectTcp("127.0.0.1", port, 1000, why);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    usleep(20000);
  }
  return false;
}

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::atol(l.c_str() + 6);
  return -1;
}

VnStream* open(int port, int command, bool more = false) {
  std::string why;
  return connstart::open("127.0.0.1", port, command, 10000, 60000, why, "", more);
}

bool readInt(VnStream& s, int& v) {
  s.decode();
  bool ok = s.route(v) && s.skiprecord();
  s.encode();
  return ok;
}

// Runs vnrsubmit on the job command file; the job id it reports, or "".
std::string submitWithCommand(const std::string& dir) {
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    const std::string prog = kBuild + "/platform/submit/vnrsubmit";
    execl(prog.c_str(), prog.c_str(), "bench.cmd", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  size_t a = text.find("job \"");
  if (a == std::string::npos) return "";
  size_t b = text.find('"', a + 5);
  return b == std::string::npos ? "" : text.substr(a + 5, b - a - 5);
}

struct Submitter {
  int port;
  std::string dir, user;
  JcfPlan plan;
  std::string jcf_text;
  std::string executable;
  bool await = false;  // a job for another cluster: its outcome follows

  // The records that tell a job's way to another cluster, up to the
  // outcome; true when the job was taken there.
  static bool outcomeTaken(VnStream& s) {
    for (;;) {
      s.decode();
      int type = -1, command = 0, rc = 0;
      string text;
      if (!s.route(type) || !s.route(command) || !s.route(rc) || !s.route(text, 64 * 1024) || !s.skiprecord())
        return false;
      if (type == 1) return rc == 0;
    }
  }

  // The job id when the daemon acknowledged the job and its files, else "".
  std::string submitOne() {
    // The job number's connection carries the job too, as vnrsubmit's does.
    std::string host;
    int number = -1;
    VnStream* s = open(port, 30, true);
    if (!s) return "";
    {
      s->decode();
      string h;
      bool ok = s->route(h, 1024) && s->route(number) && s->finishInputRecord();
      if (!ok || number < 0) {
        delete s;
        return "";
      }
      host = h.c_str();
    }
    JcfJobBuilder b;
    JcfJobBuilder::Identity id;
    id.user = user;
    id.schedd_host = host;
    id.job_number = number;
    id.submit_host = host;
    id.submit_time = static_cast<int>(time(nullptr));
    Job* job = b.build(plan, id, "bench.cmd");
    if (!job) {
      delete s;
      return "";
    }
    std::string job_id = job->job_id.c_str();
    std::string why;
    if (!connstart::sendNext(*s, 34, why, false)) {
      delete s;
      s = nullptr;
    }
    int a1 = 0, a2 = 0;
    if (s) {
      s->routeFlag(1, 2, 34);
      s->encode();
      Element* e = job;
      if (routeElement(*s, e) && s->endofrecord(1) && readInt(*s, a1) && a1 == 1) {
        s->encode();
        NetFile exe("executable", executable, *s);
        NetFile jcf("jcf", jcf_text, *s);
        int flag = 1;
        bool sent = exe.send() > 0 && s->endofrecord(1) && s->route(flag) && s->endofrecord(1) &&
                    jcf.send() > 0 && s->endofrecord(1);
        if (sent) readInt(*s, a2);
        if (a2 == 1 && await && !outcomeTaken(*s)) a2 = 0;
      }
      delete s;
    }
    job->rel_ref("JcfJobBuilder::build");
    return a2 == 1 ? job_id : "";
  }
};

std::set<std::string> queuedJobs(int port, const std::string& user, int uid) {
  std::set<std::string> ids;
  VnStream* s = open(port, 31);
  if (!s) return ids;
  QueryParms q;
  q.get_ref("SubmitBench");
  q.query_flags = QueryParms::QUERY_ALL;
  q.uid = uid;
  q.user_name = user.c_str();
  s->routeFlag(1, 2, 31);
  s->encode();
  Element* qe = &q;
  if (Element::route_encode(*s, qe) && s->endofrecord(1)) {
    s->decode();
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(*s, e) || !e) break;
      Job* j = dynamic_cast<Job*>(e);
      if (j) ids.insert(j->job_id.c_str());
      Element::discard(e);
      if (!j) break;
    }
  }
  delete s;
  return ids;
}

std::map<std::string, std::string> mkcluster(const std::string& dir, const std::vector<std::string>& sets = {}) {
  std::map<std::string, std::string> vars;
  std::string cmd = "/bin/bash '" + kSource + "/scripts/mkcluster' '" + dir + "' --release '" + kBuild + "'";
  for (const std::string& v : sets) cmd += " --set '" + v + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return vars;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string v = l.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    vars[l.substr(0, eq)] = v;
  }
  pclose(p);
  return vars;
}

// -r: alpha's daemon sends every job to beta's (see the head of this file).
int runRemote(int n, int k, const std::string& top) {
  const passwd* pw = getpwnam("varnuser1");
  if (geteuid() != 0 || !pw) {
    std::fprintf(stderr, "SubmitBench -r: needs root and the user varnuser1\n");
    return 2;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string beta_host = "127.0.0.9";
  ::chmod(top.c_str(), 0755);
  for (const char* d : {"/alpha-release", "/beta-release"}) std::filesystem::create_directories(top + d);
  auto a = mkcluster(top + "/alpha", {"RELEASEDIR=" + top + "/alpha-release"});
  auto b = mkcluster(top + "/beta", {"RELEASEDIR=" + top + "/beta-release", "BIN=" + kBuild + "/userproxy"});
  if (a["CONFIG"].empty() || b["CONFIG"].empty()) {
    std::fprintf(stderr, "SubmitBench -r: mkcluster failed\n");
    return 2;
  }
  const int a_ssl = harness::freePort(), b_ssl = harness::freePort();
  const std::string host = a["HOST"];
  auto append = [](const std::string& path, const std::string& text) {
    const std::string cfg = e2e::readFile(path);
    std::ofstream(path) << cfg + text;
  };
  append(a["CONFIG"], "\nalpha: type = cluster\n    local = true\n    ssl = true\n    ssl_port = " +
                          std::to_string(a_ssl) + "\n    outbound_hosts = " + host +
                          "\nbeta: type = cluster\n    ssl = true\n    ssl_port = " + std::to_string(b_ssl) +
                          "\n    inbound_hosts = " + beta_host + "\n");
  {
    // beta's machine is 127.0.0.9, the name its daemon runs under.
    std::string cfg = e2e::readFile(b["CONFIG"]);
    const std::string stanza = "\n" + host + ": type = machine";
    const size_t at = cfg.find(stanza);
    if (at == std::string::npos) {
      std::fprintf(stderr, "SubmitBench -r: beta's configuration names no machine %s\n", host.c_str());
      return 2;
    }
    cfg.replace(at, stanza.size(), "\n" + beta_host + ": type = machine");
    std::ofstream(b["CONFIG"]) << cfg;
  }
  append(b["CONFIG"], "\nbeta: type = cluster\n    local = true\n    ssl = true\n    ssl_port = " +
                          std::to_string(b_ssl) + "\n    inbound_hosts = " + beta_host +
                          "\nalpha: type = cluster\n    ssl = true\n    ssl_port = " + std::to_string(a_ssl) +
                          "\n    outbound_hosts = " + host + "\n");
  std::string out;
  for (auto* v : {&a, &b})
    if (harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + (*v)["VARN_CONFIG_FILE"],
                      kBuild + "/commands/vnrclusterauth", "-k"},
                     out) != 0) {
      std::fprintf(stderr, "SubmitBench -r: vnrclusterauth -k: %s\n", out.c_str());
      return 2;
    }
  const ClusterAuthPaths ak = clusterAuthPaths(top + "/alpha-release"), bk = clusterAuthPaths(top + "/beta-release");
  if (harness::run({"/bin/cp", ak.cert, bk.authorized + "/alpha.crt"}, out) != 0 ||
      harness::run({"/bin/cp", bk.cert, ak.authorized + "/beta.crt"}, out) != 0 ||
      harness::run({"/bin/chmod", "-R", "a+rX", top + "/alpha", top + "/beta"}, out) != 0) {
    std::fprintf(stderr, "SubmitBench -r: the keys cannot be shared: %s\n", out.c_str());
    return 2;
  }
  const std::string vnpeer = kBuild + "/platform/vnpeer/vnpeer";
  std::ofstream(top + "/cm.script") << "19: ?raw i:0 eor\n7: ?raw i:1 eor\n25: ?raw\n";
  std::ofstream(top + "/rm.script") << "22: ?raw i:196608 eor\n19: ?raw\n203: ?raw i:0 eor\n";
  std::vector<pid_t> peers;
  for (auto* v : {&a, &b}) {
    peers.push_back(spawn({vnpeer, "listen", "-a", "127.0.0.1", "-p", (*v)["NEGOTIATOR_PORT"], "-l", "/dev/null", "-s",
                           top + "/cm.script"},
                          (*v)["LOG"] + "/cm.out"));
    peers.push_back(spawn({vnpeer, "listen", "-a", "127.0.0.1", "-p", (*v)["RESMGR_PORT"], "-l", "/dev/null", "-s",
                           top + "/rm.script"},
                          (*v)["LOG"] + "/rm.out"));
  }
  setenv("VARN_CONFIG_FILE", a["VARN_CONFIG_FILE"].c_str(), 1);
  const pid_t alpha = spawn({kBuild + "/schedd/Varn_schedd", "-f", "-c", a["COMM"]}, top + "/alpha.out");
  setenv("VARN_CONFIG_FILE", b["VARN_CONFIG_FILE"].c_str(), 1);
  // unshare and the shell exec the daemon: the pid is the daemon's.
  const pid_t beta = spawn({"/usr/bin/unshare", "-u", "/bin/sh", "-c",
                            "hostname " + beta_host + " && exec \"$0\" -f -c \"$1\"", kBuild + "/schedd/Varn_schedd",
                            b["COMM"]},
                           top + "/beta.out");
  setenv("VARN_CONFIG_FILE", a["VARN_CONFIG_FILE"].c_str(), 1);
  auto finish = [&](int rc) {
    stop(alpha, SIGTERM);
    stop(beta, SIGTERM);
    for (pid_t p : peers) stop(p, SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
    return rc;
  };
  const int port = std::atoi(a["SCHEDD_PORT"].c_str());
  if (!waitPort(port, 20000) || !waitPort(a_ssl, 20000) || !waitPort(b_ssl, 20000) ||
      !waitPort(std::atoi(b["SCHEDD_PORT"].c_str()), 20000)) {
    std::fprintf(stderr, "SubmitBench -r: a Varn_schedd does not answer (see %s)\n", top.c_str());
    return finish(2);
  }
  usleep(300000);  // the daemons' start-up resets settle

  Submitter proto;
  proto.port = port;
  proto.dir = top;
  proto.user = "varnuser1";
  proto.await = true;
  proto.jcf_text = "#!/bin/sh\n#VNR executable = /bin/true\n#VNR cluster_list = beta\n";
  std::ofstream(top + "/bench.cmd") << proto.jcf_text;
  {
    JobCommandFile f;
    if (!f.read(top + "/bench.cmd") || !proto.plan.make(f, top, {})) {
      std::fprintf(stderr, "SubmitBench -r: cannot plan the job\n");
      return finish(2);
    }
    std::ifstream in("/bin/true", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    proto.executable = bytes.str();
  }
  const double a_before = e2e::cpuSeconds(alpha), b_before = e2e::cpuSeconds(beta);
  // The submitters run as varnuser1 (beta takes no job of root): in a
  // child of their own, which tells the count and the time.
  int result[2];
  if (pipe(result) != 0) return finish(2);
  const pid_t child = fork();
  if (child == 0) {
    ::close(result[0]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    std::atomic<int> next{0}, taken{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < k; ++t)
      threads.emplace_back([&] {
        Submitter s = proto;
        while (next.fetch_add(1) < n)
          if (!s.submitOne().empty()) ++taken;
      });
    for (std::thread& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string line = std::to_string(taken.load()) + " " + std::to_string(secs) + "\n";
    ssize_t w = ::write(result[1], line.data(), line.size());
    _exit(w == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  ::close(result[1]);
  std::string line;
  char buf[128];
  for (ssize_t got; (got = ::read(result[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(got));
  ::close(result[0]);
  waitpid(child, nullptr, 0);
  int taken = 0;
  double secs = 0;
  std::istringstream(line) >> taken >> secs;
  const double a_cpu = e2e::cpuSeconds(alpha) - a_before, b_cpu = e2e::cpuSeconds(beta) - b_before;
  std::printf("SubmitBench -r: %d jobs for cluster beta, %d submitters: %d taken by beta in %.2f s = %.1f jobs/s\n", n,
              k, taken, secs, secs > 0 ? taken / secs : 0.0);
  if (taken > 0)
    std::printf("SubmitBench -r: Varn_schedd CPU per job: alpha %.2f ms, beta %.2f ms\n", a_cpu * 1000.0 / taken,
                b_cpu * 1000.0 / taken);
  return finish(taken == n ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 1000, k = 8, machines = 2, restarts = 0, queries = 0;
  bool end_to_end = false, per_process = false, count_syncs = false, remote = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-e") == 0) end_to_end = true;
    else if (std::strcmp(argv[i], "-p") == 0) per_process = true;
    else if (std::strcmp(argv[i], "-S") == 0) count_syncs = true;
    else if (std::strcmp(argv[i], "-r") == 0) remote = true;
    else if (i + 1 < argc && std::strcmp(argv[i], "-n") == 0) n = std::atoi(argv[++i]);
    else if (i + 1 < argc && std::strcmp(argv[i], "-k") == 0) k = std::atoi(argv[++i]);
    else if (i + 1 < argc && std::strcmp(argv[i], "-m") == 0) machines = std::atoi(argv[++i]);
    else if (i + 1 < argc && std::strcmp(argv[i], "-R") == 0) restarts = std::atoi(argv[++i]);
    else if (i + 1 < argc && std::strcmp(argv[i], "-Q") == 0) queries = std::atoi(argv[++i]);
  }
  if (n < 1 || k < 1 || machines < 1 || machines > 200 || restarts < 0 || restarts > 100 ||
      queries < 0 || queries > 100) {
    std::fprintf(stderr, "usage: SubmitBench [-n N] [-k K] [-p] [-S] [-e [-m M]] [-R R] [-Q Q] [-r]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/varn-submitbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string top = tmpl;
  if (remote) return runRemote(n, k, top);
  auto vars = mkcluster(top + "/cluster");
  if (vars["VARN_CONFIG_FILE"].empty()) {
    std::fprintf(stderr, "SubmitBench: mkcluster failed\n");
    return 2;
  }
  setenv("VARN_CONFIG_FILE", vars["VARN_CONFIG_FILE"].c_str(), 1);
  const int port = std::atoi(vars["SCHEDD_PORT"].c_str());
  std::vector<std::unique_ptr<e2e::FakeNode>> nodes;
  if (end_to_end) {
    std::vector<std::string> addresses;
    for (int i = 0; i < machines; ++i) addresses.push_back("127.0.0." + std::to_string(2 + i));
    if (!e2e::useNodeMachines(vars["CONFIG"], vars["HOST"], addresses)) {
      std::fprintf(stderr, "SubmitBench: cannot place the node machines\n");
      return 2;
    }
    for (const std::string& a : addresses) {
      nodes.push_back(std::make_unique<e2e::FakeNode>(a, std::atoi(vars["STARTD_PORT"].c_str()),
                                                      std::atoi(vars["SCHEDD_STATUS_PORT"].c_str()), vars["HOST"]));
      if (!nodes.back()->start()) return 2;
    }
  }
  std::ofstream(top + "/cm.script") << "19: ?raw i:0 eor\n7: ?raw i:1 eor\n25: ?raw\n";
  std::ofstream(top + "/rm.script") << "22: ?raw i:196608 eor\n19: ?raw\n203: ?raw i:0 eor\n";
  const std::string vnpeer = kBuild + "/platform/vnpeer/vnpeer";
  const std::string cm_log = top + "/NegotiatorLog";
  pid_t cm = end_to_end
                 ? spawn({kBuild + "/platform/negotiator/Varn_negotiator", "-f", "-L", cm_log}, top + "/cm.out")
                 : spawn({vnpeer, "listen", "-a", "127.0.0.1", "-p", vars["NEGOTIATOR_PORT"], "-l", "/dev/null",
                          "-s", top + "/cm.script"},
                         top + "/cm.out");
  pid_t rm = spawn({vnpeer, "listen", "-a", "127.0.0.1", "-p", vars["RESMGR_PORT"], "-l", "/dev/null", "-s",
                    top + "/rm.script"},
                   top + "/rm.out");
  const std::vector<std::string> schedd_argv = {kBuild + "/schedd/Varn_schedd", "-f", "-c", vars["COMM"]};
  pid_t schedd = spawn(schedd_argv, top + "/schedd.out");
  auto finish = [&](int rc) {
    stop(schedd, SIGTERM);
    stop(cm, SIGTERM);
    stop(rm, SIGTERM);
    for (auto& node : nodes) node->finish();
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
    return rc;
  };
  if (!waitPort(port, 20000)) {
    std::fprintf(stderr, "SubmitBench: Varn_schedd does not answer (see %s)\n", top.c_str());
    return finish(2);
  }
  usleep(300000);  // the daemon's start-up resets settle

  // One job command file: one step running /bin/true.
  Submitter proto;
  proto.port = port;
  proto.dir = top;
  proto.user = connstart::processUser();
  proto.jcf_text = "#!/bin/sh\n#VNR executable = /bin/true\n";
  std::ofstream(top + "/bench.cmd") << proto.jcf_text;
  {
    JobCommandFile f;
    if (!f.read(top + "/bench.cmd") || !proto.plan.make(f, top, {})) {
      std::fprintf(stderr, "SubmitBench: cannot plan the job\n");
      return finish(2);
    }
    std::ifstream in("/bin/true", std::ios::binary);
    std::stringstream b;
    b << in.rdbuf();
    proto.executable = b.str();
  }

  // The syncs of the daemon, counted by strace attached to it.
  const std::string sync_file = top + "/syncs.txt";
  pid_t tracer = -1;
  if (count_syncs) {
    tracer = spawn({"/usr/bin/strace", "-f", "-c", "-e", "trace=fsync,fdatasync,syncfs,sync_file_range", "-o",
                    sync_file, "-p", std::to_string(schedd)},
                   top + "/strace.out");
    usleep(500000);  // attached to every thread
  }
  long rss_before = rssKb(schedd);
  double cpu_before = e2e::cpuSeconds(schedd);
  std::atomic<int> next{0};
  std::mutex ids_lock;
  std::vector<std::string> acked;
  acked.reserve(static_cast<size_t>(n));
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < k; ++t)
    threads.emplace_back([&] {
      Submitter s = proto;
      while (next.fetch_add(1) < n) {
        std::string id = per_process ? submitWithCommand(top) : s.submitOne();
        if (id.empty()) continue;
        std::lock_guard<std::mutex> g(ids_lock);
        acked.push_back(id);
      }
    });
  for (std::thread& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (end_to_end) {
    // Until the central manager has heard every completion.
    int done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + n / 5);
    while (std::chrono::steady_clock::now() < deadline) {
      done = e2e::countOf(e2e::readFile(cm_log), "Report 10 (JobCompletedCmd)");
      if (done >= static_cast<int>(acked.size())) break;
      usleep(20000);
    }
    double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = e2e::cpuSeconds(schedd) - cpu_before;
    int orders = 0;
    for (auto& node : nodes) orders += node->orders();
    std::printf("SubmitBench -e: %d jobs, %d submitters, %d fake nodes: %zu acknowledged (%.1f jobs/s), "
                "%d start orders, %d completed\n",
                n, k, machines, acked.size(), acked.size() / secs, orders, done);
    std::printf("SubmitBench -e: submission to completion %.2f s = %.1f jobs/s; Varn_schedd CPU %.2f ms per job\n",
                all, done / all, done > 0 ? cpu * 1000.0 / done : 0.0);
    return finish(done == static_cast<int>(acked.size()) && done == n ? 0 : 1);
  }
  // Right after the last acknowledgement: no orderly end.
  long rss_after = rssKb(schedd);
  double cpu = e2e::cpuSeconds(schedd) - cpu_before;
  stop(schedd, SIGKILL);

  std::printf("SubmitBench: %d jobs, %d submitters%s: %zu acknowledged in %.2f s = %.1f jobs/s\n", n, k,
              per_process ? " (one vnrsubmit process per job)" : "", acked.size(), secs, acked.size() / secs);
  if (!acked.empty())
    std::printf("SubmitBench: Varn_schedd CPU %.2f ms per job\n", cpu * 1000.0 / acked.size());
  if (tracer > 0) {
    waitpid(tracer, nullptr, 0);
    long syncs = 0;
    std::ifstream in(sync_file);
    for (std::string l; std::getline(in, l);) {
      std::istringstream w(l);
      std::vector<std::string> f;
      for (std::string x; w >> x;) f.push_back(x);
      // "% time seconds usecs/call calls [errors] syscall"
      if (f.size() >= 5 && (f.back() == "fsync" || f.back() == "fdatasync" || f.back() == "syncfs" ||
                            f.back() == "sync_file_range"))
        syncs += std::atol(f[3].c_str());
    }
    if (!acked.empty())
      std::printf("SubmitBench: %ld syncs = %.2f syncs per job\n", syncs,
                  static_cast<double>(syncs) / acked.size());
  }
  if (!acked.empty() && rss_before > 0 && rss_after > 0)
    std::printf("SubmitBench: daemon resident memory %ld kB idle, %ld kB with the jobs: %.2f kB per queued job\n",
                rss_before, rss_after, static_cast<double>(rss_after - rss_before) / acked.size());

  // Starts the daemon again; the time to the first query it answers, or a
  // negative number when it does not come back.
  std::set<std::string> queued;
  double query_secs = 0;  // of the answered query alone
  auto restart = [&](const std::string& out) {
    auto restarted = std::chrono::steady_clock::now();
    schedd = spawn(schedd_argv, out);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() - restarted < std::chrono::seconds(60)) {
      std::string why;
      int fd = VnSocket::connectTcp("127.0.0.1", port, 1000, why);
      if (fd < 0) {
        usleep(2000);
        continue;
      }
      ::close(fd);
      auto asked = std::chrono::steady_clock::now();
      queued = queuedJobs(port, proto.user, static_cast<int>(geteuid()));
      answered = !queued.empty() || acked.empty();
      if (!answered) usleep(2000);
      else query_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    }
    return answered ? std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count() : -1.0;
  };
  double first = restart(top + "/schedd2.out");
  if (first < 0) {
    std::fprintf(stderr, "SubmitBench: Varn_schedd does not come back after kill -9\n");
    return finish(1);
  }
  std::printf("SubmitBench: restart with %zu queued jobs to the first answered query: %.3f s (the query %.3f s)\n",
              acked.size(), first, query_secs);
  size_t missing = 0;
  for (const std::string& id : acked)
    if (!queued.count(id)) ++missing;
  // No number handed out before the kill is handed out again: the next one
  // is above every acknowledged job's.
  int highest = 0;
  for (const std::string& id : acked) {
    size_t dot = id.rfind('.');
    if (dot != std::string::npos) highest = std::max(highest, std::atoi(id.c_str() + dot + 1));
  }
  int next_number = -1;
  if (VnStream* s = open(port, 30)) {
    s->decode();
    string h;
    if (!(s->route(h, 1024) && s->route(next_number))) next_number = -1;
    delete s;
  }
  const bool reused = next_number <= highest;
  std::printf("SubmitBench: after kill -9 and restart %zu jobs are queued; %zu acknowledged jobs missing; "
              "next job number %d %s\n",
              queued.size(), missing, next_number,
              reused ? "is one handed out before (reused)" : "is above every acknowledged one");
  // With -R: further kills and restarts of the same queue, and the median.
  std::vector<double> times{first};
  for (int r = 1; r <= restarts; ++r) {
    stop(schedd, SIGKILL);
    double t = restart(top + "/schedd" + std::to_string(r + 2) + ".out");
    if (t < 0) {
      std::fprintf(stderr, "SubmitBench: Varn_schedd does not come back after kill -9\n");
      return finish(1);
    }
    times.push_back(t);
    std::printf("SubmitBench: restart %d to the first answered query: %.3f s (the query %.3f s)\n", r + 1, t,
                query_secs);
  }
  // With -Q: further queries of every job on the running daemon, and their median.
  std::vector<double> answers;
  for (int q = 0; q < queries; ++q) {
    auto asked = std::chrono::steady_clock::now();
    if (queuedJobs(port, proto.user, static_cast<int>(geteuid())).size() != queued.size()) {
      std::fprintf(stderr, "SubmitBench: a further query answered another number of jobs\n");
      return finish(1);
    }
    answers.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  }
  if (!answers.empty()) {
    std::sort(answers.begin(), answers.end());
    std::printf("SubmitBench: a query of %zu jobs, median of %zu: %.3f s\n", queued.size(), answers.size(),
                answers[answers.size() / 2]);
  }
  if (restarts > 0) {
    std::sort(times.begin(), times.end());
    std::printf("SubmitBench: restart to the first answered query, median of %zu: %.3f s\n", times.size(),
                times[times.size() / 2]);
  }
  return finish(missing == 0 && !reused && acked.size() == static_cast<size_t>(n) ? 0 : 1);
}
