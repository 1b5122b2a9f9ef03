// VnParse: the parser entry points for the user proxy.
#include "platform/submit/VnParse.h"

#include <unistd.h>

#include <ctime>
#include <map>

#include "lib/config/VnConfig.h"
#include "lib/model/Job.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "platform/submit/JcfClasses.h"
#include "platform/submit/JcfJobBuilder.h"
#include "platform/submit/JcfPlan.h"
#include "platform/submit/JobCommandFile.h"

// Rebuilds a job from its command file in one pass: parse, plan against this process's
// environment, put back the submitted script path, apply the classes, build. Each stage needs the
// one before it, and the first that fails puts its message in the error text and returns that
// stage's code. A second entry point then checks the finished job.
extern char** environ;

int vnparseM(const std::string& jcf_path, int job_number, const std::string& schedd_host,
             const std::string& submit_cwd, const std::string& executable, int /*flags*/, int /*remote*/, Job*& job,
             std::string& error) {
  // Cleared first, so a return before the build leaves the caller with null and not an old
  // pointer.
  job = nullptr;
  JobCommandFile jcf;
  // The comma operator stores the message and then returns the code to its right.
  if (!jcf.read(jcf_path)) return error = jcf.error().message(), 1;
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string v = *e;
    size_t eq = v.find('=');
    // Split at the first '=', so A=b=c gives A the value b=c; an entry without '=' is skipped.
    if (eq != std::string::npos) env[v.substr(0, eq)] = v.substr(eq + 1);
  }
  JcfPlan plan;
  if (!plan.make(jcf, submit_cwd, env)) return error = plan.error().message(), 2;
  // The job command file ran as its own script under its submitted path.
  if (!executable.empty())
    for (JcfExecutable& x : plan.executables)
      if (x.is_script) x.path = executable;
  // A step holds its own copy of the path besides the one in plan.executables, so both are
  // changed. The index is checked for range before use.
  for (JcfStepPlan& p : plan.steps)
    if (!executable.empty() && p.executable_index >= 0 &&
        static_cast<size_t>(p.executable_index) < plan.executables.size() &&
        plan.executables[static_cast<size_t>(p.executable_index)].is_script)
      p.executable = executable;
  std::string user = connstart::processUser();
  VnConfig config;
  if (std::unique_ptr<VnError> e = config.read()) return error = e->message(), 2;
  VnError class_error;
  if (!jcfclasses::apply(jcf, plan, user, config.classes, config.users, class_error))
    return error = class_error.message(), 2;
  JcfJobBuilder builder;
  JcfJobBuilder::Identity id;
  id.user = user;
  id.schedd_host = schedd_host;
  id.job_number = job_number;
  id.submit_host = VnSocket::localHostName();
  id.submit_time = static_cast<int>(std::time(nullptr));
  job = builder.build(plan, id, jcf.name());
  if (!job) return error = builder.error().message(), 3;
  return 0;
}

int vnparseV(Job* job, std::string& error) {
  if (!job) return error = "no job was built", 1;
  // verify_content answers 0 for a bad job, the reverse of this function's own codes.
  if (job->verify_content() == 0) return error = "the job's content does not hold together", 1;
  return 0;
}
