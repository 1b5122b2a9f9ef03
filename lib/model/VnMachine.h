// Machine and VnMachine: one machine of the cluster, at the same time its
// configuration stanza and the holder of its reported state.
// Input:  made through Machine::_allocFcn (daemons install their subclass),
//         found by host name in the machine table; filled by the
//         configuration reader and by decoded machine updates.
// Action: the setters store a value only when it differs from the stored
//         one and then mark its change bit, so that a machine update
//         (command 20) carries only changed values; other routings send the
//         whole machine. The table answers get_machine, find_machine and
//         nameCompare (a short name and its full names are one host).
// Caveat: setters take no lock: the caller holds the machine's object lock.
//         The protocol version has its own lock so that senders can read it
//         at any time.
#pragma once

#include <atomic>
#include <map>
#include <shared_mutex>
#include <vector>

#include "lib/model/ChangeBits.h"
#include "lib/model/ConfigContext.h"
#include "lib/model/VnAdapter.h"
#include "lib/model/VnResource.h"
#include "lib/model/VnRunpolicy.h"
#include "lib/net/SocketType.h"
#include "lib/trans/TransActionCounter.h"
#include "lib/thread/Semaphore.h"
#include "lib/model/Vector.h"
#include "lib/model/ContextVector.h"

class MachineQueue;
class OutboundTransAction;
class VnMachineGroup;
class VnMachineGroupInstance;

enum HeartbeatStatus_t { HB_UNKNOWN = 0, HB_UP = 1, HB_DOWN = 2, HB_REGION_DOWN = 3 };
VN_ENUM_RANGE_NS(HeartbeatStatus_t, HB_UNKNOWN, HB_REGION_DOWN)

class Machine : public ConfigContext {
 public:
  using AllocFcn = Machine* (*)();
  // The factory of every machine object; a daemon sets its own.
  static AllocFcn _allocFcn;

  Machine() = default;
  ~Machine() override;

  string name;
  // Set under protocol_lock; atomic, as encoders read it without the lock.
  std::atomic<int> last_known_version{-1};
  Semaphore protocol_lock{1, 0};
  TransActionCounter trans_counter;

  // The machine of a host name (no reference taken), or null.
  static Machine* get_machine(const char* host);
  static Machine* get_machine(const string& host) { return get_machine(host.c_str()); }
  // The same with a reference for the caller when `ref` is non-zero.
  static Machine* find_machine(const char* host, int ref);
  static Machine* find_machine(const string& host, int ref) { return find_machine(host.c_str(), ref); }
  // The machine of a host name, made through _allocFcn and entered into the
  // table when there is none yet (no reference taken).
  static Machine* add_machine(const char* host);
  // 0 when both names are the same host: equal without regard to case, or
  // equal up to the first "." when one of them is a short name.
  static int nameCompare(const char* a, const char* b);
  static int nameCompare(const string& a, const string& b) { return nameCompare(a.c_str(), b.c_str()); }
  // The machines of the table in host-name order (no references taken).
  static std::vector<Machine*> all_machines();
  // Empties the table, releasing its references (tests and shutdown).
  static void clear_machine_table();
  // The table's lock; held for reading while the table is walked.
  static std::shared_mutex MachineSync;

  // The protocol version of the running thread's peer, -1 when unknown.
  static int getLastKnownVersion();
  // The version of this machine's peer, read under protocol_lock.
  int lastKnownVersion();
  void setVersion(int version);

  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;
  Element* key() override { return Element::allocate_string(name); }
  int matches(Element* e) override;
  static Machine* locate(Element& key);
  static Machine* allocate(Element& key);
};

class VnMachine : public Machine {
 public:
  VnMachine();
  ~VnMachine() override;

  static Machine* createVnMachine() { return new VnMachine(); }

  // Change bits: one per specification number of the machine's range.
  int change_bits_base = VN_VarMachineORIGIN;
  ChangeBits change_bits{VN_VarMachineORIGIN, VN_VarMachineMAX - VN_VarMachineORIGIN - 1};
  virtual void setChangeBit(VN_Specification spec) { change_bits.set(spec); }
  void clearChangeBit(VN_Specification spec) { change_bits.clear(spec); }
  bool isChangeBitSet(VN_Specification spec) const { return change_bits.test(spec); }
  void resetChangeBits() { change_bits.reset(); }
  // Whether this stream gets only the changed values (a machine update).
  virtual int routeChangedOnly(VnStream& s);
  bool routeField(int spec, VnStream& s);

