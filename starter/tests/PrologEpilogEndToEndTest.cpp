// The programs around a step's tasks through the real programs on loopback:
// vnrsubmit (as varnuser1) hands the job to Varn_schedd, Varn_negotiator
// matches it, Varn_startd spawns Varn_starter, which runs the
// administrator's prolog, the user environment prolog, the privilege check,
// the task, the user environment epilog and the administrator's epilog.
// Each program writes what it saw (its environment, its user) into a file
// named after the job; the task prints what the user prolog set.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/NodeRoad.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

// The four programs, in a folder of their own that every user may read.
struct Exits {
  Exits() {
    chmod(dir.path().c_str(), 0755);
    write("prolog",
          "{ env; echo \"whoami=$(id -un)\"; echo \"cwd=$(pwd)\"; } > " + dir.path() + "/$VARN_JOB_NAME.prolog\n"
          "case \"$VARN_JOB_NAME\" in fails) echo failing; exit 1;; hangs) exec sleep 600;; esac\nexit 0\n");
    write("uprolog",
          "case \"$VARN_JOB_NAME\" in uhangs) exec sleep 600;; uleaves) echo 'env LEFT=yes'; sleep 12 & exit 0;; esac\n"
          "echo 'env FOO=bar'\necho 'env BAD = spaced'\necho 'setenv NOPE=1'\n"
          "echo \"env PROLOG_USER=$(id -un)\"\nprintf 'env LAST=tail'\n");
    write("uepilog", "{ env; echo \"whoami=$(id -un)\"; } > \"$VARN_STEP_INITDIR/$VARN_JOB_NAME.uepilog\"\n");
    write("epilog",
          "{ env; echo \"whoami=$(id -un)\"; echo \"cwd=$(pwd)\"; } > " + dir.path() + "/$VARN_JOB_NAME.epilog\n");
  }
  void write(const std::string& name, const std::string& body) {
    std::string p = dir.file(name);
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
  }
  std::vector<std::string> keywords() const {
    return {"JOB_PROLOG=" + dir.file("prolog"), "JOB_USER_PROLOG=" + dir.file("uprolog"),
            "JOB_USER_EPILOG=" + dir.file("uepilog"), "JOB_EPILOG=" + dir.file("epilog"),
            "JOB_PROLOG_TIME_LIMIT=3"};
  }
  harness::TempDir dir;
};

// A one-machine cluster with every real daemon of a job's road.
struct ExitsCluster : NodeRoad {
  explicit ExitsCluster(const Exits& e)
      : NodeRoad(e.keywords(), "varn_test_exits_" + std::to_string(getpid()),
                 {.own_starters = false, .gentle_stop = true}) {
    // The administrator's programs note what they see in the programs'
    // folder: it is the administrator's (the execute folder's owner).
    (void)::chown(e.dir.path().c_str(), admin(), gid_t(-1));
  }
  uid_t admin() const {
    struct stat sb {};
    return ::stat(v.at("EXECUTE").c_str(), &sb) == 0 ? sb.st_uid : ::geteuid();
  }
  // Submits the job `name` as varnuser1, mailing its owner always; its step
  // id ("" when refused).
  std::string submit(const std::string& name, const std::string& body, const std::string& more = "") {
    return NodeRoad::submit(name, "#VNR notification = always\n" + more, body);
  }
  // The final state the starter reported for `sid` to the node daemon.
  bool ended(const std::string& sid, const std::string& state) const {
    return contains(slurp(log()), "Step " + sid + " status " + state + " from its starter.");
  }
  std::string mailWith(const std::string& a, const std::string& b) const {
    for (const std::string& m : mails())
      if (contains(m, a) && contains(m, b)) return m;
    return "";
  }
  using NodeRoad::everything;
  std::string everything(const std::string& sid) const {
    return "--- StartLog\n" + slurp(log()) + "\n--- StarterLog\n" + starterLog(sid) + "\n--- SchedLog\n" +
           schedLog();
  }
};

