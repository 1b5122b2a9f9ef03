// VnConfigToShm: the configurator's configuration object: it reads the
// configuration files and writes them into this machine's configuration
// segment, prints the stanzas of one kind, removes the segments and signals
// the master.
// Input:  the master configuration data (read by the configurator's start),
//         the option bits of the run (Configurator::config_flags).
// Action: read() chooses the segment's key (retrying other keys while the
//         key's segment belongs to something else, and then writing the new
//         key into the master configuration file), sweeps stale segments,
//         leaves a current segment alone, and otherwise writes the six
//         buffers with mode 0744 last.
// Caveat: failures are thrown as VnError; the segment and its semaphore are
//         always released before one leaves read().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/ConfigObjects.h"
#include "lib/config/VnConfig.h"
#include "lib/config/VnShmConfig.h"

class VnConfigToShm : public VnConfig {
 public:
  // Option bits of Configurator::config_flags.
  enum { OPT_C = 1, OPT_R = 2, OPT_D = 4, OPT_S = 8, OPT_P = 16, OPT_U = 32 };
  // Actions of -u.
  enum { UPDATE_STOP = 1, UPDATE_RECYCLE = 2, UPDATE_RECONFIG = 3 };

  explicit VnConfigToShm(int flags = OPT_C) : flags_(flags) {}

  // Refreshes the segment (VN_MaxType) or prints the stanzas of `disp_type`.
  int read(int disp_type);
  int deleteShm(key_t stick_key, int* rm_sem_cnt, int* rm_shm_cnt);
  // Signals the master of this machine (`update_option`); no master: removes
  // the segments. Answers 0, or -1 when the signal could not be sent.
  int updateShm(int update_option);
  void displayConfStanza(int type);
  std::vector<VnMCluster*>* getMClusterVector() { return &objects_.mclusters; }
  int runConfigurator(std::string&) { return 0; }

  // The six buffers of the objects read last.
  std::vector<std::string> prepareShmBuffers(uint32_t routing);
  int copyToSharedSegment(const VnConfigStats& stats, VnShmConfig& shm);
  // Writes "VarnConfigShmKey = <key>" into the master configuration file.
  static int saveShmKey(int key, const std::string& master_file);
  // The text of the master file with its key line replaced (or added).
  static std::string replaceKeyLine(const std::string& text, int key);

  // The pid of this machine's master: a process of real user root whose
  // executable is `master_program` and whose master configuration file is
  // `master_file`; 0 when none runs.
  static pid_t findMaster(const std::string& master_program, const std::string& master_file);

  // Runs `tx(host, port)` for the configuration hosts in order until one
  // answers 0 (with -s, five rounds); 0, or -1 after "No server could be
  // used".
  int sendTransactionToConfigServer(const std::function<int(const std::string&, int)>& tx);
  // The eight raw buffers from a configuration host's master; throws.
  void getRawConfigFromServer(std::vector<std::string>& raw);
  // -r: the count and the eight buffers on standard output; throws.
  void sendRawConfigBuffs(std::vector<std::string>& raw);
  // -s with a database: this host joins the registered hosts.
  void registerThisHost();
  // -d: this host leaves the registered hosts (the database, or a
  // configuration host's master with 224).
  void deregisterThisHost();

  const ConfigObjects& objects() const { return objects_; }
  key_t chosenKey() const { return key_; }

 private:
  std::unique_ptr<VnShmConfig> attachWithRetries(bool& key_modified);

  int flags_;
  key_t key_ = 0;
  ConfigObjects objects_;
};
