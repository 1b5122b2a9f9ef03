// The control request on a running master whose daemons are listeners that
// log every connection: an ordinary user is refused and nothing is sent,
// an administrator's orders reach exactly their daemons, an unknown type is
// answered -2, 121 mails once per reconfiguration, SHUTDOWN ends it all,
// and RECYCLE brings the master back on the same port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "master/tests/MasterFixture.h"

using namespace mastertest;
using harness::fileContains;
using harness::waitFor;

namespace {

// The control request of `type` (with class or event `words`) as `user`
// ("" for root, the administrator); the answer's text.
// `claims`: further values of the object (",SPEC=VALUE...").
std::string control(const MasterCluster& c, int type, const std::string& user = "", const std::string& words = "",
                    const std::string& claims = "") {
  std::string obj =
      "o:258{53001=i:" + std::to_string(type) + (words.empty() ? "" : ",53002=sa:" + words) + claims + "}";
  std::vector<std::string> argv;
  if (!user.empty()) argv = {"/usr/sbin/runuser", "-u", user, "--"};
  std::vector<std::string> rest = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", c.var("MASTER_PORT"),
                                   "71", obj, "eor", "?i"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  std::string out;
  harness::run(argv, out, 30000);
  return out;
}

int connections(const std::string& log, int cmd) {
  return harness::countLines(log, "CONNECTION command=" + std::to_string(cmd) + " ");
}

struct ListenerCluster {
  harness::TempDir bin;
  std::string schedd_log = bin.file("schedd.peer"), startd_log = bin.file("startd.peer"),
              cm_log = bin.file("cm.peer");
  std::unique_ptr<MasterCluster> cluster;