  // Reported state.
  string architecture, opsys, startd_state, subnet;
  int custom_metric = 0, keyboard_idle = 0, master_node_exclusive = 0;
  int startd_configtime = 0, startd_running = 0, startd_enteredstate = 0, startd_microsec_time = 0;
  // The machine's place in the interconnect; -1: it has none.
  int super_node = -1, super_segment = -1, shuffle_exchange_segment = -1, sector = -1;
  int cpus = 0, schedd_running = 0;
  long disk = 0, tmp = 0, pages_paged_in = 0, pages_paged_out = 0, pages_freed = 0, pages_scanned = 0;
  long free_real_memory = 0, large_page_free = 0, large_page_size = 0, large_page_count = 0;
  long large_page_real_memory = 0, total_real_memory = 0, real_memory = 0, swap_space = 0;
  double load_average = 0, hierarchical_level_delay = 0, machine_speed = 1.0;
  Vector<string> feature_list{0, 5};
  Vector<string> pool_list{0, 5};
  Vector<string> step_list{0, 5};
  Vector<string> reservation_list{0, 5};
  HeartbeatStatus_t machine_heartbeat_status = HB_UNKNOWN;
  // What the node daemon measures besides: large pages, SMT, the refresh
  // flags of its reports, processor frequencies and inventories.
  long large_page_memory = 0;
  int smt_state = 0, smt_original_state = 0;
  int refresh_adapter_flag = 0, refresh_machine_flag = 0;
  int energy_aware_flag = 0, power_frequency = 0, rset_support = 0;
  string cpu_manager_text, mcm_manager_text, pcore_manager_text;
  Vector<int> supported_frequencies{0, 5};

  // Configuration (machine stanza).
  int schedd_runs_here = 1, startd_runs_here = 1, submit_only = 0, schedd_host = 0;
  // The machine's job-queue daemon is fenced off (its host lost): its spool
  // may be moved to another job-queue daemon.
  int schedd_fenced = 0;
  Vector<string> alias_list{0, 5};
  string machine_group_name, region_name;
  Vector<string> adapter_stanzas{0, 5};
  Vector<string> class_list{0, 5};
  int cfg_max_starters = 1, cfg_prestarted_starters = 1, cfg_dstg_max_starters = 0;
  // The stanza's resource-set support ("RSET_MCM_AFFINITY", ...; the
  // node daemon reads it for its own machine).
  string cfg_rset_support;
  // Consumable resources: the stanza's "resources" words, the list built
  // from them, whether ConsumableCpus was given as ALL, and whether the
  // cluster's enforcement applies to this machine.
  Vector<string> resource_words{0, 5};
  VnResourceList resource_list;
  int consumable_cpus_all_flag = 0;
  int enforce_resources = 1;

  // Adapters and run policy (owned, one reference each).
  ContextVector<VnAdapter> adapter_list;
  VnRunpolicy* runpolicy = nullptr;

  // Setters that mark changes.
  virtual void assign_machine_group() {}
  virtual void set_architecture(const string& v);
  virtual void set_feature_list(Element* e);
  virtual void set_machine_speed(double v);
  virtual void set_pool_list(Element* e);
  virtual void set_cpus(int v);
  virtual void set_large_page_size(long v);
  virtual void set_large_page_count(long v);
  virtual void set_large_page_real_memory(long v);
  virtual void set_total_real_memory(long v);
  virtual void set_real_memory(long v);
  virtual void set_subnet(const string& v);
  virtual void set_custom_metric(int v);
  virtual void set_disk(long v);
  virtual void set_free_real_memory(long v);
  virtual void set_swap_space(long v);
  virtual void set_large_page_free(long v);
  virtual void set_load_average(double v);
  virtual void set_master_node_exclusive(int v);
  virtual void set_opsys(const string& v);
  virtual void set_super_node(int v);
  virtual void set_super_segment(int v);
  virtual void set_shuffle_exchange_segment(int v);
  virtual void set_sector(int v);
  virtual void set_pages_freed(long v);
  virtual void set_pages_paged_in(long v);
  virtual void set_pages_paged_out(long v);
  virtual void set_pages_scanned(long v);
  virtual Vector<string>& get_reservation_list() { return reservation_list; }
  virtual void set_startd_configtime(int v);
  virtual void set_startd_microsec_time(int v);
  virtual void set_startd_enteredstate(int v);
  virtual void set_startd_running(int v);
  virtual void set_startd_state(const string& v);
  virtual void set_keyboard_idle(int v);
  virtual void set_tmp(long v);
  virtual void set_hierarchical_level_delay(double v);
  virtual void setCurrentRunpolicy(VnRunpolicy* p);
  virtual void addCurrentRunpolicy(VnRunpolicy* p) { setCurrentRunpolicy(p); }
  virtual void set_step_list(Element* e);
  virtual void append_step_list(Element* e);
  virtual void append_step(const string& name);
  virtual HeartbeatStatus_t machineHeartbeatStatusValue() const;
  virtual void setMachineHeartbeatStatusValue(HeartbeatStatus_t s);
  virtual void evaluateMachineStatus() {}
  virtual void initAdapters() {}