// A step with every program configured: the administrator's prolog sees
// the step's batch variables and runs as the administrator in its home; the
// user prolog's "env" lines reach the task (a last line without a newline
// too; bad lines are skipped); the epilogs see the task's exit code as a
// wait status, the user's epilog runs as the owner with the user's
// variables, the administrator's without them; the owner is mailed that the
// step started.
TEST(PrologEpilogEndToEnd, EveryProgramRunsAsItsUserAndSeesTheStepsValues) {
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_NE(uidOf("varnuser1"), static_cast<uid_t>(-1));
  Exits exits;
  ExitsCluster c(exits);
  ASSERT_TRUE(c.start());
  std::string sid = c.submit(
      "good", "echo \"FOO=$FOO LAST=$LAST BAD=${BAD-unset} NOPE=${NOPE-unset} PU=$PROLOG_USER\"\nexit 3\n");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(waitFor([&] { return c.ended(sid, "COMPLETED"); }, 90000ms)) << c.everything(sid);

  std::string prolog = slurp(exits.dir.file("good.prolog"));
  struct passwd* admin = getpwuid(c.admin());
  for (const std::string& want : std::vector<std::string>{"VARNBATCH=yes", "ZW_RM_BATCH=yes", "VARN_STEP_ID=" + sid, "VARN_JOB_NAME=good", "VARN_STEP_OWNER=varnuser1",
        "VARN_STEP_TYPE=SERIAL", "VARN_STEP_OUT=good.out", "VARN_STEP_ERR=good.err", "VARN_STEP_INITDIR=" + c.work,
        "VARN_COMM_DIR=" + c.v.at("COMM"), "VARN_STEP_NUMBER=0", "whoami=" + std::string(admin->pw_name),
        "cwd=" + std::string(admin->pw_dir)})
    EXPECT_TRUE(contains(prolog, want + "\n")) << want << "\n" << prolog;
  EXPECT_TRUE(std::regex_search(prolog, std::regex("(^|\n)VARN_PID=[0-9]+\n"))) << prolog;
  EXPECT_FALSE(contains(prolog, "FOO=")) << prolog;

  EXPECT_EQ(slurp(c.work + "/good.out"), "FOO=bar LAST=tail BAD=unset NOPE=unset PU=varnuser1\n");
  std::string slog = c.starterLog(sid);
  EXPECT_TRUE(contains(slog, "env command syntax error (expecting id=value) : env BAD = spaced")) << slog;
  EXPECT_TRUE(contains(slog, "Unknown command from user environment prolog: setenv NOPE=1")) << slog;

  std::string uepilog = slurp(c.work + "/good.uepilog");
  for (const char* want : {"whoami=varnuser1", "FOO=bar", "VARN_JOB_STEP_EXIT_CODE=768", "VARN_PROLOG_EXIT_CODE=0",
                           "VARN_USER_PROLOG_EXIT_CODE=0"})
    EXPECT_TRUE(contains(uepilog, std::string(want) + "\n")) << want << "\n" << uepilog;
  std::string epilog = slurp(exits.dir.file("good.epilog"));
  for (const std::string& want : std::vector<std::string>{"whoami=" + std::string(admin->pw_name), "cwd=" + std::string(admin->pw_dir),
                                  std::string("VARN_JOB_STEP_EXIT_CODE=768"), std::string("VARN_PROLOG_EXIT_CODE=0"),
                                  "VARN_STEP_ID=" + sid})
    EXPECT_TRUE(contains(epilog, want + "\n")) << want << "\n" << epilog;
  EXPECT_FALSE(contains(epilog, "FOO=bar")) << epilog;
  EXPECT_FALSE(contains(epilog, "PROLOG_USER=")) << epilog;

  // The start mail reaches the owner.
  EXPECT_TRUE(waitFor([&] { return !c.mailWith("Your job step, \"" + sid + "\" has started.", "To: varnuser1").empty(); }))
      << c.everything(sid);
  std::string mail = c.mailWith("has started", sid);
  EXPECT_TRUE(contains(mail, "Subject: good\n")) << mail;
  EXPECT_TRUE(contains(mail, "Job Step Type: NonParallel")) << mail;
  EXPECT_TRUE(contains(mail, "Starter Information:")) << mail;
}