  explicit ListenerCluster(std::vector<std::string> sets = {}) {
    for (std::string s : {"RESOURCE_MGR_LIST=otherhost", "MASTER_DEBUG=D_FULLDEBUG", "STARTER=/bin/true"})
      sets.push_back(s);
    sets.push_back("SCHEDD=" + mastertest::listenerDaemon(bin, "Varn_schedd", schedd_log));
    sets.push_back("STARTD=" + mastertest::listenerDaemon(bin, "Varn_startd", startd_log));
    sets.push_back("NEGOTIATOR=" + mastertest::listenerDaemon(bin, "Varn_negotiator", cm_log));
    cluster = std::make_unique<MasterCluster>(sets, true);
    if (!cluster->ok()) return;
    std::ofstream(bin.file("Varn_schedd.port")) << cluster->port("SCHEDD_PORT") << "\n";
    std::ofstream(bin.file("Varn_startd.port")) << cluster->port("STARTD_PORT") << "\n";
    std::ofstream(bin.file("Varn_negotiator.port")) << cluster->port("NEGOTIATOR_PORT") << "\n";
  }
  bool listening() const {
    return waitFor([&] {
      return fileContains(schedd_log, "LISTENING") && fileContains(startd_log, "LISTENING") &&
             fileContains(cm_log, "LISTENING");
    }, 60000);
  }
};

TEST(MasterControl, RefusalsOrdersUnknownTypesAndShutdown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(harness::mungeRunning());
  ListenerCluster lc;
  ASSERT_TRUE(lc.cluster && lc.cluster->ok());
  const MasterCluster& c = *lc.cluster;
  harness::Process master({masterProgram(), "-f"}, c.dir().file("master.out"));
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("MASTER_PORT"), 60000)) << harness::readFile(c.log());
  ASSERT_TRUE(lc.listening()) << harness::readFile(c.log());

  // An ordinary user: -1, nothing sent, also when the request names the
  // administrator (uid 0, user root).
  EXPECT_NE(control(c, 6, "varnuser1").find("int -1"), std::string::npos);
  EXPECT_NE(control(c, 6, "varnuser1", "", ",37002=i:0,37004=s:root").find("int -1"), std::string::npos);
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.log(), "Only the Varnock administrator is permitted to issue control commands.");
  }));
  EXPECT_FALSE(fileContains(c.log(), "Got DRAINSCHEDD command"));

  // DRAINSCHEDD reaches the job-queue daemon only, DRAIN the node daemon only.
  EXPECT_NE(control(c, 6).find("int 0"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return connections(lc.schedd_log, 45) == 1; }, 60000)) << harness::readFile(c.log());
  EXPECT_TRUE(fileContains(c.log(), "Got DRAINSCHEDD command from \"root\" with uid = 0 on machine \""));
  EXPECT_NE(control(c, 4).find("int 0"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return connections(lc.startd_log, 45) == 1; }, 60000));
  // RESUMESCHEDD after it: the job-queue daemon's resume.
  EXPECT_NE(control(c, 13).find("int 0"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return connections(lc.schedd_log, 46) == 1; }, 60000));
  EXPECT_EQ(connections(lc.schedd_log, 45), 1);
  EXPECT_EQ(connections(lc.startd_log, 46), 0);

  // A class drain with classes goes to the node daemon; without, nowhere.
  EXPECT_NE(control(c, 7, "", "small").find("int 0"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return connections(lc.startd_log, 85) == 1; }, 60000));
  EXPECT_NE(control(c, 7).find("int 0"), std::string::npos);
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.log(), "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM");
  }));

  // The dump reaches the central manager and both daemons.
  EXPECT_NE(control(c, 19).find("int 0"), std::string::npos);
  EXPECT_TRUE(waitFor([&] {
    return connections(lc.schedd_log, 170) == 1 && connections(lc.startd_log, 170) == 1 &&
           connections(lc.cm_log, 170) == 1;
  }, 60000));

  // SIGUSR2 reaches every daemon.
  master.signal(SIGUSR2);
  EXPECT_TRUE(waitFor([&] {
    return fileContains(lc.schedd_log + ".usr2", "USR2") && fileContains(lc.startd_log + ".usr2", "USR2") &&
           fileContains(lc.cm_log + ".usr2", "USR2");
  }, 60000));

  // A type the master does not carry out.
  EXPECT_NE(control(c, 9).find("int -2"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "Got unknown command from \"root\""); }));

  // 121 mails once, again after a reconfiguration.
  auto disable = [&] {
    std::string out;
    return harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", c.var("MASTER_PORT"), "121",
                         "eor"},
                        out, 30000);
  };
  auto problemMails = [&] {
    int n = 0;
    for (const std::string& m : c.mails())
      if (fileContains(m, "6381-434 There is an error attempting to write to the SAVELOG directory")) ++n;
    return n;
  };
  EXPECT_EQ(disable(), 0);
  EXPECT_EQ(disable(), 0);
  EXPECT_TRUE(waitFor([&] { return harness::countLines(c.log(), "Command 121 (DisableSavelog) from user root") >= 2; }))
      << harness::readFile(c.log()) << harness::readFile(c.dir().file("master.out"));
  EXPECT_TRUE(waitFor([&] { return problemMails() == 1; }));
  EXPECT_NE(control(c, 3).find("int 0"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "Got RECONFIG command from"); }));
  // Reports sent until the reconfiguration has run: one more mail.
  EXPECT_TRUE(waitFor([&] {
    disable();
    return problemMails() == 2;
  }, 60000)) << c.allMail();
  EXPECT_EQ(disable(), 0);
  EXPECT_TRUE(waitFor([&] { return harness::countLines(c.log(), "Command 121 (DisableSavelog) from user root") >= 4; }));
  EXPECT_EQ(problemMails(), 2) << c.allMail();

  // SHUTDOWN: answered, logged, every daemon and the master end.
  EXPECT_NE(control(c, 1).find("int 0"), std::string::npos);
  int status = master.wait(120000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fileContains(c.log(), "Got SHUTDOWN command from \"root\" with uid = 0 on machine \""));
  for (std::string name : {"Varn_schedd", "Varn_startd", "Varn_negotiator"}) {
    int pid = lastPid(c.log(), name + " started, pid = ");
    EXPECT_TRUE(waitFor([&] { return !alive(pid); }, 60000)) << name;
  }
}

