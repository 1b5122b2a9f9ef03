// vnrconfig: administers the configuration database of a cluster that is
// configured from a database.
// Input:  -i [-q] [-f files] [-t topology] (initialise), [-h hosts] -d or -c
//         (display or change machines' keywords), -s with -c, -d, -a, -r or
//         -a -f (change, show, add, remove stanzas, add a stanza file), -?,
//         -H, -v.  The database
//         location file (VARN_CFGLOC, default /etc/varn/cfgloc: lines
//         "DSN = ...", "User = ...", "Password = ...") names the database.
// Action: -i points the master configuration file at the database, asks,
//         and loads the configuration files; any failure puts the master
//         file back as it was.  -c and -d work on the database the master
//         file's VarnDB names.  After a change (-c, -s -c, -a, -r, -a -f)
//         every configured machine's master is asked to read its
//         configuration again (71, RECONFIG), unless -N.
// Caveat: the password is read from the location file and handed to the
//         database only; it is never printed or logged.  A substanza
//         (stanza=value:substanza) is an adapter of a machine
//         (machine=node1:eth0).
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands/vnrconfig/VnrConfigArgs.h"
#include "commands/vnrconfig/VnrInit.h"
#include "lib/config/ConfigService.h"
#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/config/VnrConfig.h"
#include "lib/store/VnDatabase.h"

namespace {

const char* const kName = "vnrconfig";

struct Location {
  std::string dsn, user, password;
};

Location readLocation() {
  Location loc;
  const char* env = std::getenv("VARN_CFGLOC");
  std::ifstream in(env && *env ? env : "/etc/varn/cfgloc");
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      size_t b = s.find_first_not_of(" \t\r");
      size_t e = s.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "DSN") loc.dsn = value;
    else if (key == "User") loc.user = value;
    else if (key == "Password") loc.password = value;
  }
  return loc;
}

// SIGTERM, SIGINT, SIGQUIT end the command with 1.  During the
// initialisation the signal is noted instead: it ends the question being
// asked (as "n") and the initialisation rolls back before it loads.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_defer = 0;

void sigHandler(int sig) {
  if (!g_defer) _exit(1);
  g_signal = sig;
}

