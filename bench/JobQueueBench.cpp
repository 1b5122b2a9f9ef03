// JobQueueBench: stores N jobs of M steps into the job queue and reads them
// back, as the job-queue daemon does at arrival and at restart.
// Usage: JobQueueBench [N jobs] [M steps per job] [spool parent directory]
// Prints jobs/s for the stores (one commit each, as every arrival does),
// jobs/s for the recovery scan (decoding every job with its steps), and the
// spool size per job.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/store/JobQueue.h"

namespace {
double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}
uintmax_t spoolBytes(const std::string& dir) {
  uintmax_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}
int g_steps_read = 0;
int countJob(Job* job) {
  g_steps_read += job->steps.size();
  job->rel_ref("JobQueueBench");
  return 0;
}

Job* makeJob(int n, int steps) {
  Job* job = Job::_allocFcn();
  job->get_ref("JobQueueBench");
  job->schedd_host = "bench.example.org";
  job->job_number = n;
  job->spool_number = n;
  job->job_id = ("bench.example.org." + std::to_string(n)).c_str();
  job->scheduler_id = "_Varnock_scheduler_ID_";
  for (int s = 0; s < steps; ++s) {
    Step* st = Step::_allocFcn();
    st->step_id = (std::string(job->job_id.c_str()) + "." + std::to_string(s)).c_str();
    st->_number = s;
    st->state = Step::STATE_IDLE;
    st->priority = 50;
    Status* status = new Status();
    status->machine_name = ("node" + std::to_string(s % 16) + ".example.org").c_str();
    st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(status->machine_name.c_str())), status);
    job->steps.add(st);
    st->job(job);
  }
  return job;
}
}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : 10000;
  int steps = argc > 2 ? std::atoi(argv[2]) : 4;
  std::string base = argc > 3 ? argv[3] : "/tmp";
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/jqbench-XXXXXX", base.c_str());
  std::string dir = mkdtemp(tmpl);
  {
    JobQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
    q.setNextIDKey("VnObject.Job.next");
    std::vector<Job*> all;
    for (int i = 1; i <= jobs; ++i) all.push_back(makeJob(i, steps));
    auto t = std::chrono::steady_clock::now();
    int failed = 0;
    for (Job* j : all)
      if (q.store(*j) != 0) ++failed;
    double s = seconds(t);
    std::printf("store:    %d jobs of %d steps in %.2f s = %.0f jobs/s (%d failed)\n", jobs, steps,
                s, jobs / s, failed);
    for (Job* j : all) j->rel_ref("JobQueueBench");
  }
  {
    JobQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
    auto t = std::chrono::steady_clock::now();
    int n = q.scan(countJob);
    double s = seconds(t);
    std::printf("recovery: %d jobs (%d steps) read back in %.2f s = %.0f jobs/s\n", n,
                g_steps_read, s, n / s);
  }
  std::printf("spool size: %.0f bytes per job\n", static_cast<double>(spoolBytes(dir)) / jobs);
  std::filesystem::remove_all(dir);
  return 0;
}
