// VnqRecords: the job query command's listing records: one job record per
// job of the answer, one step record per step, and below a step its nodes,
// their tasks and task instances, its machines and their CPU sets.
// Input:  the jobs, steps, nodes and tasks decoded from the resource
//         manager's answer.
// Action: Create_VNQ_JOB builds a job's record with its step records
//         (Create_VNQ_STEP, and below it the node, task, instance and
//         machine records); the listings read the records; Free_VNQ_JOB
//         releases what the records hold.
// Caveat: each record owns its texts and its sub-records; the job and step
//         records hold one reference on their library objects until freed.
//         Values the data model does not carry stay empty or 0.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "commands/common/CmdLineHelpers.h"

class Job;
class Step;
class Node;
class Task;
class TaskInstance;
class VnMachine;

enum VNQJ_Flags { VNQJ_SERIAL = 1, VNQJ_PARALLEL = 2, VNQJ_PVM = 4, VNQJ_NQS = 8 };

enum VNQS_Flags {
  VNQS_USER_HOLD = 0x4, VNQS_SYSTEM_HOLD = 0x8, VNQS_REF_HOLD = 0x10, VNQS_USER_INITIATED = 0x20,
  VNQS_SYSTEM_INITIATED = 0x40, VNQS_CHECKPOINT_NO = 0x80, VNQS_CHECKPOINT_YES = 0x100,
  VNQS_CHECKPOINT_INTERVAL = 0x200, VNQS_SERIAL = 0x400, VNQS_PARALLEL = 0x800, VNQS_PVM = 0x1000,
  VNQS_NQS = 0x2000, VNQS_STRATALON = 0x4000, VNQS_BATCH = 0x8000, VNQS_INTERACTIVE = 0x10000,
  VNQS_SHARED = 0x20000, VNQS_SHARED_STEP = 0x40000, VNQS_NOT_SHARED_STEP = 0x80000, VNQS_NOT_SHARED = 0x100000,
  VNQS_NO_RESTART = 0x200000, VNQS_RESTART = 0x400000, VNQS_CHECKPOINTING = 0x800000,
  VNQS_RESTART_ON_SAME_NODES = 0x1000000, VNQS_RESTART_FROM_CHECKPOINT = 0x2000000,
  VNQS_SLICE_NOT_SHARED = 0x4000000, VNQS_MOVE_JOB_HOLD = 0x8000000, VNQS_FAVOREDJOB = 0x10000000,
  VNQS_STAGE_IN_STEP = 0x20000000, VNQS_STAGE_OUT_STEP = 0x40000000,
};

struct _vnq_task_cpu {
  std::string cpu_usage_string;
};

struct VNQ_MACH {
  std::string name;
  std::string virtual_addr;
  std::string status;
  bool has_status = false;
  std::vector<std::unique_ptr<_vnq_task_cpu>> task_cpu;
  int task_cpu_count = 0;
};

struct _vnq_task;

struct _vnq_task_inst {
  int id = 0;
  std::string state_name;
  std::unique_ptr<VNQ_MACH> machine;
  int task_cpu_count = 0;
  std::vector<std::unique_ptr<_vnq_task_cpu>> task_cpu;
  _vnq_task* p_task = nullptr;
};

struct _vnq_node;

struct _vnq_task {
  std::string name;
  int parallel_type = 0;
  std::string executable, exec_args, exec_base, exec_path, consumable_res_req;
  long exec_size = 0;
  int task_inst_count = 0;
  std::vector<std::unique_ptr<_vnq_task_inst>> task_inst;
  _vnq_node* p_node = nullptr;
  Task* task_obj = nullptr;
};

struct _vnq_step;

struct _vnq_node {
  std::string name;
  int min_instances = 0;
  int max_instances = 0;
  std::string requirements, preferences;
  int machine_count = 0;
  std::vector<std::unique_ptr<VNQ_MACH>> machine;
  int task_count = 0;
  std::vector<std::unique_ptr<_vnq_task>> task;
  _vnq_step* p_step = nullptr;
  Node* node_obj = nullptr;
  std::string consumable_res_req;
};
using VNQ_NODE = _vnq_node;
using VNQ_TASK = _vnq_task;