TEST(MasterControl, RecycleComesBackWithItsDaemonsOnTheSamePorts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(harness::mungeRunning());
  ListenerCluster lc;
  ASSERT_TRUE(lc.cluster && lc.cluster->ok());
  const MasterCluster& c = *lc.cluster;
  // The restarted master is no child of the test: ended here however the
  // test ends (its daemons with it).
  struct EndRestarted {
    const MasterCluster& c;
    ~EndRestarted() { endDetachedMaster(c); }
  } end_restarted{c};
  harness::Process master({masterProgram(), "-f"}, c.dir().file("master.out"));
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("MASTER_PORT"), 60000)) << harness::readFile(c.log());
  ASSERT_TRUE(lc.listening()) << harness::readFile(c.log());
  const std::string started = "Varn_master started on " + c.host() + ", pid = ";
  int first = lastPid(c.log(), started);
  int schedd = lastPid(c.log(), "Varn_schedd started, pid = ");
  EXPECT_NE(control(c, 2).find("int 0"), std::string::npos);
  // The old process image runs the program again; it hands over to a child.
  ASSERT_TRUE(waitFor([&] { return harness::countLines(c.log(), started) >= 2; }, 90000))
      << harness::readFile(c.log());
  int second = lastPid(c.log(), started);
  EXPECT_NE(second, first);
  EXPECT_NE(master.wait(60000), -1);
  EXPECT_TRUE(fileContains(c.log(), "Got RECYCLE command from \"root\""));
  // The same master port, and the daemons started again on theirs.
  ASSERT_TRUE(waitFor([&] { return control(c, 16).find("int -2") != std::string::npos; }, 60000))
      << harness::readFile(c.log());
  EXPECT_TRUE(waitFor([&] { return harness::countLines(c.log(), "Varn_schedd started, pid = ") >= 2; }, 60000));
  EXPECT_NE(lastPid(c.log(), "Varn_schedd started, pid = "), schedd);
  EXPECT_TRUE(waitFor([&] {
    return harness::countLines(lc.schedd_log, "LISTENING") >= 2 && harness::countLines(lc.startd_log, "LISTENING") >= 2;
  }, 60000)) << harness::readFile(c.log());
  EXPECT_TRUE(alive(second));
  EXPECT_NE(control(c, 1).find("int 0"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return !alive(second); }, 90000));
}

// The log folder and the spool on one small file system, the execute
// folder on another: the monitor mails below the notify mark, suspends
// (the log switched off, the job-queue daemon drained, the node daemon not)
// below the suspend mark, undoes it above the upper marks, and ends the
// master below the terminate mark.  `use(level)` takes the space or inodes
// of the log's file system that leave it at that level.
struct MonitorCase {
  std::vector<std::string> sets;
  std::string options;  // of the log's tmpfs
  std::string low_subject;
  int notify, suspend, recover, terminate;  // the levels of the four steps
  std::function<void(const std::string& log, int level)> use;
};