  // Outbound queues to this machine (MachineQueueTable's, found by the
  // machine's name).  A queued transaction belongs to its queue; the queue
  // answers are the table's (it keeps their reference), null at shutdown.
  // The node daemon and job-queue daemon queues use the configured ports
  // (the defaults while no configuration is read).
  virtual int queueTransaction(const char* label, int port, OutboundTransAction* t,
                               SocketType type, int flag);
  virtual int queueStreamMaster(OutboundTransAction* t);
  // Drops every transaction still waiting in this machine's queues (each
  // is told: cancel, then dequeued); one under way finishes its attempt.
  virtual void cancelTransactions();
  MachineQueue* local_queue();
  MachineQueue* startd_queue();
  MachineQueue* schedd_queue();
  // The queue to this machine's job-queue daemon when it is a gateway of
  // another cluster of the multicluster: over TLS at that cluster's
  // ssl_port when it asks for TLS, else the plain queue at its
  // inbound_schedd_port; null for a machine of no other cluster.
  MachineQueue* schedd_ssl_queue();
  // The same for a host of another cluster that has no machine object
  // here (an inbound host named in that cluster's stanza).
  // `lane` picks one of the gateway's parallel TLS queues (see
  // MachineQueueTable::clusterQueue); a plain gateway has one queue.
  static MachineQueue* scheddSslQueueOf(const string& name, int lane = 0);
  // Whether this machine is an outbound (inbound) gateway of this cluster
  // for another configured cluster `cluster` (the current configuration).
  int amIOutboundMachine(const string& cluster);
  int amIInboundMachine(const string& cluster);
  MachineQueue* schedd_status_queue();
  // Queues a step status for this job-queue daemon machine: on its status
  // queue when the peer's last known protocol version is above 2, else on
  // its ordinary queue.  The queue owns `t` from then on; 0 when no queue
  // takes it (shutting down), and `t` is then left to the caller.
  int queueStatus(OutboundTransAction* t);

  // Plain readers the daemons use.
  int get_schedd_runs_here() const { return schedd_runs_here; }
  int get_startd_runs_here() const { return startd_runs_here; }
  int get_submit_only() const { return submit_only; }
  int get_schedd_host() const { return schedd_host; }
  int get_cpus() const { return cpus; }
  double get_machine_speed() const { return machine_speed; }
  long get_real_memory() const { return real_memory; }
  long get_total_real_memory() const { return total_real_memory; }
  long get_swap_space() const { return swap_space; }
  long get_large_page_size() const { return large_page_size; }
  long get_large_page_count() const { return large_page_count; }
  const string& get_subnet() const { return subnet; }
  // The consumable resource of that name (ignoring case), or null.
  VnResource* getResource(const string& name, int ref) const { return resource_list.getResource(name, ref); }
  Vector<string>& get_pool_list() { return pool_list; }
  const string& getMyRegion() const { return region_name; }
  void setMyRegion(const string& r) { region_name = r; }
  // The machine's group in the current configuration (referenced), or null.
  VnMachineGroup* get_machine_group();
  // The adapter with that interface name, or null.
  VnAdapter* get_adapter_by_ifname(const string& ifname);
  // Replaces the adapters (one reference each is taken).
  void setAdapters(const std::vector<VnAdapter*>& adapters);