// A prolog that exits 1, or that runs past its time limit, removes the
// step with the prolog's message, which reaches the owner by mail; no task
// and no user program runs, the administrator's epilog does.  A user
// prolog past its limit likewise; one whose leftover keeps its output open
// is given up after a grace.  A missing input file rejects the step with
// the privilege check's message.
TEST(PrologEpilogEndToEnd, APrologThatFailsOrHangsEndsTheStepWithItsMessage) {
  ASSERT_TRUE(harness::mungeRunning());
  Exits exits;
  ExitsCluster c(exits);
  ASSERT_TRUE(c.start());
  struct Case {
    std::string name, message, exit_code;
  } cases[] = {
      {"fails", "The prolog program, " + exits.dir.file("prolog") + ", exited with an exit status of 1.", "256"},
      {"hangs", "The prolog program, " + exits.dir.file("prolog") + ", terminated with a signal 15.", "15"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string sid = c.submit(k.name, "echo ran\n");
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(waitFor([&] { return c.ended(sid, "REMOVED"); }, 90000ms)) << c.everything(sid);
    if (k.name == "hangs") {
      EXPECT_TRUE(contains(c.starterLog(sid), "has run past its time limit of 3 seconds and is ended.")) << c.everything(sid);
    }
    EXPECT_TRUE(waitFor([&] { return !c.mailWith(k.message, "To: varnuser1").empty(); }, 60000ms))
        << c.everything(sid);
    EXPECT_TRUE(contains(slurp(exits.dir.file(k.name + ".epilog")), "VARN_PROLOG_EXIT_CODE=" + k.exit_code + "\n"));
    EXPECT_FALSE(fs::exists(c.work + "/" + k.name + ".uepilog"));
    EXPECT_NE(slurp(c.work + "/" + k.name + ".out"), "ran\n");
  }

  // A user prolog past its limit removes the step; the user's epilog still
  // runs and sees how the prolog ended.
  std::string sid = c.submit("uhangs", "echo ran\n");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(waitFor([&] { return c.ended(sid, "REMOVED"); }, 90000ms)) << c.everything(sid);
  std::string message = "The prolog program, " + exits.dir.file("uprolog") + ", was terminated by a signal 15.";
  EXPECT_TRUE(waitFor([&] { return !c.mailWith(message, "To: varnuser1").empty(); }, 60000ms)) << c.everything(sid);
  EXPECT_TRUE(contains(slurp(c.work + "/uhangs.uepilog"), "VARN_USER_PROLOG_EXIT_CODE=15\n"));
  EXPECT_NE(slurp(c.work + "/uhangs.out"), "ran\n");

  // A user prolog that ends while something it left holds its output open:
  // its lines count, and the step goes on.
  sid = c.submit("uleaves", "echo \"LEFT=$LEFT\"\n");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(waitFor([&] { return c.ended(sid, "COMPLETED"); }, 90000ms)) << c.everything(sid);
  EXPECT_EQ(slurp(c.work + "/uleaves.out"), "LEFT=yes\n");

  sid = c.submit("noinput", "cat\n", "#VNR input = nosuch.in\n");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(waitFor([&] { return contains(c.schedLog(), "REJECT_STEP: Step " + sid + " reject_count="); }, 90000ms))
      << c.everything(sid);
  EXPECT_TRUE(contains(c.starterLog(sid), "Cannot open stdin file. " + c.work + "/nosuch.in")) << c.everything(sid);
}

// A starter that dies while its task runs is replaced by a recovery
// starter, which reads the step's status file: both epilogs run, the user's
// with the variables the user prolog set and the exit code it ended with,
// and the step ends VACATED.
TEST(PrologEpilogEndToEnd, ARecoveryStarterRunsTheEpilogsWithTheRecordedEnvironment) {
  ASSERT_TRUE(harness::mungeRunning());
  Exits exits;
  ExitsCluster c(exits);
  ASSERT_TRUE(c.start());
  std::string sid = c.submit("recovers", "echo \"started FOO=$FOO\"\nsleep 20\n");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(waitFor([&] { return contains(slurp(c.work + "/recovers.out"), "started FOO=bar"); }, 90000ms))
      << c.everything(sid);
  int pid = c.starterPid(sid);
  ASSERT_GT(pid, 0);
  // The first starter's own epilogs have not run.
  EXPECT_FALSE(fs::exists(c.work + "/recovers.uepilog"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return c.ended(sid, "VACATED"); }, 90000ms)) << c.everything(sid) << c.starterLogs();
  EXPECT_TRUE(contains(c.starterLogs(), "Starter is running in recovery mode.")) << c.starterLogs();
  std::string uepilog = slurp(c.work + "/recovers.uepilog");
  for (const std::string& want : std::vector<std::string>{"whoami=varnuser1", "FOO=bar", "LAST=tail",
                                                          "VARN_USER_PROLOG_EXIT_CODE=0", "VARN_PROLOG_EXIT_CODE=0",
                                                          "VARN_STEP_ID=" + sid, "VARN_JOB_NAME=recovers"})
    EXPECT_TRUE(contains(uepilog, want + "\n")) << want << "\n" << uepilog << c.starterLogs();
  std::string epilog = slurp(exits.dir.file("recovers.epilog"));
  EXPECT_TRUE(contains(epilog, "VARN_STEP_ID=" + sid + "\n")) << epilog << c.starterLogs();
  EXPECT_FALSE(contains(epilog, "FOO=bar")) << epilog;
}

