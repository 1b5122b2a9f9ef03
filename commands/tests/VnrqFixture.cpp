// VnrqFixture: what the job query command's tests share.
#include "commands/tests/VnrqFixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/JobSummary.h"
#include "tests/harness/Harness.h"

namespace vnrqtest {

namespace {

// 2026-12-05 09:07 UTC and hours from it.
constexpr int kDec5 = 1796461620;
constexpr int kHour = 3600;

// The caller owns the "fixture" reference on the returned job and must release it. The identifier
// joins host and number, so "nodeA.example.com" and 12 give "nodeA.example.com.12"; the scheduling
// host is the same for all of these jobs, whatever the submitting host.
Job* newJob(const std::string& host, int number, const std::string& owner, int uid, const std::string& name,
            int submitted) {
  Job* j = new Job();
  j->get_ref("fixture");
  j->job_id = (host + "." + std::to_string(number)).c_str();
  j->job_number = number;
  j->schedd_host = "nodeA.example.com";
  j->submit_host = host.c_str();
  j->job_name = name.c_str();
  j->submit_time = submitted;
  j->scheduler_id = "builtin";
  Credential* c = new Credential();
  c->user_name = owner.c_str();
  c->uid = uid;
  c->group_name = "staff";
  c->gid = 100;
  j->credential(*c);
  return j;
}

// The step is handed to the job, and the returned pointer is for further settings only. Name and
// identifier come from the number: step 0 of "nodeA.example.com.12" is named "0" and identified as
// "nodeA.example.com.12.0".
Step* newStep(Job* j, int number, Step::state_code state, const std::string& cls) {
  Step* s = new Step();
  s->_name = std::to_string(number).c_str();
  s->_number = number;
  s->step_id = (std::string(j->job_id.c_str()) + "." + std::to_string(number)).c_str();
  s->state = state;
  StepVars* v = new StepVars();
  v->job_class = cls.c_str();
  v->account = "a100";
  v->group = "physics";
  v->iwd = "/home/work";
  v->input = "/dev/null";
  v->output = "job.out";
  v->error = "job.err";
  v->shell = "/bin/bash";
  v->notification = StepVars::NOTIFY_COMPLETE;
  s->setStepVars(v);
  j->addStep(s);
  return s;
}

// Each call adds one machine with a Status of its own, so a step on two machines needs two calls.
void onMachine(Step* s, const std::string& host, Status::state_code state) {
  VnMachine* m = dynamic_cast<VnMachine*>(Machine::add_machine(host.c_str()));
  Status* st = new Status();
  st->state = state;
  s->addMachineStatus(*m, st);
}

Node* serialNode(const std::string& exe, const std::string& args) {
  Node* n = new Node();
  Task* t = new Task();
  t->name = "t0";
  t->_task_type = Task::MASTER;
  t->task_vars = new TaskVars();
  // task_vars is assigned directly to the field, so the reference on it is taken by hand.
  t->task_vars->get_ref("fixture");
  t->task_vars->executable = exe.c_str();
  t->task_vars->exec_args = args.c_str();
  n->tasks.add(t);
  return n;
}

}  // namespace

std::vector<Job*> fixtureJobs() {
  std::vector<Job*> jobs;
  Job* a = newJob("nodeA.example.com", 12, "alice", 1001, "sim", kDec5);
  Step* a0 = newStep(a, 0, Step::STATE_RUNNING, "small");
  a0->dispatch_time = kDec5 + 300;
  a0->start_time = kDec5 + 310;
  onMachine(a0, "node1.example.com", Status::STATE_RUNNING);
  a0->nodes.add(serialNode("/home/work/sim", "-n 4"));
  Step* a1 = newStep(a, 1, Step::STATE_IDLE, "small");
  // The state stays STATE_IDLE; the flag alone makes this the held step.
  a1->flags |= Step::FLAG_USER_HOLD;
  jobs.push_back(a);

  Job* b = newJob("nodeA.example.com", 13, "bob", 1002, "render", kDec5 + kHour);
  Step* b0 = newStep(b, 0, Step::STATE_RUNNING, "large");
  b0->dispatch_time = kDec5 + kHour + 60;
  onMachine(b0, "node2.example.com", Status::STATE_RUNNING);
  jobs.push_back(b);

  // Submitted 25 hours before the base time, so the third job in the list is the oldest one: list
  // order and submission order differ on purpose of no other field. Its steps end one and two
  // hours after submission.
  Job* c = newJob("nodeB.example.com", 7, "alice", 1001, "sweep", kDec5 - 25 * kHour);
  newStep(c, 0, Step::STATE_IDLE, "small");
  Step* c1 = newStep(c, 1, Step::STATE_COMPLETED, "small");
  c1->completion_date = kDec5 - 24 * kHour;
  c1->completion_code = 0;
  Step* c2 = newStep(c, 2, Step::STATE_REMOVED, "small");
  c2->completion_date = kDec5 - 23 * kHour;
  c2->completion_code = 1234;
  jobs.push_back(c);

  // The host and class names are far longer than the usual ones, which puts the fitting of long
  // values into columns to work.
  Job* d = newJob("averyveryverylongsubmithostname.example.com", 5, "carol", 1003, "mpi", kDec5 + 2 * kHour);
  Step* d0 = newStep(d, 0, Step::STATE_PENDING, "parallel_long_class_name");
  d0->parallel_type = Step::PARALLEL;
  onMachine(d0, "node3.example.com", Status::STATE_PENDING);
  onMachine(d0, "node4.example.com", Status::STATE_PENDING);
  Node* n = new Node();
  n->name = "workers";
  n->min_instances = 2;
  n->max_instances = 2;
  n->requirements = "(Arch == \"x86_64\")";
  Task* master = new Task();
  master->_task_type = Task::MASTER;
  master->task_vars = new TaskVars();
  master->task_vars->get_ref("fixture");
  master->task_vars->executable = "/usr/bin/mpirun";
  master->task_vars->exec_args = "./solver";
  n->tasks.add(master);
  Task* workers = new Task();
  workers->_task_type = Task::PARALLEL;
  for (int i = 0; i < 2; ++i) {
    TaskInstance* ti = new TaskInstance();
    ti->task_id = i;
    // The same two machines that onMachine() recorded for the step, so the task instances and the
    // machine list agree.
    ti->machine_name = i == 0 ? "node3.example.com" : "node4.example.com";
    workers->task_instances.add(ti);
  }
  n->tasks.add(workers);
  d0->nodes.add(n);
  jobs.push_back(d);
  return jobs;
}

// Everything follows from the index, so repeated runs give identical jobs. Index 5, for example,
// is job 6 of bob with uid 1002, idle, in class "small", submitted 185 seconds after the base
// time. The remainder by 86400 keeps the submissions within one day, and the one by 16 keeps to
// machines that addFixtureMachines() declares: index 18 runs on node2.
std::vector<Job*> manyJobs(int n) {
  static const char* kOwners[] = {"alice", "bob", "carol", "dave"};
  std::vector<Job*> jobs;
  jobs.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Job* j = newJob("nodeA.example.com", i + 1, kOwners[i % 4], 1001 + i % 4, "job" + std::to_string(i),
                    kDec5 + (i * 37) % 86400);
    Step* s = newStep(j, 0, i % 3 == 0 ? Step::STATE_RUNNING : Step::STATE_IDLE, i % 2 ? "small" : "large");
    if (i % 3 == 0) onMachine(s, "node" + std::to_string(i % 16) + ".example.com", Status::STATE_RUNNING);
    jobs.push_back(j);
  }
  return jobs;
}

