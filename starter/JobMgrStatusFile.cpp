// JobMgrStatusFile: the starter's records in the step's status file
// (<execute dir>/job_status.<step id>), which the node daemon created when
// it accepted the step and which outlives the starter.
// Input:  the status manager's changes (state, message, usages, the master
//         task's exit status, which epilogs are due, resource sets), the
//         environment's recorded entries (ENV, PROLOG_ENV).
// Action: each change is appended as a record of its id; a recovery
//         starter reads the last record of an id back (restoreInt,
//         restoreText) and every ENV and PROLOG_ENV record in the order
//         they were written (Environment::restore).
// Caveat: the results of the saves are not looked at (a step runs on when
//         its file cannot be written); a save the starter's identity may
//         not make is tried once more as root.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/VnCluster.h"
#include "lib/model/Rusage.h"
#include "lib/model/StatusFile.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/process/NetProcess.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/TextFormat.h"

namespace starter {

namespace {

using starter_text::fmt;

StatusFile::status_data dataId(int id) { return static_cast<StatusFile::status_data>(id); }

// Runs `save` as the starter, and once more as root when that failed.
template <class F>
void saveAs(F save) {
  if (save() == StatusFile::STATUS_FILE_OK) return;
  if (NetProcess::setEuid(0) != 0) return;
  save();
  NetProcess::unsetEuid();
}

// A usage as the node daemon reads it back: its fixed-order encoding.
std::string usageRecord(const Rusage& r) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    Rusage copy = r;
    if (!copy.routeFastPath(out) || !out.xdrbuf_flush()) return "";
  }
  if (!buf.dptr || buf.dsize <= 0) return "";
  return std::string(buf.dptr, static_cast<size_t>(buf.dsize));
}

}  // namespace

std::string JobMgr::statusFileName(const std::string& execute_dir, const std::string& step_id) {
  if (execute_dir.empty() || step_id.empty() || step_id.size() > 255 || step_id == "." || step_id == ".." ||
      step_id.find('/') != std::string::npos || step_id.find('\0') != std::string::npos)
    return "";
  return execute_dir + "/job_status." + step_id;
}

Environment::Recorder JobMgr::recorder() {
  return [this](Environment::record_id id, const std::string& text) { saveText(static_cast<int>(id), text); };
}

void JobMgr::saveInt(int id, int value) {
  if (!status_file) return;
  saveAs([&] { return status_file->save(dataId(id), int32_t(value)); });
}

void JobMgr::saveText(int id, const std::string& value) {
  if (!status_file) return;
  saveAs([&] { return status_file->save(dataId(id), value); });
}

int JobMgr::restoreInt(int id, int& value) {
  if (!status_file) return 1;
  int32_t v = 0;
  if (status_file->restore(dataId(id), v) != StatusFile::STATUS_FILE_OK) return 1;
  value = v;
  return 0;
}

int JobMgr::restoreText(int id, std::string& value) {
  if (!status_file) return 1;
  return status_file->restore(dataId(id), value) == StatusFile::STATUS_FILE_OK ? 0 : 1;
}

void JobMgr::statusChanged(int what, const Status& st) {
  if (!status_file) return;
  switch (what) {
    case StatusMgr::STATE:
      saveInt(StatusFile::STATE, int(st.state));
      break;
    case StatusMgr::MESSAGE: {
      std::string text;
      for (int i = 0; i < st.messages.size(); ++i) text += st.messages[i].c_str();
      saveText(StatusFile::MESSAGE, text);
      saveInt(StatusFile::MSG_LEVEL, int(st.msg_level));
      break;
    }
    case StatusMgr::ACCUM_USAGE: {
      std::string rec = usageRecord(st.step_rusage);
      if (!rec.empty()) saveText(StatusFile::ACCUM_USAGE, rec);
      break;
    }
    case StatusMgr::STARTER_USAGE: {
      std::string rec = usageRecord(st.starter_rusage);
      if (!rec.empty()) saveText(StatusFile::STARTER_USAGE, rec);
      break;
    }
    case StatusMgr::MASTER_EXIT_STATUS:
      saveInt(StatusFile::MASTER_EXIT_STATUS, st.completion_code);
      break;
    default:
      break;
  }
}

void JobMgr::recoverEpilogs() {
  Starter* st = Starter::theStarter;
  VnCluster* c = st ? st->my_cluster : nullptr;
  std::string epilog = c ? c->job_epilog.c_str() : "";
  std::string ue_epilog = c ? c->job_user_epilog.c_str() : "";
  // Which epilogs are still due (what could be read of them).  The CPU
  // sets left by the starter before are freed whatever record is missing
  // before theirs (the switch-table record, for one, is never written here).
  if (status_mgr->restore() != 0) status_mgr->restoreRsets();
  if (epilog.empty()) status_mgr->epilogComplete(nullptr, epilog);
  if (ue_epilog.empty()) status_mgr->ueEpilogComplete(nullptr, ue_epilog);
  if (!status_mgr->run_epilog && !status_mgr->run_ue_epilog) return;
  if (env.restore(status_file) != 0)
    dprintfx(D_ALWAYS, "Environement restore failed, attempting epilogs anyway\n.");
  if (!status_mgr->run_ue_epilog) return;
  // The owner once more, from this machine's password database: without
  // the owner the user environment epilog is dropped.
  Credential* cred = the_job ? the_job->credential() : nullptr;
  std::string user = cred ? cred->user_name.c_str() : "";
  if (user.empty() || owner.getCredentials(user.c_str()) != ProcessIdentity::CRED_OK || owner.uid == 0 ||
      (cred->uid >= 0 && owner.uid != static_cast<uid_t>(cred->uid))) {
    dprintfx(D_ALWAYS, "%s The user %s cannot be verified on %s: the user environment epilog is not run.\n",
             Starter::step_id.c_str(), user.c_str(), host.c_str());
    owner = ProcessIdentity();
    status_mgr->ueEpilogComplete(nullptr, ue_epilog);
    return;
  }
  std::string error, extra;
  if (authorized(error, extra) != 0)
    status_mgr->credentialFailed(
        fmt("%1$s: 6381-938 User credentials are not authorized.\n", comp_name.c_str()) + error + extra);
}

}  // namespace starter