// An administrator's prolog that cannot be executed (it lost its execute
// bits after the node daemon started) tells the starter so over the
// starter's socket; the step is rejected with that message and goes on to
// the administrator's epilog.
TEST(PrologEpilogEndToEnd, APrologThatCannotStartReportsOverTheStartersSocket) {
  ASSERT_TRUE(harness::mungeRunning());
  Exits exits;
  ExitsCluster c(exits);
  ASSERT_TRUE(c.start());
  ASSERT_EQ(chmod(exits.dir.file("prolog").c_str(), 0644), 0);
  std::string sid = c.submit("noprolog", "echo ran\n");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(waitFor([&] { return contains(c.schedLog(), "REJECT_STEP: Step " + sid + " reject_count="); }, 90000ms))
      << c.everything(sid);
  std::string slog = c.starterLog(sid);
  EXPECT_TRUE(contains(slog, "Receiving startup failure message from child starter.\n")) << slog;
  EXPECT_TRUE(contains(slog, "Cannot exec process for prolog. errno=13 [Permission denied]")) << slog;
  EXPECT_TRUE(waitFor([&] { return fs::exists(exits.dir.file("noprolog.epilog")); }, 30000ms)) << slog;
  EXPECT_NE(slurp(c.work + "/noprolog.out"), "ran\n");
}

// The administrator's prolog runs as the administrator only when nobody
// else could have changed it: one in a folder everybody may write, one its
// group may write, and one another user owns are not run, and the step is
// refused with a message naming the file that fails.
TEST(PrologEpilogEndToEnd, APrologOthersCouldChangeIsNotRun) {
  ASSERT_TRUE(harness::mungeRunning());
  Exits exits;
  ExitsCluster c(exits);
  ASSERT_TRUE(c.start());
  const std::string dir = exits.dir.path(), prolog = exits.dir.file("prolog");
  struct Case {
    std::string name;
    std::function<void()> make, undo;
    std::string message;  // in the starter's log
  } cases[] = {
      {"openfolder", [&] { chmod(dir.c_str(), 0777); }, [&] { chmod(dir.c_str(), 0755); },
       "The prolog program " + prolog + " is not run: " + dir + " (mode 0777) is writable by others."},
      {"groupfile", [&] { chmod(prolog.c_str(), 0775); }, [&] { chmod(prolog.c_str(), 0755); },
       "The prolog program " + prolog + " is not run: " + prolog + " (mode 0775) is writable by its group."},
      {"userfile", [&] { chown(prolog.c_str(), uidOf("varnuser1"), static_cast<gid_t>(-1)); },
       [&] { chown(prolog.c_str(), 0, static_cast<gid_t>(-1)); },
       "The prolog program " + prolog + " is not run: " + prolog + " is owned by uid " +
           std::to_string(uidOf("varnuser1")) + ", not by root or the administrator."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.make();
    std::string sid = c.submit(k.name, "echo ran\n");
    ASSERT_FALSE(sid.empty());
    EXPECT_TRUE(waitFor([&] { return contains(c.starterLogs(), k.message); }, 90000ms)) << c.everything(sid);
    EXPECT_TRUE(waitFor([&] { return contains(c.schedLog(), "REJECT_STEP: Step " + sid + " reject_count="); },
                        90000ms))
        << c.everything(sid);
    EXPECT_FALSE(fs::exists(exits.dir.file(k.name + ".prolog")));
    EXPECT_NE(slurp(c.work + "/" + k.name + ".out"), "ran\n");
    k.undo();
  }
}

}  // namespace