void monitorWarnsSuspendsUndoesAndStops(const MonitorCase& mc) {
  std::vector<std::string> sets = mc.sets;
  sets.push_back("ACCT=A_ON A_RES");
  ListenerCluster lc(sets);
  ASSERT_TRUE(lc.cluster && lc.cluster->ok());
  MasterCluster& c = *lc.cluster;
  const std::string log = c.var("LOG"), top = log.substr(0, log.rfind('/'));
  Tmpfs logs(mc.options, log), execute("size=16m,nr_inodes=1000", top + "/execute");
  ASSERT_TRUE(logs.ok() && execute.ok());
  ::mkdir((log + "/mail").c_str(), 0755);
  ::mkdir((log + "/spool").c_str(), 0755);
  ASSERT_TRUE(c.replaceInConfig("SPOOL = " + top + "/spool", "SPOOL = " + log + "/spool"));
  auto mailsWith = [&](const std::string& text) {
    int n = 0;
    for (const std::string& m : c.mails())
      if (fileContains(m, text)) ++n;
    return n;
  };
  const int kTick = 150000;  // a check a minute, with room for a loaded machine

  mc.use(log, mc.notify);  // below the notify mark at the first check
  harness::Process master({masterProgram(), "-f"}, c.dir().file("master.out"));
  ASSERT_TRUE(lc.listening()) << harness::readFile(c.log());
  ASSERT_TRUE(waitFor([&] { return mailsWith("Subject: " + mc.low_subject) == 1; }, kTick))
      << harness::readFile(c.log()) << c.allMail();
  EXPECT_TRUE(fileContains(c.log(), "Initializing file system monitor for log directory: " + log));
  EXPECT_EQ(mailsWith("Subject: Varnock suspended"), 0);

  mc.use(log, mc.suspend);
  ASSERT_TRUE(waitFor([&] { return mailsWith("Subject: Varnock suspended") == 1; }, kTick)) << c.allMail();
  EXPECT_EQ(mailsWith("\nVarnock logs are being stopped\nSchedd is being drained"), 1) << c.allMail();
  EXPECT_EQ(mailsWith("Startd is being drained"), 0) << c.allMail();
  EXPECT_TRUE(waitFor([&] { return connections(lc.schedd_log, 45) == 1; }, 60000));
  EXPECT_TRUE(waitFor([&] {
    return connections(lc.schedd_log, 111) >= 1 && connections(lc.startd_log, 111) >= 1 &&
           connections(lc.cm_log, 111) >= 1;
  }, 60000));
  EXPECT_EQ(connections(lc.startd_log, 45), 0);
  // The history files lie in the spool: accounting is switched off.
  EXPECT_EQ(mailsWith("\nAccounting is being turned off\nReservation accounting is being turned off"), 1)
      << c.allMail();
  EXPECT_TRUE(waitFor([&] {
    return connections(lc.schedd_log, 113) >= 1 && connections(lc.schedd_log, 145) >= 1;
  }, 60000));
  EXPECT_EQ(connections(lc.startd_log, 113), 0);

  mc.use(log, mc.recover);  // above every upper mark
  ASSERT_TRUE(waitFor([&] { return mailsWith("Subject: Varnock resumed") == 1; }, kTick)) << c.allMail();
  EXPECT_TRUE(waitFor([&] { return mailsWith("Subject: Filesystem Space recovered") == 1; }, 30000));
  EXPECT_EQ(mailsWith("\nVarnock logs are being resumed\nSchedd is being resumed"), 1) << c.allMail();
  EXPECT_TRUE(waitFor([&] { return connections(lc.schedd_log, 46) == 1; }, 60000));
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "Resuming logs"); }, 60000));
  EXPECT_EQ(mailsWith("\nAccounting is being turned on\nReservation accounting is being turned on"), 1)
      << c.allMail();
  EXPECT_TRUE(waitFor([&] {
    return connections(lc.schedd_log, 113) >= 2 && connections(lc.schedd_log, 145) >= 2;
  }, 60000));

  mc.use(log, mc.terminate);  // below the terminate mark
  int status = master.wait(kTick + 120000);
  ASSERT_NE(status, -1) << harness::readFile(c.log());
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(mailsWith("Subject: Varnock terminated"), 1) << c.allMail();
  EXPECT_EQ(mailsWith("Varnock is being terminated because Filesystem ID = "), 1) << c.allMail();
  mc.use(log, 0);
}

TEST(MasterControl, FileSystemMonitorWarnsSuspendsUndoesAndStops) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (tmpfs mounts)";
  ASSERT_TRUE(harness::mungeRunning());
  // A 16 MB file system; the level is the megabytes of a filler file.
  MonitorCase mc{{"FS_INTERVAL=1", "FS_NOTIFY=12mb,13mb", "FS_SUSPEND=8mb,9mb", "FS_TERMINATE=4mb,5mb"},
                 "size=16m",
                 "File System Size Low",
                 6, 10, 1, 13,
                 [](const std::string& log, int mb) {
                   std::ofstream f(log + "/filler", std::ios::trunc);
                   std::string block(1 << 20, 'x');
                   for (int i = 0; i < mb; ++i) f << block;
                 }};
  monitorWarnsSuspendsUndoesAndStops(mc);
}

TEST(MasterControl, InodeMonitorWarnsSuspendsUndoesAndStops) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (tmpfs mounts)";
  ASSERT_TRUE(harness::mungeRunning());
  // 400 inodes; the level is the count of empty files in a folder of their
  // own (the log, the mail and the folders take a few more).
  MonitorCase mc{{"FS_INTERVAL=1", "INODE_NOTIFY=300,320", "INODE_SUSPEND=200,220", "INODE_TERMINATE=100,120"},
                 "size=16m,nr_inodes=400",
                 "Available Inodes Low",
                 150, 250, 20, 330,
                 [](const std::string& log, int count) {
                   std::string dir = log + "/inodes";
                   ::mkdir(dir.c_str(), 0755);
                   for (int i = 0; i < 400; ++i) {
                     std::string f = dir + "/f" + std::to_string(i);
                     if (i < count)
                       std::ofstream(f, std::ios::app);
                     else
                       ::unlink(f.c_str());
                   }
                 }};
  monitorWarnsSuspendsUndoesAndStops(mc);
}

}  // namespace
