// JcfVariables: $(name) in a step's file names.
#include "platform/submit/JcfVariables.h"

namespace jcfvars {

namespace {

// The value of variable `name`, or null when there is no such variable.
const std::string* lookup(const std::string& name, const Values& v) {
  if (name == "host") return &v.host;
  if (name == "jobid") return &v.jobid;
  if (name == "stepid") return &v.stepid;
  if (name == "user") return &v.user;
  if (name == "job_name") return &v.job_name;
  if (name == "step_name") return &v.step_name;
  if (name == "schedd_host") return &v.schedd_host;
  return nullptr;
}

// Calls fn(name, begin, end) for each "$(name)" in text, in order; stops and
// answers false when fn does.
template <typename Fn>
bool each(const std::string& text, Fn fn) {
  size_t at = 0;
  while ((at = text.find("$(", at)) != std::string::npos) {
    size_t close = text.find(')', at + 2);
    if (close == std::string::npos) return true;
    if (!fn(text.substr(at + 2, close - at - 2), at, close + 1)) return false;
    at = close + 1;
  }
  return true;
}

}  // namespace

const char* names() { return "host, jobid, stepid, user, job_name, step_name, schedd_host"; }

bool check(const std::string& text, std::string& bad) {
  Values none;
  return each(text, [&](const std::string& name, size_t, size_t) {
    if (lookup(name, none)) return true;
    bad = name;
    return false;
  });
}

std::string expand(const std::string& text, const Values& v) {
  std::string out;
  size_t done = 0;
  each(text, [&](const std::string& name, size_t begin, size_t end) {
    if (const std::string* value = lookup(name, v)) {
      out.append(text, done, begin - done);
      out += *value;
      done = end;
    }
    return true;
  });
  out.append(text, done, std::string::npos);
  return out;
}

}  // namespace jcfvars
