// StartdAdminMail: the node daemon's mail to the administrators when the
// administrator's prolog or epilog cannot be run after a reconfiguration.
// Input:  the file type ("job_prolog", "job_epilog") and its path; the
//         administrators of the cluster configuration (VARN_ADMIN).
// Action: one mail through LocalMailer with the subject
//         "Varnock Reconfig Problem" that names the file and the host and
//         tells how to resume the node once the file is mended.
// Caveat: without administrators the mailer sends nothing (it logs why).
#include <string>

#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/process/LocalMailer.h"
#include "startd/core/Startd.h"

namespace startd {

std::string Startd::administrators() const {
  std::string to;
  VnConfig* cfg = theConfig;
  if (!cfg || !cfg->cluster) return to;
  const Vector<string>& admins = cfg->cluster->admin_list;
  for (int i = 0; i < admins.count; ++i) {
    if (!to.empty()) to += " ";
    to += admins.rep[i].c_str();
  }
  return to;
}

void Startd::PrologErrorMail(char* type, char* name) {
  dprintfx(D_DAEMON, "Reporting %s access error to administrators.\n", type);
  const char* host = hostname.c_str();
  const char* daemon = program_name.c_str();
  LocalMailer m;
  m.initialize(administrators().c_str(), "", "Varnock Reconfig Problem\n");
  m.append_line("Error accessing %s file: \"%s\" on \"%s\"\n", type, name, host);
  m.append_line("The %s daemon on \"%s\" is being drained.\n\n", daemon, host);
  m.append_line("Please verify that the prolog/epilog file indicated exists on this machine,\n");
  m.append_line("that the file is in the correct directory, and that the directory and the \n");
  m.append_line("file have the correct access permissions.  If the file is not going to be \n");
  m.append_line(
      "available on the machine, remove the specification in the the Varn_config file.\n\n\n");
  m.append_line("Once the prolog/epilog problem has been corrected, use the following  \n");
  m.append_line("procedure to resume the startd: \n\n");
  m.append_line("\texec:  vnrctl -h <host> reconfig.\n");
  m.append_line("\tverify in all of the logs that there are no more errors - if any errors \n");
  m.append_line(
      "\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n");
  m.append_line("\tWhen reconfig has been executed with out any errors,\n\n");
  m.append_line("\texec:  vnrctl -h <host> resume.\n");
  m.send();
}

}  // namespace startd
