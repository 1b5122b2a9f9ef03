// VnConfig: the configuration of a program: the master configuration data,
// the cluster object and the stanzas of the cluster configuration file.
// Input:  the master configuration file (VARN_CONFIG_FILE or /etc/Varn.cfg)
//         and the cluster configuration file it names.
// Action: read() parses both and builds the objects: the cluster object
//         (VnConfig::this_cluster once read), the machines (in the machine
//         table, made through Machine::_allocFcn and updated in place on a
//         re-read), classes, users, groups, adapters, regions, machine groups
//         and clusters. Each stanza type's "default" stanza gives the values
//         its other stanzas leave out. A read that fails changes nothing
//         that was read before and answers the error.
// Caveat: read() is called with the configuration lock held for writing
//         when a daemon re-reads; the objects of an older read stay valid
//         while references to them are held.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "lib/model/VnAdapter.h"
#include "lib/model/VnClass.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRegion.h"
#include "lib/model/VnUser.h"
#include "lib/config/MasterConfigData.h"
#include "lib/config/VnShmConfig.h"
#include "lib/log/VnError.h"

class ConfigFile;
struct ConfigObjects;

// The statistics of a configuration read from a database: the master
// configuration file as it was, and the database's change count taken
// before its rows were read (a change during the read makes the copy old).
struct VnConfigDBStats {
  std::string master_path, dsn;
  FileStamp master;
  int64_t change_count = -1;
  // Whether the master configuration file is no longer the one read.
  bool isMasterFileChanged() const { return !(FileStamp::of(master_path) == master); }
  // Whether `fresh` tells of another configuration than these.
  bool differs(const VnConfigDBStats& fresh) const {
    return fresh.dsn != dsn || fresh.change_count != change_count || fresh.change_count < 0;
  }
};

class VnConfig {
 public:
  VnConfig();
  virtual ~VnConfig();
  VnConfig(const VnConfig&) = delete;
  VnConfig& operator=(const VnConfig&) = delete;

  // The cluster object of the newest successful read (referenced by it).
  // The cluster object in force (VnCurrentConfig::cluster).
  static VnCluster*& this_cluster;
  // How many configurations this process has read.
  static int global_config_count;
  // The key of the segment the newest read took its configuration from; 0
  // when it read the files.
  static key_t last_shm_key;
  // Writes the log line of a read from a segment (daemons, once their read
  // is done and again when their log opens after it); nothing when the
  // newest read was from the files. Commands write nothing of it.
  static void logShmSource();

  // Reads the master configuration file (`master_path`, or the one this
  // process is to read) and the cluster configuration it names. Answers
  // null on success, else the error (the caller owns it).
  std::unique_ptr<VnError> read(const std::string& master_path = "");
  // Reads a cluster configuration file directly (no master file).
  std::unique_ptr<VnError> readClusterFile(const std::string& path);
  // Parses `text` as the cluster configuration file `path` (tests).
  std::unique_ptr<VnError> readClusterText(const std::string& text, const std::string& path);

  // The stanza of `name` and type (VN_ClassType, VN_UserType, ...), or its
  // type's "default" stanza when there is none of that name, with a
  // reference for the caller; null when neither exists.
  ConfigContext* find_stanza(const string& name, int type);

  int isCurrent();
  int inUse() { return 0; }
  virtual int reInit() { return 1; }
  virtual int merge(VnConfig*) { return 1; }
  virtual int isUptoDate() { return 0; }

  std::unique_ptr<MasterConfigData> master_config_data;
  VnCluster* cluster = nullptr;  // this read's cluster object (referenced)
  std::vector<VnClass*> classes;
  std::vector<VnUser*> users;
  std::vector<VnGroup*> groups;
  std::vector<VnAdapter*> adapters;
  std::vector<VnRegion*> regions;
  std::vector<VnMachineGroup*> machine_groups;
  std::vector<VnMCluster*> mclusters;
  std::vector<VnMachine*> machines;  // the configured machines (no references)
  int config_count = 0;
  // Set while a daemon reconfigures for adapter changes only: the
  // configuration is not read again, only the adapters are harvested.
  int adapter_reconfig = 0;
  std::shared_mutex config_count_lock;

  // The configuration segment of this machine's configuration.
  // The key of the segment for `seed` (1 for the first choice, 2 to 254 for
  // the retries), derived from the master configuration file's path.
  static key_t generateShmKey(const MasterConfigData& master, int seed);
  // The key this program looks for: the configured key, else (for a real
  // root user, and a configured key of 0) VARN_SHM_KEY, else
  // generateShmKey(1).
  static key_t chooseShmKey(const MasterConfigData& master);
  // The complete segment of `key` made by root, attached for reading; null
  // when there is none.
  static std::unique_ptr<VnShmConfig> getShm(key_t key);
  // Whether the segment was made from the master configuration file and
  // the cluster configuration file of `master` as they are now.
  static bool isUpToDate(VnShmConfig& shm, const MasterConfigData& master);
  // Builds the configuration from the segment's buffers: 1 when read, 0
  // when the segment changed or was cut while it was copied; throws
  // VnError when its buffers do not decode.
  int readFromShm(VnShmConfig& shm);
  static void releaseShm(std::unique_ptr<VnShmConfig>& shm);

  // With a database source: the statistics of the read, and the eight raw
  // buffers made from it (for the configuration service); null otherwise.
  // Replaced by each read (under the configuration lock held for writing);
  // a holder of the configuration lock for reading copies the pointers.
  std::shared_ptr<const VnConfigDBStats> config_stats;
  std::shared_ptr<const std::vector<std::string>> raw_buffers;
  // Fresh statistics of the database of `master` as it is now; null when
  // it cannot be read.
  static std::shared_ptr<VnConfigDBStats> getDBTimes(const MasterConfigData& master);

  // Parses the cluster configuration file into objects (throws VnError).
  static void objectsFromFile(const ConfigFile& f, ConfigObjects& h);
  // Puts the objects of a read in force: fills the machine table and takes
  // the objects over.
  void install(ConfigObjects& h);

 private:
  void build(const ConfigFile& f);  // throws VnError
  void releaseAll();
};

// For programs: reads the configuration into `config` (a new VnConfig when
// null) and answers it; on an error explains it in the log and ends the
// program with exit code 1.
VnConfig* vn_read_config_or_exit(VnConfig* config = nullptr);
