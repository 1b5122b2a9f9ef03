// VnsStatus: the records and listings of the machine status command
// vnrstatus.
// Input:  the machine, cluster and region objects of the resource
//         manager's answers (their texts are other users' and are made
//         printable as they are copied into the records).
// Action: the Create* functions flatten one answer object into a record;
//         the Display* functions print the tables, blocks and summaries;
//         the small helpers (state shortening, number clamps, categories)
//         are shared by the listings.
// Caveat: the column table and the width flags are process-wide and change
//         as a listing runs (the -W sizing pass widens the columns).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/common/DisplayRecord.h"

class VnMachine;
class VnRegion;
class VnCluster;
class VnMachineGroup;
class VnCoEfficients;

namespace vnrstatus {

// The columns of every listing of the command.
enum DispSpecs {
  DSP_STD_MACHINE_NAME, DSP_STD_SCHEDD_AVAIL, DSP_STD_JOBS_INQ, DSP_STD_JOBS_DISPATCH, DSP_STD_STARTD_STATE,
  DSP_STD_LOAD_AVERAGE, DSP_STD_KBDD_IDLE, DSP_STD_ARCHITECTURE, DSP_STD_OP_SYS, DSP_STD_SUPER_NODE,
  DSP_CR_MACHINE_NAME, DSP_CR_CONSUMABLE_RES,
  DSP_CAT_MACHINE_NAME, DSP_CAT_SCHEDD_AVAIL, DSP_CAT_STARTD_AVAIL, DSP_CAT_SCHEDD_STATE, DSP_CAT_STARTD_STATE,
  DSP_CAT_JOBS_INQ, DSP_CAT_JOBS_DISPATCH, DSP_CAT_JOBS_RUNNING, DSP_CAT_LOAD_AVERAGE, DSP_CAT_KBDD_IDLE,
  DSP_CAT_OP_SYS, DSP_CAT_ARCHITECTURE, DSP_CAT_VIRT_MEMORY, DSP_CAT_REAL_MEMORY, DSP_CAT_AVAIL_DISK,
  DSP_CAT_NO_OF_CPUS, DSP_CAT_CUSTOM_METRIC,
  DSP_CLUSTER_STATE_DOWN, DSP_CLUSTER_STATE_DRAINED, DSP_CLUSTER_STATE_DRAINING, DSP_CLUSTER_STATE_FLUSH,
  DSP_CLUSTER_STATE_SUSPEND, DSP_CLUSTER_STATE_ALTERNATE, DSP_CLUSTER_COL1, DSP_CLUSTER_COL2,
  DSP_CLUSTER_MACHINE_NAME, DSP_CLUSTER_SCHEDD_STATE, DSP_CLUSTER_STARTD_STATE, DSP_CLUSTER_REGION_MANAGER_STATE,
  DSP_MACHINE_GROUP_NAME, DSP_MACHINE_GROUP_SCHEDD, DSP_MACHINE_GROUP_INQ, DSP_MACHINE_GROUP_ACT,
  DSP_MACHINE_GROUP_STARTD, DSP_MACHINE_GROUP_RUN, DSP_MACHINE_GROUP_NUMBER_OF_MACHINES,
  DSP_MACHINE_GROUP_COL1, DSP_MACHINE_GROUP_COL2, DSP_MACHINE_GROUP_COL3, DSP_MACHINE_GROUP_COL4,
  DSP_SUPER_NODE_NAME, DSP_SUPER_SEGMENT_NAME, DSP_SUPER_SHUFFLE_NAME, DSP_SUPER_SECTOR_NAME,
  DSP_SUPER_NUMBER_OF_MACHINES, DSP_SUPER_IDLE,
  DSP_COUNT
};

extern DISPLAY_RECORD dispRecs[DSP_COUNT];

enum ShowTypes { SHOW_HEADER = 1, SHOW_SEPARATOR = 2, SHOW_INFO = 4, SHOW_SIZING = 8 };

enum UserFormatFlags {
  STATUS_MACHINE_NAME = 1, STATUS_SCHEDD_AVAIL = 2, STATUS_STARTD_AVAIL = 4, STATUS_SCHEDD_STATE = 8,
  STATUS_STARTD_STATE = 16, STATUS_JOBS_INQ = 32, STATUS_JOBS_DISPATCH = 64, STATUS_LOAD_AVERAGE = 128,
  STATUS_KBDD_IDLE = 256, STATUS_OP_SYS = 512, STATUS_ARCHITECTURE = 1024, STATUS_FREE_WINDOWS = 2048,
  STATUS_VIRT_MEMORY = 4096, STATUS_REAL_MEMORY = 8192, STATUS_AVAIL_DISK = 16384, STATUS_NO_OF_CPUS = 32768,
  STATUS_CUSTOM_METRIC = 65536
};
constexpr int kMaxCategories = 32;

// Process-wide settings of a run.
struct Options {
  bool W_option = false;   // -W: columns grow to their widest entry
  bool Cmd_Debug = false;  // -D
  bool T_option = false;   // -T group
  std::string topology_group;
};
extern Options opts;
// The configured resource manager and the one that answered last.
extern std::string ResourceManager, activeResd;

struct MACH_STATUS_SHORT {
  std::string name;
  int schedd_avail = 0, startd_avail = 0;
  std::string schedd_state;
  int schedd_jobq = 0, jobs_scheduled = 0;
  std::string startd_state;
  int startd_jobs_running = 0;
  double load_avg = 0;
  int kbd_idle = 0;
  std::string arch, op_sys;
  int64_t virt_mem = 0, real_mem = 0, exe_disk = 0;
  int max_tasks = 0, cpus = 0, custom_metric = 0;
  std::string consumable_res, mcms;
  int supernode = -1;
  bool in_topology = true;  // with -T: the machine belongs to the group
};

struct MACH_STATUS_SUMMARY {
  std::string name;
  int schedd_avail = 0, startd_avail = 0, submit_only = 0, schedd_jobq = 0, startd_jobs_running = 0;
  int resd_present = 0;
};

struct ARCH_OPSYS_SUMMARY {
  std::string arch_opsys;
  int machine_total = 0, schedd_jobq_total = 0, startd_jobs_running_total = 0;
};

// The architecture summary: "Unknown Arch" first, then one entry per pair
// in the order met; its capacity grows by 32 from 128.
struct ArchSummary {
  std::vector<ARCH_OPSYS_SUMMARY> entries;
  int max_len = 128;
};

struct CLUSTER_STATUS_SHORT {
  int total_machine = 0, absent_machine = 0, schedd_total = 0, schedd_avail = 0, job_steps_in_queue = 0;
  int startd_total = 0, startd_avail = 0, tasks_running = 0, region_total = 0, active_region_manager = 0;
  int startd_down = 0, startd_drained = 0, startd_draining = 0, startd_flush = 0, startd_suspend = 0;
  int schedd_down = 0, schedd_drained = 0, schedd_draining = 0, region_manager_down = 0,
      region_manager_alternate = 0;
};

struct UnavailableMachine {
  std::string name, schedd_state, startd_state;
};

struct CLUSTER_STATUS_LONG {
  std::vector<UnavailableMachine> unavailable;
  std::vector<std::string> absent_machine_names;
};

// A region as the listings read it (copied under the region's lock).
struct REGION_STATUS {
  std::string name, active_region_manager;
  std::vector<std::string> region_mgr_list;
  int adapter_heartbeat_interval = 0, adapter_heartbeat_retries = 0;
};

struct MACHINE_GROUP_STATUS_SHORT {
  std::string machine_group_name;
  int schedd_avail = 0, schedd_total = 0, schedd_total_job_steps = 0, jobs_scheduled = 0;
  int startd_avail = 0, startd_total = 0, startd_total_running_tasks = 0, number_of_machines = 0;
};

struct SUPER_STATUS {
  std::string group;
  int machs_num = 0, idle_machs = 0;
};

// One frequency (kilohertz) of the cluster's energy coefficients and its
// six factors.
struct ENERGY_COEFFICIENTS {
  double power_frequency = 0, power_factor_a = 0, power_factor_b = 0, power_factor_c = 0, power_factor_d = 0,
         power_factor_e = 0, power_factor_f = 0;
};

struct ENERGY_COEFFS_STATUS {
  std::vector<ENERGY_COEFFICIENTS> energy_coefficients;
};

// Host names looked up as Machine::nameCompare compares them (ignoring
// case, a short name matching a long one's first label): by the whole
// name, and a short name by the first label of the long names and a long
// name by its first label among the short names.
class NameIndex {
 public:
  void add(const std::string& name, size_t value);
  // The smallest value added under a name that compares equal, or -1.
  long find(const std::string& name) const;