  using Fields = FieldTable<
      Field<VN_VarMachineName, &VnMachine::name>,
      Field<VN_VarAdapterList, &VnMachine::adapter_list>,
      Field<VN_VarAlias, &VnMachine::alias_list>,
      Field<VN_VarArchitecture, &VnMachine::architecture>,
      Field<VN_VarCpus, &VnMachine::cpus>,
      Field<VN_VarCustomMetric, &VnMachine::custom_metric>,
      Field<VN_VarDisk, &VnMachine::disk>,
      Field<VN_VarFeatureList, &VnMachine::feature_list>,
      Field<VN_VarKeyboardIdle, &VnMachine::keyboard_idle>,
      Field<VN_VarLoadAverage, &VnMachine::load_average>,
      Field<VN_VarMachineRunpolicy, &VnMachine::runpolicy>,
      Field<VN_VarMachineSpeed, &VnMachine::machine_speed>,
      Field<VN_VarMachineTmp, &VnMachine::tmp>,
      Field<VN_VarMasterNodeExclusive, &VnMachine::master_node_exclusive>,
      Field<VN_VarOpSys, &VnMachine::opsys>,
      Field<VN_VarProtocol, &VnMachine::last_known_version>,
      Field<VN_VarRealMemory, &VnMachine::real_memory>,
      Field<VN_VarScheddRunning, &VnMachine::schedd_running>,
      Field<VN_VarScheddRunsHere, &VnMachine::schedd_runs_here>,
      Field<VN_VarStartdConfigTime, &VnMachine::startd_configtime>,
      Field<VN_VarStartdRunning, &VnMachine::startd_running>,
      Field<VN_VarStartdRunsHere, &VnMachine::startd_runs_here>,
      Field<VN_VarStartdEnteredCurrentState, &VnMachine::startd_enteredstate>,
      Field<VN_VarStartdState, &VnMachine::startd_state>,
      Field<VN_VarSubnet, &VnMachine::subnet>,
      Field<VN_VarSwapSpace, &VnMachine::swap_space>,
      Field<VN_VarPagesPagedIn, &VnMachine::pages_paged_in>,
      Field<VN_VarPagesPagedOut, &VnMachine::pages_paged_out>,
      Field<VN_VarPagesFreed, &VnMachine::pages_freed>,
      Field<VN_VarPagesScanned, &VnMachine::pages_scanned>,
      Field<VN_VarFreeRealMemory, &VnMachine::free_real_memory>,
      Field<VN_VarMachineLevelDelay, &VnMachine::hierarchical_level_delay>,
      Field<VN_VarLargePageSize, &VnMachine::large_page_size>,
      Field<VN_VarLargePageCount, &VnMachine::large_page_count>,
      Field<VN_VarLargePageFree, &VnMachine::large_page_free>,
      Field<VN_VarTotalMemory, &VnMachine::total_real_memory>,
      Field<VN_VarStartdMicroSecTime, &VnMachine::startd_microsec_time>,
      Field<VN_VarSuperNode, &VnMachine::super_node>,
      Field<VN_VarSuperSegment, &VnMachine::super_segment>,
      Field<VN_VarShuffleExchangeSegment, &VnMachine::shuffle_exchange_segment>,
      Field<VN_VarSector, &VnMachine::sector>,
      Field<VN_VarPoolList, &VnMachine::pool_list>,
      Field<VN_VarLargePageRealMemory, &VnMachine::large_page_real_memory>,
      Field<VN_VarMachineGroupName, &VnMachine::machine_group_name>,
      Field<VN_VarMachineRegion, &VnMachine::region_name>,
      Field<VN_VarSubmitOnly, &VnMachine::submit_only>,
      Field<VN_VarScheddHost, &VnMachine::schedd_host>,
      Field<VN_VarMachineStepList, &VnMachine::step_list>,
      Field<VN_VarMachineHeartbeatStatus, &VnMachine::machine_heartbeat_status>,
      Field<VN_VarLargePageMemory, &VnMachine::large_page_memory>,
      Field<VN_VarSmtState, &VnMachine::smt_state>,
      Field<VN_VarSmtOriginalState, &VnMachine::smt_original_state>,
      Field<VN_VarRefreshAdapterList, &VnMachine::refresh_adapter_flag>,
      Field<VN_VarMachineRefreshMachine, &VnMachine::refresh_machine_flag>,
      Field<VN_VarMachineEnergyAwareEnabled, &VnMachine::energy_aware_flag>,
      Field<VN_VarMachinePowerFrequency, &VnMachine::power_frequency>,
      Field<VN_VarRSetSupType, &VnMachine::rset_support>,
      Field<VN_VarCpuManager, &VnMachine::cpu_manager_text>,
      Field<VN_VarMcmManager, &VnMachine::mcm_manager_text>,
      Field<VN_VarPCoreManager, &VnMachine::pcore_manager_text>,
      Field<VN_VarMachineFrequencies, &VnMachine::supported_frequencies>,
      Field<VN_VarMachineResourceList, &VnMachine::resource_list>,
      Field<VN_VarMachineEnforceResources, &VnMachine::enforce_resources>,
      Field<VN_VarMachineConsumableCpusAll, &VnMachine::consumable_cpus_all_flag>>;
  VN_ROUTABLE(VnMachine, Machine, VN_MachineType)
};
