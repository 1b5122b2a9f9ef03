// JcfClasses: the classes of a job's steps against the cluster's classes.
// Input:  the job command file (for the lines), its plan, the submitting
//         user, the configured classes and users.
// Action: a step that names a class must name one of the configuration's
//         class stanzas ("default" only gives the others' defaults); a
//         step that names none gets its user's default_class (the user
//         stanza of that name, else the default one), none when that is
//         No_Class.
// Caveat: the configuration has already refused a default_class that names
//         no class stanza.
#pragma once

#include <string>
#include <vector>

#include "lib/log/VnError.h"

class JcfPlan;
class JobCommandFile;
class VnClass;
class VnUser;

namespace jcfclasses {

// False with the error (file, line, keyword "class") for an unknown class;
// the plan's empty classes filled with the default class.
bool apply(const JobCommandFile& file, JcfPlan& plan, const std::string& user, const std::vector<VnClass*>& classes,
           const std::vector<VnUser*>& users, VnError& error);

}  // namespace jcfclasses
