// JobKeys: the job keys of the steps that external schedulers start.
// Input:  the key base from the resource manager (a multiple of 0x10000);
//         keys of reloaded steps to record.
// Action: 65536 keys from the base; recordJobKey marks a key taken (a second
//         record of a taken key is kept as a duplicate); createJobKey hands
//         out a free one, returnJobKey gives it back.
// Caveat: guarded by its own lock; until the base is set no key is handed out.
#pragma once

#include <bitset>
#include <list>
#include <memory>
#include <mutex>

namespace schedd {

class JobKeys {
 public:
  void setJobKeyBase(int base) {
    std::lock_guard<std::mutex> g(job_key_lock);
    job_key_base = base;
    job_key_base_set = true;
  }
  bool baseSet() {
    std::lock_guard<std::mutex> g(job_key_lock);
    return job_key_base_set;
  }
  int base() {
    std::lock_guard<std::mutex> g(job_key_lock);
    return job_key_base;
  }
  // Marks key taken (its low 16 bits index the set).
  void recordJobKey(int key) {
    std::lock_guard<std::mutex> g(job_key_lock);
    unsigned idx = static_cast<unsigned>(key) & 0xffffu;
    if ((*job_keys)[idx]) duplicate_keys.push_back(key);
    else (*job_keys)[idx] = true;
  }
  bool taken(int key) {
    std::lock_guard<std::mutex> g(job_key_lock);
    return (*job_keys)[static_cast<unsigned>(key) & 0xffffu];
  }

  // A free key of the range (the next after the last one handed out), or
  // -1 when the base is not set or every key is taken.
  int createJobKey() {
    std::lock_guard<std::mutex> g(job_key_lock);
    if (!job_key_base_set) return -1;
    for (int n = 1; n <= 65536; ++n) {
      unsigned idx = static_cast<unsigned>(last_assigned_key + n) & 0xffffu;
      if (!(*job_keys)[idx]) {
        (*job_keys)[idx] = true;
        last_assigned_key = static_cast<int>(idx);
        return job_key_base + static_cast<int>(idx);
      }
    }
    return -1;
  }
  // Gives a key back to the range.
  void returnJobKey(int key) {
    std::lock_guard<std::mutex> g(job_key_lock);
    (*job_keys)[static_cast<unsigned>(key) & 0xffffu] = false;
  }

  int job_key_base = 0;
  bool job_key_base_set = false;
  int last_assigned_key = -1;
  std::unique_ptr<std::bitset<65536>> job_keys = std::make_unique<std::bitset<65536>>();
  std::list<int> duplicate_keys;
  std::mutex job_key_lock;
};

}  // namespace schedd