struct VNQ_LIMITS {
  long cpu_hard_limit = -1, cpu_soft_limit = -1, data_hard_limit = -1, data_soft_limit = -1;
  long core_hard_limit = -1, core_soft_limit = -1, file_hard_limit = -1, file_soft_limit = -1;
  long rss_hard_limit = -1, rss_soft_limit = -1, stack_hard_limit = -1, stack_soft_limit = -1;
  long hard_cpu_step_limit = -1, soft_cpu_step_limit = -1, hard_wall_clock_limit = -1,
       soft_wall_clock_limit = -1;
  int ckpt_time_hard_limit = -1, ckpt_time_soft_limit = -1;
  long as_hard_limit = -1, as_soft_limit = -1, nproc_hard_limit = -1, nproc_soft_limit = -1;
  long memlock_hard_limit = -1, memlock_soft_limit = -1, locks_hard_limit = -1, locks_soft_limit = -1;
  long nofile_hard_limit = -1, nofile_soft_limit = -1;
};

struct _vnq_job;

// A step record's texts that only the long listing prints.
struct VnqStepTexts {
  std::string tracker, tracker_args, umask, dependency, dstgDependency, task_geometry, blocking, comment, env, err;
  std::string iwd, parallel_path, shell, in, out, notify_user, ckpt_dir, ckpt_file, ckpt_execute_dir, rset;
  std::string mcm_affinity_options, task_affinity, topology_group, topology_require, power_policy_tag;
};

struct _vnq_step {
  PROC_ID id;
  std::string name;
  int step_mode = 0;
  int mpich_job = 0;
  int step_type = 0;
  time_t dispatch_time = 0, eligible_time = 0, start_time = 0, hold_until = 0, completion_date = 0;
  int completion_code = 0;
  int flags = 0;
  int status = 0;
  int machine_count = 0;
  std::vector<std::unique_ptr<VNQ_MACH>> machine;  // empty in a medium record
  int start_count = 0;
  int sharing = 0;
  int bulkxfer = 0;
  int adapter_req_count = 0;
  std::string account;
  std::unique_ptr<VNQ_LIMITS> limits;
  int checkpoint = 0;
  std::string jobclass;
  long image_size = 0;
  std::string group_name;
  int hold = 0;
  int notification = 0;
  int restart = 0;
  time_t start_date = 0;
  int node_count = 0;
  std::vector<std::unique_ptr<_vnq_node>> node;  // empty in a medium record
  _vnq_job* p_job = nullptr;
  // The texts only the long listing prints: absent from the records the
  // other listings read straight from the answer (they are large, and
  // there is one record per step of the queue).
  std::unique_ptr<VnqStepTexts> more;
  VnqStepTexts& texts() {
    if (!more) more = std::make_unique<VnqStepTexts>();
    return *more;
  }
  const VnqStepTexts& texts() const {
    static const VnqStepTexts none;
    return more ? *more : none;
  }
  Step* step_obj = nullptr;
  int restart_on_same_nodes = 0, restart_from_checkpoint = 0;
  int large_page = 0;
  int preemptable = 0;
  int preempt_wait_count = 0;
  int cpus_per_core = 0, parallel_threads = 0;
  std::string psid;
  int coschedule = 0, smt_required = 0, vexalon_job = 0, vexalon_jobID = -1, fan_out = 0, userxfer = 0;
  std::string cluster_option;
  int trace = 0;
  int island_count[2] = {0, 0};
  int ckpt_interval = 0;
  int energy_on = 0;
  int power_cpu_freq = 0;
  double estimated_power = 0;
  int estimated_time = 0, perf_degradation = 0, energy_sav_pct = 0;
};
using VNQ_STEP = _vnq_step;

struct _vnq_job {
  int version = 10;
  int number = 0;
  std::string name, schedd_host, submit_host;
  time_t q_date = 0, completion_date = 0;
  int job_type = VNQJ_SERIAL;
  std::string uname;
  int uid = -1;
  std::string gname;
  int gid = -1;
  int api_port = 0;
  int step_count = 0;
  std::vector<std::unique_ptr<_vnq_step>> step;  // a slot may be null
  Job* job_obj = nullptr;
  int job_queue_key = 0;
  std::string scheduler_id;
};
using VNQ_JOB = _vnq_job;

VNQ_JOB* Create_VNQ_JOB(Job* job, int medium);
VNQ_STEP* Create_VNQ_STEP(Step* step, VNQ_JOB* job, int medium);
VNQ_NODE* Create_VNQ_NODE(Node* node, VNQ_STEP* step_record, Step* step);
VNQ_TASK* Create_VNQ_TASK(Task* task, VNQ_NODE* node_record);
_vnq_task_inst* Create_VNQ_TASK_INST(TaskInstance* instance, VNQ_TASK* task_record);
// A machine record of that name; with a step, its status in the step
// ("IDLE" when the step holds none).
VNQ_MACH* Create_VNQ_MACH(const std::string& name, Step* step);
// Releases the library objects the records hold, then deletes the record.
void Free_VNQ_JOB(VNQ_JOB* job);
void Free_VNQ_STEP(VNQ_STEP* step);
