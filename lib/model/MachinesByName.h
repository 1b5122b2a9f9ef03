// MachinesByName: while one is open on a thread, a machine a decoding
// names that the daemon's machine table does not hold is kept by its name
// alone (a machine object of its own, outside the table) instead of
// failing the decoding; the scope counts such machines.  A node daemon
// decodes a start order so: the step of several clusters names machines
// of the others, which it has no stanza for.  The caller decides from the
// decoded object whether it may name such machines.
#pragma once

#include <string>

class Job;

namespace machinesbyname {

class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The machines kept by name so far, and the first one's name.
  int kept() const { return kept_; }
  const std::string& first() const { return first_; }

  // Whether `job`, decoded in this scope, names a machine kept by name
  // although it may not (mayNameOtherClusters).
  bool refuses(Job& job) const;

  // Called by the machine lookup of a decoding: counts `host`.
  void count(const char* host);

 private:
  Scope* outer_;
  int kept_ = 0;
  std::string first_;
};

// The scope open on the running thread, or null.
Scope* current();

// Whether every step of `job` (one at least) is a scale-across step: the
// only steps that may name machines of other clusters.
bool mayNameOtherClusters(Job& job);

}  // namespace machinesbyname
