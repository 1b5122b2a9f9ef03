// VnSwitchTable: one network table of a parallel step (one per network
// usage, instance and network), with one entry per task instance of the
// whole step naming the adapter resources (window, logical id, ...) that
// serve it; VnSwitchTableList: the ordered, counted set of tables a step
// keeps per kind (local, partial, final).
// Input:  the allocations of this machine's adapters (setEntry), partial
//         tables of other node daemons (mergeEntries, add).
// Action: a table's identity is its context id and table id; the typed
//         kinds (IP, IB, GZV) also keep the network resource table
//         library's task-information record per entry.  The list merges a
//         partial table into the same stored table or a new one of its kind.
// Caveat: the table lock ("Switch Table Lock") guards the loaded, sent,
//         data-ready and count values and is taken inside the list lock,
//         never the reverse.  The list holds one reference on each table.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

// Network types of a network usage and of a table.
enum _Network_Type { SWITCH_NETWORK = 0, ETHERNET_NETWORK = 1, MULTILINK_NETWORK = 2, DEFAULT_NETWORK = 3 };

// Orders of VnAdapter::actSwitchTable.
enum DWQ_ACTION { DWQ_ENABLE = 3, DWQ_DISABLE = 5, DWQ_CHECKFORDISABLE = 6 };
// Requests of a preemption-state wait.
enum ymk_cmd_type_t { YMK_CMD_PREEMPT_JOB = 6, YMK_CMD_RESUME_JOB = 7 };
// A table's preemption states, as an adapter reports them.
enum ymk_preempt_state_t {
  YMK_PREEMPT_INITIAL = 0, YMK_JOB_RUNNING = 1, YMK_PREEMPT_IN_PROGRESS = 2, YMK_JOB_PREEMPTED = 3,
  YMK_PREEMPT_FAILED = 4, YMK_RESUME_IN_PROGRESS = 5, YMK_RESUME_FAILED = 6,
};

// Task-information records of the network resource table library.
struct ymk_ip_task_info_t {
  int32_t task_id = 0;
  int16_t reserved = 0;
  int32_t node_number = 0;
  union { uint32_t ipv4; unsigned char ipv6[16]; } ip{};
};
struct ymk_ib_task_info_t {
  int32_t task_id = 0;
  int16_t win_id = 0;
  int32_t node_number = 0;
  char device_name[32] = {};
  int32_t base_lid = 0;
  uint8_t port_id = 0;
  uint8_t lmc = 0;
  int32_t port_status = 0;
};
struct ymk_gzv_task_info_t {
  int32_t task_id = 0;
  uint32_t lpar_id : 8 = 0;
  uint32_t reserved : 1 = 0;
  uint32_t lid : 15 = 0;
  uint32_t win_id : 8 = 0;
};

// What an adapter hands out for one task instance's entry.
struct VnAdapterUsage {
  int window_id = -1;
  int logical_id = 0;
  int switch_node = 0;
  int port = 0;
  int lmc = 0;
  int lpar_id = 0;
  std::string device_name;
  std::string interface_address;
  const std::string& interfaceAddress() const { return interface_address; }
};

class VnSwitchTable {
 public:
  enum _subsystem { US = 0, IP = 1 };

  VnSwitchTable() = default;
  virtual ~VnSwitchTable() = default;
  VnSwitchTable(const VnSwitchTable&) = delete;
  VnSwitchTable& operator=(const VnSwitchTable&) = delete;

  virtual const char* type_name() const { return "VnSwitchTable"; }
  int get_ref(const char* label);
  int rel_ref(const char* label);
  int refCount() const { return refs_.load(); }

  // 1 when `other` is the same network table (context id and table id).
  virtual int isSameTable(const VnSwitchTable& other) const;
  // Copies the entries filled in `other` into this table; `filled` gets
  // the number of entries filled here since.
  virtual void mergeEntries(const VnSwitchTable& other, int& filled);
  // Stores entry `index` from an adapter's allocation for task `task_id`.
  virtual void setEntry(int index, int task_id, const VnAdapterUsage& u);
  virtual void display(int level) const;
  virtual void setTotalTasks(int n);
  // The per-entry task-information records of the kind, or null (plain).
  virtual void* taskInfo() { return nullptr; }
  // Merges a table received from `node`; `contributors` (when given) gets
  // the number of nodes that contributed so far.
  void add(const VnSwitchTable& other, const std::string& node, int* contributors);

