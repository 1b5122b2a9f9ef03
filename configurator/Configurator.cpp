// Configurator: options, privilege and the flows of Varn_configurator.
#include "configurator/Configurator.h"

#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/log/dprintfx.h"
#include "lib/process/VnNetProcess.h"

Configurator* Configurator::theConfigurator = nullptr;

Configurator::Configurator() { theConfigurator = this; }

Configurator::~Configurator() {
  delete theConfig;
  theConfigurator = nullptr;
}

void Configurator::usage() {
  std::printf("Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", program_name.c_str());
  std::printf("This binary should only ever be invoked from a Varnock process. \n");
  std::fflush(stdout);
  std::exit(2);
}

int Configurator::initialize(int argc, char** argv) {
  program_path = argv[0] ? argv[0] : "Varn_configurator";
  size_t slash = program_path.rfind('/');
  program_name = slash == std::string::npos ? program_path : program_path.substr(slash + 1);
  dprintf_set_program(program_name.c_str());
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "+crdpsvu:D:")) != -1) {
    switch (c) {
      case 'c': config_flags |= VnConfigToShm::OPT_C; break;
      case 'r': config_flags |= VnConfigToShm::OPT_R; break;
      case 'd': config_flags |= VnConfigToShm::OPT_D; break;
      case 's': config_flags |= VnConfigToShm::OPT_S; break;
      case 'p': config_flags |= VnConfigToShm::OPT_P; break;
      case 'u':
        config_flags |= VnConfigToShm::OPT_U;
        if (std::strcmp(optarg, "reconfig") == 0) update_option = VnConfigToShm::UPDATE_RECONFIG;
        else if (std::strcmp(optarg, "stop") == 0) update_option = VnConfigToShm::UPDATE_STOP;
        else if (std::strcmp(optarg, "recycle") == 0) update_option = VnConfigToShm::UPDATE_RECYCLE;
        break;
      case 'D':
        if (strcasecmp(optarg, "class") == 0) disp_stanza_type = VN_ClassType;
        else if (strcasecmp(optarg, "user") == 0) disp_stanza_type = VN_UserType;
        else if (strcasecmp(optarg, "group") == 0) disp_stanza_type = VN_GroupType;
        else if (strcasecmp(optarg, "mach_group") == 0) disp_stanza_type = VN_MachineGroupType;
        else if (strcasecmp(optarg, "cluster") == 0) disp_stanza_type = VN_ClusterType;
        break;
      case 'v':
        vn_print_version_line(program_name.c_str());
        std::exit(0);
      default: {
        std::string line;
        for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + " ";
        std::printf("%s\n", line.c_str());
        usage();
      }
    }
  }
  if (optind < argc) usage();
  return -1;
}

int Configurator::config() {
  // The command log: a file of its own for a real root user who asks.
  if (getuid() == 0 && std::getenv("VN_COMMAND_DEBUG")) {
    std::string path = "/tmp/" + program_name + "." + std::to_string(getpid());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
      dprintf_open_log(path.c_str(), 0, 0);
      dprintf_set_debug_flags(D_ALWAYS | D_CONFIGSERVICE);
    }
    if (fd >= 0) ::close(fd);
  }
  theConfig = new VnConfigToShm(config_flags);
  auto master = std::make_unique<MasterConfigData>();
  try {
    master->read();
  } catch (const VnError& e) {
    // Explained once the run knows it may go on (the privilege comes first).
    master_error = std::make_unique<VnError>(e);
    return -1;
  }
  theConfig->master_config_data = std::move(master);
  return -1;
}

void Configurator::set_sigs() { std::signal(SIGPIPE, SIG_IGN); }

bool Configurator::privileged() const {
  uid_t real = getuid();
  if (real == 0) return true;
  if (!theConfig || !theConfig->master_config_data) return false;
  const std::string& admin = theConfig->master_config_data->varn_userid;
  passwd pw, *res = nullptr;
  char buf[4096];
  return getpwnam_r(admin.c_str(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_uid == real;
}

int Configurator::refreshShm() {
  try {
    theConfig->read(disp_stanza_type);
    return 0;
  } catch (const VnError& e) {
    e.explain();
    return 8;
  }
}

int Configurator::updateShm() {
  try {
    // The master program is the configured one.
    std::unique_ptr<VnError> err = theConfig->VnConfig::read(theConfig->master_config_data->master_config_file);
    if (err) {
      err->explain();
      return 8;
    }
    if (theConfig->updateShm(update_option) != 0) return 1;
    return 0;
  } catch (const VnError& e) {
    e.explain();
    return 8;
  }
}

int Configurator::deleteShm() {
  int result = 0, sems = 0, shms = 0;
  try {
    theConfig->deleteShm(0, &sems, &shms);
    theConfig->deregisterThisHost();
  } catch (const VnError& e) {
    e.explain();
    result = 8;
  }
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  std::printf(
      "%1$s: %2$d Varnock configuration semaphores and %3$d Varnock shared memory segments have been removed "
      "from %4$s.\n",
      "vnctl", sems, shms, host);
  std::fflush(stdout);
  return result;
}

int Configurator::run() {
  const int privileged_bits =
      VnConfigToShm::OPT_D | VnConfigToShm::OPT_U | VnConfigToShm::OPT_S | VnConfigToShm::OPT_R;
  if (((config_flags & privileged_bits) || disp_stanza_type != VN_MaxType) && !privileged()) {
    std::fprintf(stderr, "%s: Only root or the Varnock administrator may use the options -d, -u, -s, -r and -D.\n",
                 program_name.c_str());
    return 1;
  }
  if (master_error) {
    master_error->explain();
    std::fprintf(stderr, "%s: Unable to obtain master configuration data.\n", program_name.c_str());
    return 8;
  }
  if (config_flags & VnConfigToShm::OPT_D) return deleteShm();
  if (config_flags & VnConfigToShm::OPT_U) return updateShm();
  return refreshShm();
}
