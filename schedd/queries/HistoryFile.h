// HistoryFile, JobHistoryFile, ReservationHistoryFile: the job-queue
// daemon's two append-only accounting files in the spool area.
// Input:  the file's path and permission (the cluster's history permission
//         text, empty means 0660); steps of finished work (job history),
//         ended reservations (reservation history); the accounting merge
//         command's request (GetHistory, 49) through init/complete.
// Action: the job history file is an XDR record stream: one record per step
//         written, the step's job routed under the word job-queue daemon to
//         history file (0x27000000) with that step alone among its steps;
//         each record is ended, flushed and synchronised to disk, or, when
//         any of that fails, the file is cut back to where the record began
//         (a record is in the file whole or not at all).  A failed job
//         record is logged; the first of a run of failures mails the
//         administrators, and accounting stays on, so the next record is
//         tried again.  Readers skip damaged bytes to the next record.  The
//         reservation history file gets one text line per occurrence; a
//         failed one turns that accounting off (A_RES cleared) and mails.
// Caveat: every operation takes `lock` for writing; init() keeps it until
//         complete(), so an append waits while a collector reads the file.
//         A caller that holds a step's lock takes the history lock inside it.
#pragma once

#include <functional>
#include <string>

#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"

class Context;
class Step;
class VnStream;

namespace schedd {

class HistoryFile {
 public:
  HistoryFile(const string& path, const string& permission, const char* lock_name);
  virtual ~HistoryFile();

  virtual void open();
  virtual void close();
  virtual void append(Context* object) = 0;
  // Takes `lock` and keeps it: -2 no file, -1 empty, 1 ready (at its start).
  virtual int init();
  // Truncates when asked, closes unless accounting stays on, releases `lock`.
  virtual void complete(int truncate);
  virtual bool acctEnabled() = 0;

  const string& path() const { return history_file; }
  int fd() const { return historyFd; }
  // The file mode the permission text gives (0660 when empty or unreadable).
  static int modeOf(const string& permission);
  void setMode(int mode) { mode_ = mode; }

  string history_file;
  int historyFd = -1;
  Semaphore lock{1, 0, SEM_DEFAULT};

 protected:
  void lockWrite(const char* function);
  void unlock(const char* function);
  int mode_;
  const char* lock_name_;
};

class JobHistoryFile : public HistoryFile {
 public:
  JobHistoryFile(const string& path, const string& permission);
  ~JobHistoryFile() override;

  void open() override;
  void close() override;
  // Appends one record for the step (a Step*), then sets its history_written.
  void append(Context* step) override;
  // Whether a record of the file names the step id (as an XDR string);
  // the records are read as bytes, nothing of them is decoded.
  bool holdsStep(const string& step_id);
  // Calls `fn` with each whole record's bytes (the fragments joined) of the
  // file open on `fd`, read from its current offset, until `fn` answers
  // true; damaged bytes between records are skipped.  Answers how many
  // damaged parts were skipped.
  static int forEachRecord(int fd, const std::function<bool(const std::string&)>& fn);
  bool acctEnabled() override;
  void display_step_usage(Step* step);

  VnStream* historyStream = nullptr;

 private:
  // Set by a failed write (the administrators were mailed), cleared by the
  // next record written.
  bool failing_ = false;
};

class ReservationHistoryFile : public HistoryFile {
 public:
  ReservationHistoryFile(const string& path, const string& permission);
  ~ReservationHistoryFile() override;

  // Appends the reservation's history lines (one per occurrence to record).
  void append(Context* reservation) override;
  bool acctEnabled() override;
};

}  // namespace schedd