void setSignals() {
  struct sigaction sa {};
  sa.sa_handler = sigHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a read at a question ends
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

int failed(int rc, const std::string& error);

int notInitialised(vnrconfig::MasterFile& master) {
  master.rollback();
  std::printf("%s: The database was not initialized.\n", kName);
  return -1;
}

int initialise(const vnrconfig::Parsed& p) {
  if (geteuid() != 0 || getegid() != 0) {
    std::printf("%s: 6317-615 The %s command must be run as root.\n", kName, "-i");
    return -1;
  }
  Location loc = readLocation();
  const char* found = get_varn_cfg();
  vnrconfig::MasterFile master(found ? found : MasterConfigData::masterConfigPath());
  master.load();
  std::optional<std::string> varn_config;
  if (master.exists()) varn_config = master.value("VarnConfig");
  if (loc.dsn.empty()) {
    auto db = master.exists() ? master.value("VarnDB") : std::nullopt;
    if (!db || db->empty() || strcasecmp(db->c_str(), "none") == 0) {
      std::printf("%s: 6352-011 No Data Source Name (DSN) was provided to identify the database which will contain Varnock database tables.\n", kName);
      return 1;
    }
    loc.dsn = *db;
  } else if (!master.exists()) {
    if (!master.create(loc.dsn)) {
      std::printf("%s: 6381-409 unable to create file %s.\n", kName, master.path().c_str());
      return 1;
    }
  } else {
    auto db = master.value("VarnDB");
    if ((!db || strcasecmp(db->c_str(), loc.dsn.c_str()) != 0) && !master.pointAt(loc.dsn))
      return notInitialised(master);
  }
  if (varn_config && !master.commentVarnConfig()) return notInitialised(master);

  std::string error;
  auto db = vndb::VnDatabase::open(loc.dsn, loc.user, loc.password, true, 1, &error);
  if (!db) {
    std::printf("%s: 6352-001 Cannot connect to the database defined by the DSN stanza %s.\n", kName,
                loc.dsn.c_str());
    return notInitialised(master);
  }
  std::vector<vndb::KeywordRow> rows;
  if (db->keywords(rows) != 0) {
    std::printf("%s: 6352-002 Cannot get a connection from the database connection pool.\n", kName);
    return notInitialised(master);
  }
  if (!rows.empty()) {
    std::string head = "The database specified, " + loc.dsn +
                       ", already contains Varnock configuration data.\n";
    if (p.quiet) {
      std::printf("%sAll configuration data in the Varnock tables is replaced.\n", head.c_str());
    } else if (!vnrconfig::askYesNo(std::cin, std::cout,
                                    head + "Do you want to replace the Varnock configuration data? (y/n): ")) {
      master.rollback();
      std::printf("\n%s: The database was not initialized.\n", kName);
      return 0;
    }
  } else {
    std::printf("Varnock tables are being created in the %s database.\n", loc.dsn.c_str());
  }

  std::vector<std::string> files = p.words;
  std::string list;
  for (const auto& f : files) list += f + "\n";
  if (files.empty()) {
    if (varn_config) {
      files.push_back(*varn_config);
    } else if (struct passwd* pw = getpwnam("varn")) {
      std::string home = std::string(pw->pw_dir) + "/Varn_config";
      if (access(home.c_str(), R_OK) == 0) files.push_back(home);
    }
    for (const auto& f : files) list += f + "\n";
  }
  std::string tmpcfg, tmpadm;
  if (!p.topology.empty()) {
    char cfg[] = "/tmp/Varn_config.XXXXXX", adm[] = "/tmp/Varn_admin.XXXXXX";
    int a = mkstemp(cfg), b = mkstemp(adm);
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (a < 0 || b < 0) return notInitialised(master);
    tmpcfg = cfg;
    tmpadm = adm;
    std::string why;
    if (vnrconfig::genTmpConfigs(p.topology, tmpcfg, tmpadm, &why) > 0) {
      files.push_back(tmpcfg);
      list += p.topology + "\n";
    }
  }
  auto cleanup = [&] {
    if (!tmpcfg.empty()) unlink(tmpcfg.c_str());
    if (!tmpadm.empty()) unlink(tmpadm.c_str());
  };
  if (files.empty()) {
    cleanup();
    master.rollback();
    std::printf("%s: 6352-012 No configuration files are found for initializing the database.\n", kName);
    return 0;
  }
  if (!list.empty() && list.back() == '\n') list.pop_back();
  std::string ask = "Initializing configuration data in the Varnock tables from the following file or files:\n" + list;
  if (p.quiet) {
    std::printf("%s\n", ask.c_str());
  } else if (!vnrconfig::askYesNo(std::cin, std::cout, ask + "\nContinue? (y/n): ")) {
    cleanup();
    master.rollback();
    std::printf("\n%s: The database was not initialized.\n", kName);
    return 0;
  }
  // A signal at a question read as "n"; one that came before the load
  // leaves everything as it was.
  if (g_signal) {
    cleanup();
    master.rollback();
    std::printf("\n%s: The database was not initialized.\n", kName);
    return 1;
  }
  int rc = vnrcfg::loadFiles(*db, files, &error);
  cleanup();
  if (rc != 0) {
    failed(rc, error);
    master.rollback();
    std::printf("%s: The database was not initialized.\n", kName);
    return rc;
  }
  chmod(master.path().c_str(), master.mode());
  std::printf("%s: The database initialization has completed.\n", kName);
  return 0;
}

// The data source of the master configuration file's VarnDB; 0, or -1
// after the message.
int databaseName(std::string& dsn) {
  const char* master = get_varn_cfg();
  if (!master) {
    std::printf("%s: 6317-355 Error processing configuration file. %s\n", kName, "Varn.cfg");
    return -1;
  }
  dsn = get_config_value(master, "VarnDB");
  if (dsn.empty() || strcasecmp(dsn.c_str(), "none") == 0) {
    std::printf("%s: 6352-017 A value for the keyword VarnDB is not specified in the master configuration file.\n", kName);
    return -1;
  }
  return 0;
}

// Opens the database the master file's VarnDB names (null in `db` when it
// cannot be opened); answers 0, or -1 after the message.
int openDatabase(std::unique_ptr<vndb::VnDatabase>& db, std::string& error) {
  std::string dsn;
  if (int rc = databaseName(dsn)) return rc;
  Location loc = readLocation();
  db = vndb::VnDatabase::open(dsn, loc.user, loc.password, false, 1, &error);
  return 0;
}

// The messages of an operation that failed with `rc`; answers `rc`.
int failed(int rc, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
  if (rc == -3)
    std::printf("%s: 6352-013 Configuration errors were found when checking the configuration data.\n", kName);
  else
    std::printf("%s: A database operation was not successful.\n", kName);
  return rc;
}

// Asks the master of every machine of the configuration now in the
// database to read its configuration again.  A master that cannot be
// reached or refuses is reported and skipped; the update itself stands, so
// the exit code stays the update's.
void reconfigureCluster() {
  const char* path = get_varn_cfg();
  VnConfig cfg;
  std::unique_ptr<VnError> err = path ? cfg.read(path) : nullptr;
  if (!path || err || !cfg.cluster) {
    std::printf("%s: The configuration could not be read; no master is asked to reconfigure.\n", kName);
    return;
  }
  int port = cfg.cluster->get_master_stream_port();
  for (VnMachine* m : cfg.machines) {
    if (!m) continue;
    std::string host = m->name.c_str(), why;
    int ack = config_service::requestReconfig(host, port, why);
    if (ack == -3)
      std::printf("%s: Unable to reach the master on host %s (%s); it is not reconfigured.\n", kName, host.c_str(),
                  why.c_str());
    else if (ack != 0)
      std::printf("%s: The master on host %s refused to reconfigure (%d).\n", kName, host.c_str(), ack);
  }
}

int keywordOperation(const vnrconfig::Parsed& p) {
  std::unique_ptr<vndb::VnDatabase> db;
  std::string error;
  if (int rc = openDatabase(db, error)) return rc;
  int rc = -2;
  std::vector<std::string> results;
  if (db) {
    rc = p.op == vnrconfig::R_CONFIG_C ? vnrcfg::changeKeywords(*db, p.words, p.hosts, &error)
                                       : vnrcfg::displayKeywords(*db, p.words, p.hosts, results, &error);
  }
  if (rc != 0) return failed(rc, error);
  db.reset();
  if (p.op == vnrconfig::R_CONFIG_C && !p.no_reconfig) reconfigureCluster();
  for (const std::string& r : results)
    for (const std::string& line : vnrconfig::displayLines(r)) std::fputs(line.c_str(), stdout);
  return 0;
}

int stanzaOperation(const vnrconfig::Parsed& p) {
  std::unique_ptr<vndb::VnDatabase> db;
  std::string error;
  if (int rc = openDatabase(db, error)) return rc;
  int rc = -2;
  std::vector<std::string> results;
  const std::string first = p.words.empty() ? std::string() : p.words[0];
  if (db) {
    switch (p.op) {
      case vnrconfig::R_CONFIG_STANZA_C: rc = vnrcfg::changeStanza(*db, p.words, &error); break;
      case vnrconfig::R_CONFIG_STANZA_D: rc = vnrcfg::displayStanzas(*db, first, results, &error); break;
      case vnrconfig::R_CONFIG_STANZA_A: rc = vnrcfg::addStanza(*db, first, &error); break;
      case vnrconfig::R_CONFIG_STANZA_R: rc = vnrcfg::removeStanza(*db, first, &error); break;
      case vnrconfig::R_CONFIG_STANZA_F: rc = vnrcfg::addStanzaFile(*db, first, &error); break;
      default: return -1;
    }
  }
  if (rc != 0) return failed(rc, error);
  db.reset();
  if (p.op == vnrconfig::R_CONFIG_STANZA_D)
    for (const std::string& r : results) std::printf("%s\n", r.c_str());
  else
    std::printf("%s: The database operation has completed.\n", kName);
  std::fflush(stdout);
  if (p.op != vnrconfig::R_CONFIG_STANZA_D && !p.no_reconfig) reconfigureCluster();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vnrconfig::Parsed p = vnrconfig::parseArguments(kName, args);
  for (const std::string& text : p.output) std::fputs(text.c_str(), stdout);
  if (p.usage) std::fputs(vnrconfig::usageText(kName).c_str(), stdout);
  if (p.extended_help) std::fputs(vnrconfig::usageText(kName).c_str(), stdout);
  if (p.version) std::printf("%-16s %s  %s  %s  %s  %d\n", kName, "1.0", "0", __DATE__, "Linux", 231);
  if (p.exit_code) return *p.exit_code;
  g_defer = p.op == vnrconfig::R_CONFIG_I;
  setSignals();
  int rc;
  if (p.op == vnrconfig::R_CONFIG_I) rc = initialise(p);
  else if (p.op == vnrconfig::R_CONFIG_C || p.op == vnrconfig::R_CONFIG_D) rc = keywordOperation(p);
  else rc = stanzaOperation(p);
  std::fflush(stdout);
  if (g_signal) return 1;
  return rc;
}
