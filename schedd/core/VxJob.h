// VxJobStructure, VxJob: the job-queue daemon's own job classes; every job
// the daemon decodes is a VxJob.
// Input:  made by VxJob::createVxJob, the Job factory the daemon registers.
// Action: VxJobStructure adds the daemon's job flags and the spool-move step
//         counter, routed (22022, 22024) only into the daemon's own job queue
//         file (routing word job-queue daemon to job queue file, command 0);
//         for every other peer only the Job part travels.
// Caveat: the spool-move host and port are kept in memory only.
#pragma once

#include <cstdint>
#include <string>

#include "lib/util/String.h"
#include "lib/model/Job.h"
#include "lib/model/SideBlock.h"

class VnStream;

namespace schedd {

class UserProxyProcess;

class VxJobStructure : public Job {
 public:
  VxJobStructure();
  ~VxJobStructure() override;

  int encode(VnStream& s) override;
  Element* fetch(VN_Specification spec) override;
  using Job::fetch;
  int insert(VN_Specification spec, Element* e) override;

  void incrementMoveSpoolStepCount();
  void decrementMoveSpoolStepCount();

  uint64_t schedd_flags = 0;
  int movespool_step_count = 0;
  // Where the result of a move of the spool goes (port 0: nowhere); only a
  // job brought in by such a move has one, so the block is made then.
  struct MoveSpoolReply {
    int port = 0;
    string host;
  };
  SideBlock<MoveSpoolReply> movespool_reply_;
  int movespool_port() const { return movespool_reply_.get().port; }
  const string& movespool_host() const { return movespool_reply_.get().host; }
  MoveSpoolReply& movespool_reply_w() { return movespool_reply_.make(); }
};

class VxJob : public VxJobStructure {
 public:
  VxJob();
  ~VxJob() override;
  static Job* createVxJob();
  // 1 when a step asks to be told of more than errors, else 0.
  int jobNotification();

  // Has the owner's job command file (the spool's "job%06d.jcf") parsed
  // again by a user proxy running as the owner and merges the parsed steps'
  // variables into this job.  `proxy` receives the proxy with one reference
  // (the caller releases it); `copy_option` ("-w" or "-rw") keeps its child
  // for the job's cluster input files.  0, -2 (start or identity), -1 (the
  // job command file), -3 (the parsed job), reasons in `message`.
  int startUserProxy(VnStream* stream, std::string& message, UserProxyProcess*& proxy,
                     const std::string& copy_option);
  // The parse line the proxy gets for this job.
  std::string userProxyParseLine(const std::string& copy_option);
  // The executable of a step's master task (its first task when none is
  // the master); "" without one.
  static std::string masterExecutable(const Step* step);
  // Whether the job names cluster input files.
  bool hasClusterInputFiles() const { return cluster_input_files.size() > 0; }
  // Whether the job names cluster output files.
  bool hasClusterOutputFiles() const { return cluster_output_files.size() > 0; }

  // The daemon's flags of the job: copies of its cluster input files
  // exist (cleared by deleteClusterFiles).
  static constexpr uint64_t kInputCopies = 2;
  // Copies of its cluster output files exist (they were sent back or
  // copied; cleared by deleteClusterFiles).
  static constexpr uint64_t kOutputCopies = 4;

  // The cluster input files through a user proxy running as the owner,
  // reasons in `message`; each answers 0 at once when there are none.
  // Sends them ("-r") to the other daemon on `stream`: from their local
  // paths in the submitting cluster, else from where they were put here.
  int sendClusterInputFiles(VnStream* stream, std::string& message);
  // Receives them from `stream` into the child `proxy` kept by the parse
  // ("-w"), which ends the child.
  int receiveClusterInputFiles(UserProxyProcess* proxy, VnStream* stream, std::string& message);
  // Copies each one whose two paths differ ("-rw"), in `proxy` when given
  // (the child kept by the parse), else in a new child.
  int copyLocalClusterInputFiles(UserProxyProcess* proxy, std::string& message);
  // The cluster output files, the same way.  Sends them ("-r") from where
  // the job ran here to the submitting cluster's daemon on `stream`.
  int sendClusterOutputFiles(VnStream* stream, std::string& message);
  // Receives them from `stream` ("-w") at their local paths here.
  int receiveClusterOutputFiles(VnStream* stream, std::string& message);
  // Copies each one whose two paths differ to its local path ("-rw").
  int copyLocalClusterOutputFiles(std::string& message);
  // Deletes the copies made here ("-d") of the input files and of the
  // output files: every copy in another cluster than the submitting one,
  // only those apart from the originals in it.
  int deleteClusterFiles(std::string& message);
  // A proxy's reasons (one a line) as one line for the submitter.
  static std::string oneLine(const std::string& reasons);
  // Whether this cluster is the one the job was submitted in.
  bool submittedHere() const;
};

}  // namespace schedd
