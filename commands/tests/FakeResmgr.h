// FakeResmgr: a stand-in for the resource manager's two query commands, for
// the job query command's tests and benchmark.
// Input:  the jobs and job summaries to answer with, built in the test's
//         own process.
// Action: listens on a port; for each connection reads the connection
//         start and the query parameters (keeping the last ones for the
//         test to look at), then answers 31 with every job it holds and 231
//         with every summary it holds, each followed by the ending integer;
//         listening on a node daemon's port it answers the statistics
//         query 97 as a node daemon that reports statistics would: every
//         statistics object it holds, then the reply code.
// Caveat: it does not select: the tests check what was asked, and the
//         real resource manager's own tests check what it selects.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Job;
class JobSummary;
class WlmStat;
class VnSocket;

struct AskedQuery {
  int command = 0;
  int flags = 0;
  std::vector<std::string> users, hosts, jobs, steps, groups, classes;
  std::string user_name;
};

class FakeResmgr {
 public:
  explicit FakeResmgr(int port);
  ~FakeResmgr();

  // Takes a reference on each.
  void addJob(Job* job);
  void addSummary(JobSummary* summary);
  void addWlmStat(WlmStat* stat);
  // Answers nothing but closes every connection after reading the query.
  void dropAnswers(bool drop) { drop_ = drop; }
  // The reply code that ends an answer to 97 (3 at start).
  void setWlmReply(int code) { wlm_reply_ = code; }
  bool listening() const { return listener_ != nullptr; }
  int queries() const { return queries_; }
  AskedQuery last();

 private:
  void serve();
  void answer(int fd);

  VnSocket* listener_ = nullptr;
  std::vector<Job*> jobs_;
  std::vector<JobSummary*> summaries_;
  std::vector<WlmStat*> stats_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> wlm_reply_{3};
  std::atomic<int> queries_{0};
  std::mutex lock_;
  AskedQuery last_;
  std::thread thread_;
};
