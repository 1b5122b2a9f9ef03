// FileSystemMonitor: the master's watch over the free space and free inodes
// of the file systems its daemons write to (log, save-logs, spool, execute,
// history and reservation history directories).
// Input:  the directories and the twelve marks of the cluster configuration
//         (FS_NOTIFY, FS_SUSPEND, FS_TERMINATE, INODE_NOTIFY, INODE_SUSPEND,
//         INODE_TERMINATE: lower and upper mark each) and FS_INTERVAL
//         (minutes); statfs of each directory.
// Action: one monitor per file system and kind (space, inodes), however
//         many directories lie on it, each with a terminate, a suspend and a
//         notify threshold.  A threshold's low action runs once when the free
//         amount falls strictly below its lower mark, its high action once
//         when it rises strictly above its upper mark again.  Notify mails;
//         suspend mails, stops logging, drains the daemons and switches
//         accounting off for the directories of that file system (undone by
//         its high action); terminate mails and shuts the machine's daemons
//         down.
// Caveat: checks run on the timer's thread without the control lock.  A
//         file system that reports no inode limit (f_files 0, or the type
//         that never limits them) gets no inode monitor.  Intervals are
//         capped at 35,791 minutes (the timer's 32-bit milliseconds).
#pragma once

#include <sys/vfs.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/thread/IntervalTimer.h"

namespace master {

class Master;

// A value as the monitor's lines print it: bytes with "B" and a scale
// ("16.000 MB (16777216 B)"), or a plain count without unit.
std::string scaledNumber(long long value, const std::string& unit);

enum Direction_t { GOING_UP = 0, GOING_DOWN = 1 };

class Threshhold {
 public:
  Threshhold(std::string name, std::string unit, long long lower, long long upper, Master* master);
  virtual ~Threshhold() = default;
  virtual void setLogs(int) {}
  virtual void setSavelogs(int) {}
  virtual void setSchedd(int) {}
  virtual void setStartd(int) {}
  virtual void setHistory(int) {}
  virtual void setReservationHistory(int) {}
  virtual void lowAction(const std::string&) {}
  virtual void highAction(const std::string&) {}

  // Records `value` and runs an action on a crossing.
  void check(long long value, const std::string& msg);
  // Logs `content` and mails it to the administrators (when a master is set).
  void tellAdministrator(const std::string& subject, const std::string& content);

  std::string _name, _unit;
  long long _current_value = 0;
  long long _lower_threshhold, _upper_threshhold;
  Master* _master;
  long long _prev_value;
  Direction_t _direction = GOING_DOWN;
};

class NotifyThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void lowAction(const std::string& msg) override;
  void highAction(const std::string& msg) override;
};

class SuspendThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void setLogs(int on) override { _logs = on & 1; }
  void setSavelogs(int on) override { _savelogs = on & 1; }
  void setSchedd(int on) override { _schedd = on & 1; }
  void setStartd(int on) override { _startd = on & 1; }
  void setHistory(int on) override { _history = on & 1; }
  void setReservationHistory(int on) override { _reservation_history = on & 1; }
  void lowAction(const std::string& msg) override;
  void highAction(const std::string& msg) override;

  unsigned _logs : 1 = 0, _savelogs : 1 = 0, _schedd : 1 = 0, _startd : 1 = 0, _history : 1 = 0,
      _reservation_history : 1 = 0;

 private:
  void act(const std::string& msg, bool low);
};

class TerminateThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void lowAction(const std::string& msg) override;
};

class FileSystemMonitor {
 public:
  explicit FileSystemMonitor(const std::string& dir, const struct statfs& info);
  virtual ~FileSystemMonitor() = default;
  virtual void check() = 0;
  // The kind's word in its lines ("FileSystemSizeMonitor", ...).
  virtual const char* kindName() const = 0;

  void addDir(const std::string& dir);
  void addThreshhold(std::unique_ptr<Threshhold> t) { _threshholds.push_back(std::move(t)); }
  // Re-reads the statistics of the first directory; 1 on success.
  int refresh();
  void setLogs(int on);
  void setSavelogs(int on);
  void setSchedd(int on);
  void setStartd(int on);
  void setHistory(int on);
  void setReservationHistory(int on);
  // The two words of the file-system id.
  unsigned fsidWord(int i) const;
  // Builds the description once, then checks every threshold with `value`.
  void checkThreshholds(long long value);

  std::vector<std::string> _directories;
  std::vector<std::unique_ptr<Threshhold>> _threshholds;
  std::string _msg;
  struct statfs _fs_info {};
};

class FileSystemSizeMonitor : public FileSystemMonitor {
 public:
  using FileSystemMonitor::FileSystemMonitor;
  void check() override;
  const char* kindName() const override { return "FileSystemSizeMonitor"; }
  // The monitor of `list` whose file system holds `dir` (with `dir` added),
  // else a new one appended to `list`; null when `dir` cannot be examined.
  static FileSystemMonitor* create(const std::string& dir, std::vector<std::unique_ptr<FileSystemMonitor>>& list);
};

class FileSystemInodeMonitor : public FileSystemMonitor {
 public:
  using FileSystemMonitor::FileSystemMonitor;
  void check() override;
  const char* kindName() const override { return "FileSystemInodeMonitor"; }
  static FileSystemMonitor* create(const std::string& dir, std::vector<std::unique_ptr<FileSystemMonitor>>& list);
};

// Checks its monitors at once and then every interval.
class FileSystemIntervalTimer : public IntervalTimer {
 public:
  FileSystemIntervalTimer(std::vector<std::unique_ptr<FileSystemMonitor>> monitors, int minutes);
  ~FileSystemIntervalTimer() override;
  void IntervalAction() override { work(); }
  void work();
  // Stops the timer, waits for a check in progress and deletes the timer.
  static void destroy(void* timer);

  int _interval;
  std::vector<std::unique_ptr<FileSystemMonitor>> _monitors;
};

// The longest interval in minutes (its milliseconds fit a signed 32 bits).
constexpr int kMaxFsIntervalMinutes = 35791;

}  // namespace master
