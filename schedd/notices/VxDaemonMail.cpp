// VxDaemonMail: the mail the job-queue daemon sends a job's owner when a step
// ends, cannot run, is rejected too often or completes although it cannot be
// restarted.
// Input:  the step wrapper (locked by the caller), the kind of mail and the
//         state the step ends in.
// Action: notifyUser runs the step's tracker and, unless mail is switched off
//         for the step, sendMail; sendMail filters by the step's
//         notification option, addresses the mail (the address the user gave,
//         else the owner at the submitting host), writes the body line by line
//         and sends it through the local mailer; the submitter of a job from
//         another cluster is mailed in that cluster (RemoteMailer).
// Caveat: interactive steps and steps of parallel type NQS get no mail.  The
//         mailer refuses recipients that could act as options or hold blanks
//         and strips line ends from the subject (the job's name).
#include <ctime>
#include <memory>
#include <string>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/process/LocalMailer.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/mcluster/RemoteCommandHub.h"
#include "schedd/mcluster/RemoteMail.h"

namespace schedd {

namespace {

using St = Step;

// The state the mail being written on this thread is about: a step's mail
// is written before the step enters that state.
thread_local int t_mail_state = -1;

Job* jobOf(ScheddStep* ss) { return ss && ss->step ? ss->step->job() : nullptr; }

bool isInteractive(ScheddStep* ss) {
  Job* j = jobOf(ss);
  return j && j->job_type == Job::INTERACTIVE;
}

// The step's master task (the first task of type MASTER), or null.
Task* masterTask(Step* step) {
  for (int n = 0; n < step->nodes.size(); ++n) {
    Node* node = step->nodes[n];
    if (!node) continue;
    for (int t = 0; t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (task && task->_task_type == Task::MASTER) return task;
    }
  }
  return nullptr;
}

// The ctime text of a time (ends in a newline).
std::string ctimeText(int t) {
  time_t tt = t;
  char buf[64];
  if (!ctime_r(&tt, buf)) return "\n";
  return buf;
}

Status* recordAt(ScheddStep* ss, int i) {
  return ss->completion_record && i >= 0 && i < ss->machineCount() ? ss->completion_record[i]
                                                                     : nullptr;
}

// Any machine's completion record above MSG_INFO.
bool hasErrorMessages(ScheddStep* ss) {
  for (int i = 0; i < ss->machineCount(); ++i) {
    Status* r = recordAt(ss, i);
    if (r && r->msg_level > Status::MSG_INFO) return true;
  }
  return false;
}

std::string machineName(ScheddStep* ss, int i) {
  if (ss->machine_list && i >= 0 && i < ss->machineCount() && ss->machine_list[i])
    return ss->machine_list[i]->name.c_str();
  Status* r = recordAt(ss, i);
  return r ? r->machine_name.c_str() : "";
}

void stepHeader(ScheddStep* ss, Mailer& m, const char* first) {
  Task* master = masterTask(ss->step);
  if (master) {
    m.append_line(first, ss->ssid.c_str());
    TaskVars* tv = master->task_vars;
    m.append_line("\tExecutable: %s\n", tv ? tv->executable.c_str() : "");
    m.append_line("\tExecutable arguments: %s\n", tv ? tv->exec_args.c_str() : "");
  } else {
    m.append_line("\nInteractive Varnock Job Step: %s\n", ss->ssid.c_str());
  }
}

}  // namespace

void VxDaemon::notifyUser(ScheddStep* ss, MailId id, Step::state_code state) {
  if (!ss || !ss->step || isInteractive(ss)) return;
  switch (state) {
    case St::STATE_RUNNING:
      if (!ss->step->tracker_program().empty()) invokeTracker(ss, state);
      return;
    case St::STATE_COMPLETED:
    case St::STATE_REJECTED:
    case St::STATE_REMOVED:
    case St::STATE_VACATED:
    case St::STATE_NOTRUN:
      if (!ss->step->tracker_program().empty()) invokeTracker(ss, state);
      if (!(ss->flags & DONT_SEND_MAIL) && ss->step->parallel_type != St::NQS)
        sendMail(ss, id, state);
      return;
    default:
      return;
  }
}

void VxDaemon::sendMail(ScheddStep* ss, MailId id, Step::state_code state) {
  Step* step = ss->step;
  dprintfx(D_DAEMON, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
           ss->ssid.c_str(), static_cast<int>(id), static_cast<int>(state),
           static_cast<unsigned>(step->completion_code));
  int option = step->step_vars ? static_cast<int>(step->step_vars->notification)
                               : static_cast<int>(StepVars::NOTIFY_NEVER);
  bool send = false;
  bool forced = id == MailMaxRejects || id == MailCompleteNonrestartableJob;
  switch (option) {
    case StepVars::NOTIFY_ALWAYS:
      send = true;
      break;
    case StepVars::NOTIFY_ERROR:
      send = forced || (state == St::STATE_COMPLETED && (step->completion_code & 0x7f) != 0) ||
             hasErrorMessages(ss) || state == St::STATE_NOTRUN;
      break;
    case StepVars::NOTIFY_COMPLETE:
      send = forced || state == St::STATE_NOTRUN || state == St::STATE_COMPLETED ||
             hasErrorMessages(ss);
      break;
    default:
      send = false;
  }
  if (!send) return;

  Job* job = jobOf(ss);
  std::string user = job && job->credential() ? job->credential()->user_name.c_str() : "";
  std::string subject = job ? job->name().c_str() : "";
  // A job from another cluster: its submitter is mailed there.
  std::unique_ptr<Mailer> m;
  ClusterInfo* ci = job ? job->cluster_info : nullptr;
  const std::string local = remotecmd::localCluster(*this);
  if (ci && !local.empty() && ci->submitting_cluster.length() > 0 &&
      std::string(ci->submitting_cluster.c_str()) != local) {
    user = ci->submitting_user.c_str();
    dprintfx(D_MCLUSTER, "(VODEVA) sendMail: Processing remote step, setting user, %s, and creating RemoteMailer "
             "object for cluster %s.\n",
             escapeForLog(user).c_str(), escapeForLog(std::string(ci->submitting_cluster.c_str())).c_str());
    m.reset(new RemoteMailer(ci->submitting_cluster.c_str()));
  } else {
    m.reset(new LocalMailer());
  }
  std::string notify = step->step_vars ? step->step_vars->notify_user.c_str() : "";
  if (!notify.empty())
    m->initialize(notify.c_str(), "", subject.c_str());
  else
    m->initialize(user.c_str(), job ? job->api_host.c_str() : "", subject.c_str());
  t_mail_state = state;
  switch (id) {
    case MailCompleteNonrestartableJob: mailCompleteNonrestartable(ss, *m); break;
    case MailJobTerminated: mailJobCompletion(ss, *m, nullptr); break;
    case MailJobNotRunnable: mailJobNotRunnable(ss, *m); break;
    case MailMaxRejects: mailJobMaxRejects(ss, *m, state); break;
    default: break;
  }
  t_mail_state = -1;
  m->send();
}

void VxDaemon::mailFormatTime(Mailer& m, const char* label, int seconds) {
  int days = seconds / 86400;
  int rest = seconds % 86400;
  m.append_line("%25s %3d %02d:%02d:%02d\n", label, days, rest / 3600, (rest % 3600) / 60,
                rest % 60);
}

void VxDaemon::mailJobCompletion(ScheddStep* ss, Mailer& m, string* alt) {
  Step* step = ss->step;
  Job* job = jobOf(ss);
  stepHeader(ss, m, "\nVarnock Job Step: %s\n");
  for (int i = 0; i < ss->machineCount(); ++i) {
    Status* r = recordAt(ss, i);
    if (!r || r->messages.count == 0) continue;
    m.append_line("\tState for machine: %s\n", machineName(ss, i).c_str());
    for (int k = 0; k < r->messages.count; ++k) m.append_line("\t%s\n", r->messages[k].c_str());
  }
  if (ss->machineCount() == 0 && alt) m.append_line("\t%s\n", alt->c_str());
  m.append_line("This job step was dispatched to run %d time(s).\n", step->dispatch_count);
  m.append_line("This job step was rejected by Starter %d time(s).\n", ss->reject_count);
  int submit = job ? job->submit_time : 0;
  m.append_line("Submitted at: %s", ctimeText(submit).c_str());
  if (step->start_time != 0) m.append_line("Started at: %s", ctimeText(step->start_time).c_str());
  if (step->state == St::STATE_REMOVE_PENDING) {
    string who;
    step->getMessages(who);
    // A step that its limits ended was cancelled by nobody: no empty name.
    if (who.empty())
      m.append_line("The job step was canceled at: %s\n", ctimeText(step->completion_date).c_str());
    else
      m.append_line("The job step was canceled by %s at: %s\n", who.c_str(),
                    ctimeText(step->completion_date).c_str());
    step->messages_lock.p();
    step->messages = "";
    step->messages_lock.v();
  }
  if (step->completion_date != 0) {
    if (step->state == St::STATE_COMPLETED || t_mail_state == St::STATE_COMPLETED)
      m.append_line("Completed at: %s", ctimeText(step->completion_date).c_str());
    else
      m.append_line("Exited at: %s", ctimeText(step->completion_date).c_str());
    mailFormatTime(m, "Real Time:", step->completion_date - submit);
  }
  long su = step->step_rusage().ru_utime_sec, ss_ = step->step_rusage().ru_stime_sec;
  mailFormatTime(m, "Job Step User Time:", static_cast<int>(su));
  mailFormatTime(m, "Job Step System Time:", static_cast<int>(ss_));
  mailFormatTime(m, "Total Job Step Time:", static_cast<int>(su + ss_));
  m.append_line("\n");
  long tu = step->starter_rusage().ru_utime_sec, ts = step->starter_rusage().ru_stime_sec;
  mailFormatTime(m, "Starter User Time:", static_cast<int>(tu));
  mailFormatTime(m, "Starter System Time:", static_cast<int>(ts));
  mailFormatTime(m, "Total Starter Time:", static_cast<int>(tu + ts));
  m.append_line("\n");
}

void VxDaemon::mailJobMaxRejects(ScheddStep* ss, Mailer& m, Step::state_code state) {
  Step* step = ss->step;
  stepHeader(ss, m, "\nVarnock Job Step: %s\n");
  const char* prog = program_name.c_str();
  // The hold kind: 0 user hold, anything else system hold (the same rule
  // the rejection applies).
  bool system_hold = settings.reject_hold_kind != 0;
  if (state == St::STATE_REMOVED)
    m.append_line("%s: Step %s has been canceled because it has been rejected %d time(s).\n", prog,
                  ss->ssid.c_str(), ss->reject_count);
  else if (system_hold)
    m.append_line("%s: Step %s has been put on system hold because it has been rejected %d time(s).\n",
                  prog, ss->ssid.c_str(), ss->reject_count);
  else
    m.append_line("%s: Step %s has been put on user hold because it has been rejected %d time(s).\n",
                  prog, ss->ssid.c_str(), ss->reject_count);
  Status* r = recordAt(ss, ss->reject_mach);
  if (ss->reject_mach >= 0 && r && r->messages.count > 0) {
    m.append_line("\nThe reason for the rejection is:\n\t%s", r->messages[0].c_str());
    for (int k = 1; k < r->messages.count; ++k) m.append_line("\t%s", r->messages[k].c_str());
    m.append_line("\n");
  }
  if (state == St::STATE_REMOVED) {
    m.append_line("The job step was canceled at: %s\n", ctimeText(step->completion_date).c_str());
    m.append_line("Please resubmit the job.\n");
  } else {
    int now = static_cast<int>(time(nullptr));
    if (system_hold)
      m.append_line("\nThe job step was put on system hold at: %s\n", ctimeText(now).c_str());
    else
      m.append_line("\nThe job step was put on user hold at: %s\n", ctimeText(now).c_str());
    m.append_line("Use vnhold to release the job.\n");
  }
  m.append_line("Or contact your System Administrator.\n");
}

void VxDaemon::mailJobNotRunnable(ScheddStep* ss, Mailer& m) {
  Task* master = masterTask(ss->step);
  if (master) {
    m.append_line("\nVarnock Job step: %s\n", ss->ssid.c_str());
    TaskVars* tv = master->task_vars;
    m.append_line("\tExecutable: %s\n", tv ? tv->executable.c_str() : "");
    m.append_line("\tExecutable arguments: %s\n", tv ? tv->exec_args.c_str() : "");
  }
  m.append_line("\n");
  string msgs;
  ss->step->getMessages(msgs);
  m.append_line("%s", msgs.c_str());
}

void VxDaemon::mailCompleteNonrestartable(ScheddStep* ss, Mailer& m) {
  string text("Non restartable completion state.");
  Status* r = nullptr;
  if (ss->machineCount() > 0 && ss->completion_record) {
    r = ss->completion_record[0];
    if (!r && ss->machine_list && ss->machine_list[0]) {
      // No record yet: the first machine's own status becomes it, carrying
      // the step's completion code as its exit status.
      r = stepaccess::statusOf(ss->step, ss->machine_list[0]);
      if (r) {
        r->completion_code = ss->step->completion_code;
        ss->completion_record[0] = r;
      }
    }
  }
  if (r) {
    r->setMessage(text, Status::MSG_ERROR);
    mailJobCompletion(ss, m, nullptr);
  } else {
    mailJobCompletion(ss, m, &text);
  }
}

void VxDaemon::completeNonRestartableJob(ScheddStep* ss, MailId id) {
  dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", ss->ssid.c_str());
  ss->step->completion_date = static_cast<int>(time(nullptr));
  notifyUser(ss, id, St::STATE_REMOVED);
  tellCM(ss, St::STATE_REMOVED, static_cast<VnMCluster*>(nullptr));
  // The removal of the step from its machines and the daemon, on a thread
  // of its own once the caller has let the step go.
  startJobRemoveThread(ss, nullptr);
}

}  // namespace schedd
