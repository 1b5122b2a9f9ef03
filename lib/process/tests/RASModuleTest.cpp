// Tests of the RAS log: enable rules of printMsg and printVOSKMsg, the
// writer appending records to the log file, roll-over, and the record text.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/process/RASModule.h"
#include "lib/process/RASMsg.h"
#include "tests/harness/Harness.h"

namespace {

using harness::TempDir;

// A file that cannot be opened gives an empty list, since the first read already fails, so a
// missing log shows up as a wrong line count.
std::vector<std::string> lines_of(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Names come back without the folder and in whatever order the directory yields them, so callers
// join them to dir and must not rely on the order. Skipping names that start with a dot drops the
// "." and ".." entries, which would upset the file counts.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// Fields count from 0: in the text a\|b|c, field 0 is a\|b and field 1 is c.
std::string field(const std::string& line, int n) {  // fields split on unescaped "|"
  int k = 0;
  std::string cur;
  for (size_t i = 0; i < line.size(); ++i) {
    // An escape and the character after it are copied together, so a bar behind a backslash never
    // ends a field and the backslash stays in the result. A backslash at the very end of the line
    // has no partner and is copied as plain text.
    if (line[i] == '\\' && i + 1 < line.size()) {
      cur += line[i];
      cur += line[++i];
      continue;
    }
    if (line[i] == '|') {
      if (k == n) return cur;
      ++k;
      cur.clear();
      continue;
    }
    cur += line[i];
  }
  // The last field has no bar after it, so it is returned here and not in the loop. When n is past
  // the last field, the marker text keeps that apart from a field that is present but empty.
  return k == n ? cur : "<none>";
}

}  // namespace

TEST(RASModule, NotReadyQueuesNothing) {
  TempDir t;
  RASModule m((t.path() + "/missing/SCHEDD.RAS").c_str(), 10, 1000, "/usr/bin/vnrasmrg", "python", "w");
  // The flags are turned on first, so that the refusals below come from a log whose folder does
  // not exist and not from a module left disabled.
  m.processTraceFlags("ALL");
  EXPECT_FALSE(m.isEnvEnabled());
  RASMsg a(RAS_INFO);
  EXPECT_EQ(m.printMsg(&a), -1);
  EXPECT_EQ(m.printVOSKMsg(&a), -1);
  EXPECT_EQ(m._msg_queue.count, 0);
}

TEST(RASModule, EnableRulesAndRecordsReachTheLog) {
  TempDir t;
  std::string path = t.path() + "/SCHEDD.RAS";
  {
    RASModule m(path.c_str(), 10, 1000, "/usr/bin/vnrasmrg", "python", "w");
    ASSERT_TRUE(m.isEnvEnabled());
    EXPECT_FALSE(m.isEnabledJL());

    RASMsg rej(RAS_INFO);
    rej.setSubject("%s", "node1.1.0");
    rej.setEventId("VN002001");
    rej.setMsgType(RAS_ERROR);
    rej.setReporter("%s:%s", "node1", "Varn_schedd");
    rej.setMsg("Step %s has been rejected on node %s.\n", "node1.1.0", "node2");
    rej.setDetail("Reason for rejection: %s", "bad | thing");
    rej.setJobStepID("node1.1.0");
    // Disabled: printMsg refuses, printVOSKMsg writes and leaves it disabled.
    EXPECT_EQ(m.printMsg(&rej), -1);
    int n = m.printVOSKMsg(&rej);
    EXPECT_GT(n, 0);
    EXPECT_EQ(m._is_enable, false);

    EXPECT_EQ(m.processTraceFlags("DISPATCHING_CYCLE"), DISPATCHING_CYCLE);
    EXPECT_FALSE(m.isEnabledJL());
    EXPECT_EQ(m.processTraceFlags("JOBLIFE_CYCLE"), JOBLIFE_CYCLE);
    EXPECT_TRUE(m.isEnabledJL());
    RASMsg jl(RAS_INFO);
    jl.setSubject("State of step %s changed, driven by a %s.", "node1.1.0", "system event");
    jl.setDetail(">:Step has completed.");
    // The appended text joins the detail with no separator, as field 9 of the second record shows.
    jl.appendDetail(">:Return code is %d.", 0);
    EXPECT_GT(m.printMsg(&jl, "test", 7), 0);
    // Switching the module off outweighs the JOBLIFE_CYCLE flag given above.
    m.setEnable(false);
    EXPECT_FALSE(m.isEnabledJL());
    EXPECT_EQ(m.printMsg(&jl), -1);
    m.finalize();
    EXPECT_FALSE(m.isEnvEnabled());
  }
  std::vector<std::string> l = lines_of(path);
  // Four print calls were made, but the two that returned -1 leave nothing in the file.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(field(l[0], 0), "VN002001");
  EXPECT_EQ(field(l[0], 1), "RAS_ERROR");
  EXPECT_EQ(field(l[0], 4), "node1:Varn_schedd");
  EXPECT_EQ(field(l[0], 6), "node1.1.0");
  // The line break that ended the message is stored as a backslash and an n, so the record still
  // takes one line.
  EXPECT_EQ(field(l[0], 8), "Step node1.1.0 has been rejected on node node2.\\n");
  EXPECT_EQ(field(l[0], 9), "Reason for rejection: bad \\| thing");
  EXPECT_EQ(field(l[1], 7), "State of step node1.1.0 changed, driven by a system event.");
  EXPECT_EQ(field(l[1], 9), ">:Step has completed.>:Return code is 0.");
  EXPECT_EQ(field(l[1], 14), "test");
  EXPECT_EQ(field(l[1], 15), "7");
}

// A full log goes to the loading program, which runs with the daemon's
// rights: a loader in a folder anybody may write is not run, and the log
// says which file; one nobody else could change loads every full log.
TEST(RASModule, FullLogsGoOnlyToALoaderNobodyElseCouldChange) {
  TempDir t;
  struct Case {
    const char* what;
    bool open_folder;
  } cases[] = {{"trusted", false}, {"open", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = t.file(std::string(c.what) + "-ras");
    const std::string bin = t.file(std::string(c.what) + "-bin");
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(bin);
    ::chmod(bin.c_str(), c.open_folder ? 0777 : 0755);
    const std::string loader = bin + "/load";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything runs it.
    std::ofstream(loader) << "#!/bin/sh\ntouch \"$1.loaded\"\n";
    ::chmod(loader.c_str(), 0755);
    const std::string path = folder + "/SCHEDD.RAS";
    dprintf_capture_begin();
    {
      // At three records to a log, the four printed below fill one log and start the next.
      RASModule m(path.c_str(), 2, 3, loader.c_str(), "/bin/sh", "w");
      m.processTraceFlags("ALL");
      for (int i = 0; i < 4; ++i) {
        RASMsg r(RAS_INFO);
        r.setMsg("record %d", i);
        ASSERT_GT(m.printMsg(&r), 0);
      }
      m.finalize();
    }
    const std::string log = dprintf_capture_end();
    auto loaded = [&] {
      // The suffix has seven characters; testing the size first keeps f.size() - 7 from wrapping
      // around on a shorter name.
      for (const std::string& f : files_in(folder))
        if (f.size() > 7 && f.compare(f.size() - 7, 7, ".loaded") == 0) return true;
      return false;
    };
    if (c.open_folder) {
      EXPECT_NE(log.find("The program " + loader + " is not run for "), std::string::npos) << log;
      EXPECT_NE(log.find(bin), std::string::npos) << log;
      EXPECT_FALSE(loaded());
    } else {
      EXPECT_EQ(log.find("is not run"), std::string::npos) << log;
      // The loader makes its marker in a process of its own, perhaps after finalize has returned,
      // so the folder is read again until the marker appears.
      EXPECT_TRUE(harness::waitFor(loaded)) << log;
    }
  }
}

TEST(RASModule, EarlierLogIsKeptAndFullLogsRollOver) {
  TempDir t;
  const std::string folder = t.file("ras");  // a folder of the logs alone
  std::filesystem::create_directories(folder);
  std::string path = folder + "/SCHEDD.RAS";
  {
    std::ofstream old(path);
    old << "record of an earlier run\n";
  }
  {
    RASModule m(path.c_str(), 2, 3, "", "", "w");
    m.processTraceFlags("ALL");
    for (int i = 0; i < 7; ++i) {
      RASMsg r(RAS_INFO);
      r.setMsg("record %d", i);
      ASSERT_GT(m.printMsg(&r), 0);
    }
    m.finalize();
  }
  // Seven records at three to a log split into 0 to 2, 3 to 5, and 6 alone in the current log.
  std::vector<std::string> files = files_in(folder);
  // The earlier log, two full logs of three records, and the current one.
  EXPECT_EQ(files.size(), 4u);
  int records = 0;
  bool earlier = false;
  for (auto& f : files) {
    for (auto& line : lines_of(folder + "/" + f)) {
      if (line == "record of an earlier run")
        earlier = true;
      else
        ++records;
    }
  }
  EXPECT_TRUE(earlier);
  EXPECT_EQ(records, 7);
  EXPECT_EQ(lines_of(path).size(), 1u);
  EXPECT_EQ(field(lines_of(path)[0], 8), "record 6");
}

TEST(RASMsg, ReporterKeepsTheSecondTextAndDefaultModule) {
  RASMsg m(RAS_WARN, "subject", "message", nullptr, nullptr);
  m.setReporter("%s on %s", "first", "host");
  m.setReporter("%s on %s", "Varn_schedd", "node1");
  EXPECT_STREQ(m._msg.reporter, "Varn_schedd on node1");
  EXPECT_STREQ(m._msg.subject.rep, "subject");
  EXPECT_STREQ(m._msg.detail.rep, "");
  // The text is copied within this statement because the object toString returns may not outlive
  // it.
  std::string s = m.toString().rep;
  EXPECT_EQ(s.back(), '\n');
  // The first line break is also the last character, so the record holds exactly one.
  EXPECT_EQ(s.find('\n'), s.size() - 1);

  TempDir t;
  // Allocated with new because the last rel_ref deletes it; mod must not be used after that.
  auto* mod = new RASModule((t.path() + "/SCHEDD.RAS").c_str(), 10, 1000, "", "", "w");
  RASModule::setDefRASModule(mod);
  EXPECT_EQ(RASModule::getDefRASModule(), mod);
  EXPECT_EQ(mod->get_ref(), 2);
  EXPECT_EQ(mod->rel_ref(), 1);
  mod->rel_ref();  // deleted; the default is cleared with it
  EXPECT_EQ(RASModule::getDefRASModule(), nullptr);
}