 private:
  using Map = std::unordered_multimap<std::string, std::pair<std::string, size_t>>;
  static std::string lower(const std::string& name);
  Map whole_, long_by_label_, short_;
};

// ---- helpers
int p_imax(int a, int max);
int z_imax(int a, int max);
int64_t z_imax64(int64_t a, int64_t max);
double p_dmax(double d, double max);
const char* p_ndec(double d);
std::string ShortenState(const char* text);
// The text for the job-queue daemon state number of a machine.
std::string scheddStateText(int state);
bool Name_Comp(const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b);
// Reads the "%word" categories; 0, or -1 after a message for a bad or
// repeated word (or no words).  At most kMaxCategories codes are stored.
int GetUserFormatList(char** words, std::vector<int>& codes, int& count, const char* program);
// The text joined with `delimit` (a new line and 22 blanks when 1),
// stopping before a text that would pass 8190 characters.
std::string VectorStringToChar3(const std::vector<std::string>& list, int delimit);

// ---- records
void CreateMachStatusShort(VnMachine& m, MACH_STATUS_SHORT& r);
std::vector<MACH_STATUS_SUMMARY> CreateMachStatusSummary(VnCluster* cluster);
// `index` holds the summary's names (the value of each is its place).
void UpdateMachStatusSummary(const MACH_STATUS_SHORT& r, std::vector<MACH_STATUS_SUMMARY>& summary,
                             const NameIndex& index, std::vector<std::string>& others);
NameIndex summaryIndex(const std::vector<MACH_STATUS_SUMMARY>& summary);
int AppendToArchOpsysSummary(const VnMachine& m, ArchSummary& array);
REGION_STATUS regionStatus(VnRegion& r);
void CreateClusterStatusShort(VnCluster& c, CLUSTER_STATUS_SHORT& r, const std::vector<VnMachine*>& machines,
                              const std::vector<REGION_STATUS>& regions);
void CreateClusterStatusLong(VnCluster& c, CLUSTER_STATUS_LONG& r, const std::vector<VnMachine*>& machines);
// A group row over the machines that reported in it; `configured` is the
// number of machines the group has.
void CreateMachineGroupStatusShort(const std::string& name, const std::vector<VnMachine*>& machines, int configured,
                                   MACHINE_GROUP_STATUS_SHORT& r);
// The machines of `machines` that belong to group `g`.
std::vector<VnMachine*> groupMachines(VnMachineGroup& g, const std::vector<VnMachine*>& machines);
// The names of the configured machines of group `g`.
std::vector<std::string> configuredMembers(VnMachineGroup& g);
// The topology names of a machine ("supernode_007", "segment_001", ...).
std::vector<std::string> topologyNames(const VnMachine& m);
std::string MachineConnectivityInfo(const VnMachine& m);

// ---- listings
void init_default_disp_recs(bool wide_short, bool vm64, bool rm64, bool disk64, bool load_large);
void DisplayShortFormat(int mode, const MACH_STATUS_SHORT* r);
void DisplayUser_F_Format(int mode, const std::vector<int>& codes, const MACH_STATUS_SHORT* r);
void DisplayUser_R_Format(const std::vector<int>& codes, const MACH_STATUS_SHORT& r);
void DisplayMachineResourceFormat(int mode, const MACH_STATUS_SHORT* r);
void DisplayMCMFormat(const MACH_STATUS_SHORT* r);
// The machine tables of one record list (the records already in order).
void ListShort(std::vector<MACH_STATUS_SHORT>& recs);
void ListUserF(std::vector<MACH_STATUS_SHORT>& recs, const std::vector<int>& codes);
void ListUserR(const std::vector<MACH_STATUS_SHORT>& recs, const std::vector<int>& codes);
void ListResources(const std::vector<MACH_STATUS_SHORT>& recs, const char* program);
void ListMcms(const std::vector<MACH_STATUS_SHORT>& recs, const char* program);
void DisplaySummary(const std::vector<MACH_STATUS_SUMMARY>& summary, const ArchSummary& arch,
                    const std::vector<std::string>& others);
void DisplayClusterShortFormat(const CLUSTER_STATUS_SHORT& r);
void DisplayClusterLongFormat(const CLUSTER_STATUS_LONG& r, const std::vector<REGION_STATUS>& regions);
void DisplayRegionFormat(const REGION_STATUS& r);
void DisplayMachineGroupShortFormat(int mode, const MACHINE_GROUP_STATUS_SHORT* r);
void ListMachineGroups(const std::vector<MACHINE_GROUP_STATUS_SHORT>& rows);
// The long block of one group (none: the separator line).
void DisplayMachineGroupLongFormat(VnMachineGroup* g, const std::vector<VnMachine*>& machines);
// The run policy's share of the long block: the classes with their
// starters, the step ids, the starter limits and the run expressions
// (empty without a run policy).
struct RUN_POLICY_TEXT {
  bool has_policy = false;
  std::string classes, step_ids;
  int max_starters = 0, dstg_max_starters = 0, prestarted_starters = 0;
  std::string start_expr, suspend_expr, continue_expr, vacate_expr, kill_expr;
};
RUN_POLICY_TEXT runPolicyText(const VnMachine& m);
// The long block of one machine (none: the separator line).
void DisplayLongFormat(VnMachine* m, const REGION_STATUS* region);
void DisplayAdapterLongFormat(VnMachine* m);
// The supernode listing (level SUPER) or the three topology-group listings
// (ACROSS_SUPER); returns the number of machines left out for a number
// outside the tables.
int DisplaySuper(const std::vector<VnMachine*>& machines, bool across);
// The energy coefficients the resource manager answered for one cluster,
// in its order; a frequency without all six factors empties the status.
void CreateEnergyCoeffsStatusShort(const VnCoEfficients& coefficients, ENERGY_COEFFS_STATUS& status);
// The energy listing of one cluster (nothing for a missing status).
void DisplayEnergyCoeffsStatusShort(const ENERGY_COEFFS_STATUS* status);
// Its text: a frequency's two lines and an empty one per entry, and one
// more new line (the listing's line ends it).
std::string EnergyCoeffsText(const ENERGY_COEFFS_STATUS& status);
// The resource manager line of the summary and the cluster blocks.
void updateActiveResd();

}  // namespace vnrstatus
