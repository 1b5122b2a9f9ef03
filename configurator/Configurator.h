// Configurator: the set-user-id root program Varn_configurator.
// Input:  its command line ("crdpsvu:D:"); the master configuration file.
// Action: one flow per run: the refresh of the configuration segment (the
//         default; -p reads and checks the configuration even when the
//         segment is current; -D prints the stanzas of one kind instead of
//         writing), -d removes every configuration segment of the machine,
//         -u signals the machine's master (reconfig, recycle, stop).
// Caveat: the flows that change or show more than the refresh does (-d, -u,
//         -s, -r, -D) are for root and the administrator only: when the real
//         user is anybody else they end with exit code 1. VARN_SHM_KEY,
//         VARN_CONFIG and VN_COMMAND_DEBUG count only for a real user root.
#pragma once

#include <memory>
#include <string>

#include "configurator/VnConfigToShm.h"

class Configurator {
 public:
  static Configurator* theConfigurator;

  Configurator();
  ~Configurator();

  // Parses the options; answers an exit code when the run ends here, else -1.
  int initialize(int argc, char** argv);
  // Reads the master configuration data; answers an exit code or -1.
  int config();
  void set_sigs();
  [[noreturn]] void usage();
  const char* myName() const { return program_name.c_str(); }

  // The flow the options chose; answers the exit code.
  int run();
  int refreshShm();
  int updateShm();
  int deleteShm();

  int config_flags = VnConfigToShm::OPT_C;
  int disp_stanza_type = VN_MaxType;
  int update_option = -1;

 private:
  // Whether the real user may use the privileged flows.
  bool privileged() const;

  std::string program_path, program_name;
  VnConfigToShm* theConfig = nullptr;
  std::unique_ptr<VnError> master_error;
};