  int tasksUpdated() const;
  int totalTasks() const;
  bool isLoaded() const;
  void isLoaded(bool v);
  std::string& id(std::string& out) const;
  // Whether `lid` is among the entries' logical ids.
  bool hasLogicalId(int lid) const;
  // The number of entries (the size of the task id array).
  int entryCount() const { return int(task_ids.size()); }

  mutable std::mutex table_lock;  // "Switch Table Lock"
  int entries_updated = 0;
  int total_tasks = 0;
  int instance = 0;
  int job_key = 0;
  std::string protocol;
  bool user_space = false;
  std::string step_id;
  int subsystem = US;
  uint64_t network_id = 0;
  int context_id = 0;
  int table_id = 0;
  // Per entry, in this order: task id, switch node number, window id,
  // logical id, port number, LMC, and two further values.
  std::vector<int> task_ids, node_numbers, window_ids, logical_ids, port_numbers, lmcs, extra1, extra2;
  std::vector<char> filled;  // per entry: set by an allocation or a merge
  bool ipv4 = true;
  bool loaded = false;
  bool sent = false;
  int network_type = SWITCH_NETWORK;
  int imm_send_buffers = 0;
  bool imm_send_buffers_given = false;
  int collective_groups = 0;
  bool collective_groups_given = false;
  bool data_ready = false;
  uint64_t saved_network_id = 0;

 protected:
  // Grows the per-entry arrays to hold entry `index`.
  void reserveEntry(int index);
  virtual void resizeInfo(int) {}
  virtual void copyInfo(const VnSwitchTable&, int) {}

 private:
  std::atomic<int> refs_{0};
  std::set<std::string> contributors_;
};

template <class Info, const char* Name>
class VnTypedSwitchTable : public VnSwitchTable {
 public:
  const char* type_name() const override { return Name; }
  void* taskInfo() override { return &info; }
  void setEntry(int index, int task_id, const VnAdapterUsage& u) override;
  std::vector<Info> info;

 protected:
  void resizeInfo(int n) override {
    if (int(info.size()) < n) info.resize(size_t(n));
  }
  void copyInfo(const VnSwitchTable& other, int i) override {
    auto* o = dynamic_cast<const VnTypedSwitchTable*>(&other);
    if (o && i < int(o->info.size())) info[size_t(i)] = o->info[size_t(i)];
  }
};

inline constexpr char kIPTableName[] = "VnSwitchTableIP";
inline constexpr char kIBTableName[] = "VnSwitchTableIB";
inline constexpr char kGZVTableName[] = "VnSwitchTableGZV";

class VnSwitchTableIP : public VnTypedSwitchTable<ymk_ip_task_info_t, kIPTableName> {
 public:
  static VnSwitchTable* allocIPSwitchTable() { return new VnSwitchTableIP(); }
};
class VnSwitchTableIB : public VnTypedSwitchTable<ymk_ib_task_info_t, kIBTableName> {
 public:
  static VnSwitchTable* allocIBSwitchTable() { return new VnSwitchTableIB(); }
};
class VnSwitchTableGZV : public VnTypedSwitchTable<ymk_gzv_task_info_t, kGZVTableName> {
 public:
  static VnSwitchTable* allocGZVSwitchTable() { return new VnSwitchTableGZV(); }
};

class VnSwitchTableList {
 public:
  VnSwitchTableList() = default;
  VnSwitchTableList(VnSwitchTableList& other);
  VnSwitchTableList& operator=(const VnSwitchTableList&) = delete;
  ~VnSwitchTableList();

  void clearNetworkTableList();
  void displaySwitchTables();
  bool insertNetworkTable(VnSwitchTable* t);
  std::vector<VnSwitchTable*>& getNetworkTables(std::vector<VnSwitchTable*>& out);
  bool allTablesLoaded();
  bool areAllTablesLoaded();
  void markLoaded(VnSwitchTable* t);
  VnSwitchTable* allocateTable(VnSwitchTable* source);
  VnSwitchTable* addNetworkTable(VnSwitchTable* t, int size, int& filled);
  VnSwitchTable* addNetworkTable(VnSwitchTable* t, std::string& node, int* contributors);
  void saveNetworkTable(VnSwitchTable* t);
  VnSwitchTable* getSwitchTable(int i);
  int size();

  bool _is_child_ready = false;

 private:
  VnSwitchTable* findSame(const VnSwitchTable& t);
  std::shared_mutex _table_list_lock;
  std::vector<VnSwitchTable*> _network_tables;
};