// The counts must agree with fixtureJobs(): alice has one running step, one idle and one held, and
// her completed and removed steps are not counted. A change to those jobs has to be repeated here.
std::vector<JobSummary*> fixtureSummaries() {
  std::vector<JobSummary*> out;
  auto add = [&out](const char* name, int running, int pending, int waiting, int held) {
    JobSummary* s = new JobSummary(string(name));
    s->get_ref("fixture");
    s->running_count = running;
    s->pending_count = pending;
    s->waiting_count = waiting;
    s->held_count = held;
    out.push_back(s);
  };
  add("alice", 1, 0, 1, 1);
  add("bob", 1, 0, 0, 0);
  add("carol", 0, 1, 0, 0);
  return out;
}

void addFixtureMachines(const std::string& config_path) {
  std::ofstream f(config_path, std::ios::app);
  // Starts a new line first, in case the file's last line has no line end and would swallow the
  // first machine.
  f << "\n";
  for (int i = 0; i < 16; ++i) f << "node" << i << ".example.com: type = machine\n";
}

// Output goes to files instead of pipes: the parent just polls for the end of the child, and a
// full pipe would block a child with a long listing until the timeout.
Run vnrq(const std::vector<std::string>& args, int timeout_ms) {
  Run r;
  char out_path[] = "/tmp/vnrq-out-XXXXXX";
  char err_path[] = "/tmp/vnrq-err-XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  std::vector<std::string> argv = {std::string(VARN_BUILD_DIR) + "/commands/vnrq"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, which must not be changed or resized from here
  // until the fork; the same holds for env_strings below.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The environment is made before the fork: the child of a threaded test
  // only duplicates and executes.
  std::vector<std::string> env_strings;
  // An inherited TZ is left out, so that the entry added below is the only one and the printed
  // times don't depend on the machine's zone.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TZ=", 0) != 0) env_strings.emplace_back(*e);
  env_strings.emplace_back("TZ=UTC");
  std::vector<char*> envp;
  for (std::string& kv : env_strings) envp.push_back(kv.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(cargv[0], cargv.data(), envp.data());
    // Reached only if execve() fails. _exit() skips the exit handlers and stdio buffers copied
    // from the test process; the caller sees rc 127.
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      // After the kill this wait blocks until the child is reaped, so no zombie stays behind;
      // status is then overwritten with -1 to mark the timeout.
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An exit code is passed on as it is; a timeout and a death by signal both give -1.
  r.rc = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = harness::readFile(out_path);
  r.err = harness::readFile(err_path);
  unlink(out_path);
  unlink(err_path);
  return r;
}

std::string golden(const std::string& name, const std::string& actual) {
  std::string path = std::string(VARN_SOURCE_DIR) + "/commands/tests/golden/" + name;
  // The stream is closed at the end of this block, so the read below sees the complete new text
  // and a comparison with actual succeeds in an updating run.
  if (std::getenv("VARN_UPDATE_GOLDEN")) {
    std::ofstream f(path, std::ios::binary);
    f << actual;
  }
  return harness::readFile(path);
}

}  // namespace vnrqtest
