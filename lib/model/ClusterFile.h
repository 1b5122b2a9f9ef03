// ClusterFile: one cluster input file of a job: where it is in the
// submitting cluster and where it is put where the job runs.
// Input:  the job keyword cluster_input_file at submission; decoded with
//         the job.
// Action: routed in the job's input list; the job-queue daemons copy, send,
//         receive and delete the file through a user proxy running as the
//         job's owner.
// Caveat: what a peer sent is checked when decoded (verify_content): both
//         paths absolute, at most kMaxPath bytes, without a NUL.
#pragma once

#include "lib/model/FieldTable.h"

class ClusterFile : public Context {
 public:
  static constexpr int kMaxPath = 4096;
  // The most files one job may name.
  static constexpr int kMaxFiles = 256;

  string local_path;            // in the submitting cluster
  string resolved_remote_path;  // where the job runs

  int verify_content() override;

  using Fields = FieldTable<Field<VN_VarClusterFileLocal, &ClusterFile::local_path>,
                            Field<VN_VarClusterFileResolvedRemote, &ClusterFile::resolved_remote_path>>;
  VN_ROUTABLE(ClusterFile, Context, VN_ClusterFileType)
};
