// JcfClasses: see JcfClasses.h.
#include "platform/submit/JcfClasses.h"

#include "lib/model/VnClass.h"
#include "lib/model/VnUser.h"
#include "platform/submit/JcfPlan.h"
#include "platform/submit/JobCommandFile.h"

namespace jcfclasses {

// Goes through the steps in plan order and stops at the first unknown class, so after a false
// return the steps before it may already have been given the fallback. A filled-in fallback is not
// compared with the known names here; only a class that the step names itself is.
bool apply(const JobCommandFile& file, JcfPlan& plan, const std::string& user, const std::vector<VnClass*>& classes,
           const std::vector<VnUser*>& users, VnError& error) {
  std::vector<std::string> known;
  for (const VnClass* c : classes)
    if (c && !c->_name.empty() && std::string(c->_name.c_str()) != "default") known.push_back(c->_name.c_str());
  auto configured = [&](const std::string& name) {
    for (const std::string& k : known)
      if (k == name) return true;
    return false;
  };
  std::string fallback;
  const VnUser* dflt = nullptr;
  const VnUser* own = nullptr;
  for (const VnUser* u : users) {
    if (!u) continue;
    if (std::string(u->_name.c_str()) == "default") dflt = u;
    else if (std::string(u->_name.c_str()) == user) own = u;
  }
  // The user's own stanza wins as a whole: if it exists but its default_class is empty or
  // No_Class, the default stanza is not asked, and steps that name no class keep an empty one.
  if (const VnUser* u = own ? own : dflt) {
    std::string d = u->default_class.c_str();
    if (!d.empty() && d != "No_Class") fallback = d;
  }
  for (JcfStepPlan& p : plan.steps) {
    if (p.job_class.empty()) {
      p.job_class = fallback;
      continue;
    }
    if (configured(p.job_class)) continue;
    const JcfValue* at = nullptr;
    for (const JcfStep& s : file.steps())
      if (s.number == p.number)
        for (const JcfValue& v : s.values)
          if (v.keyword && std::string(v.keyword->name) == "class") at = &v;
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    error = VnError(file.name(), at ? at->line : 0, at ? at->written : "class",
                    "class \"" + p.job_class + "\" is not configured (" +
                        (list.empty() ? std::string("the configuration has no classes") : "configured: " + list) + ")");
    return false;
  }
  return true;
}

}  // namespace jcfclasses
