// Printer: where log lines go.  PrinterObj is one output (a file, standard
// output or error, the program's rotating log file); Printer is the object
// dprintfx writes through, holding the enabled debug categories and one
// output; DaemonLog describes a daemon's log as its configuration gives it.
// Input:  message texts, already formatted.
// Action: a PrinterObj writes what it is handed and owns (deletes) the text;
//         Printer adds the time prefix at the start of each line and passes
//         it on, under one lock, so lines of different threads never mix.
// Caveat: the default printer exists from the first log call on (standard
//         error until a log is opened); setDefPrinter replaces it, taking a
//         reference, and setDefPrinter(nullptr) leaves the program without
//         one (nothing is written) until the next one is set.
#pragma once

#include <atomic>
#include <deque>
#include <cstdio>
#include <mutex>
#include <string>

#include "lib/util/String.h"

// One output of a printer.  Reference-counted: the last rel_ref deletes it.
class PrinterObj {
 public:
  PrinterObj() = default;
  PrinterObj(const PrinterObj&) = delete;
  PrinterObj& operator=(const PrinterObj&) = delete;
  virtual ~PrinterObj();

  virtual int open(char* path) = 0;
  // Writes `str` and deletes it; answers the number of characters written.
  virtual int dprintfx(string* str) = 0;
  virtual int dcopy(char* path) = 0;
  virtual const char* getName() = 0;
  virtual FILE* get_fp() { return nullptr; }
  virtual void disablePrint() {}
  virtual void flushPrint() {}

  int get_ref();
  int rel_ref();

 protected:
  std::mutex ref_lock;
  int ref_count = 0;
};

// Writes to a standard I/O file, with an optional lock around each write.
class PrinterToFile : public PrinterObj {
 public:
  // `name` is the path (or "stdout"/"stderr"), `mode` the fopen mode.
  PrinterToFile(const char* name, const char* mode, bool locked = true);
  ~PrinterToFile() override;

  int open(char* path) override;
  int dprintfx(string* str) override;
  int dcopy(char*) override { return -1; }
  const char* getName() override { return name_.c_str(); }
  const string& name() const { return name_; }
  FILE* get_fp() override { return fp_; }
  void flushPrint() override {}

 protected:
  string name_;
  string mode_;
  FILE* fp_ = nullptr;
  bool own_fp_ = false;
  std::mutex* lock_ = nullptr;
};

class PrinterToStdout : public PrinterToFile {
 public:
  explicit PrinterToStdout(const char* name = "stdout", unsigned flags = 0);
  unsigned flags = 0;
  int open(char*) override { return 0; }
};

class PrinterToStderr : public PrinterToFile {
 public:
  explicit PrinterToStderr(const char* name = "stderr", unsigned flags = 0);
  unsigned flags = 0;
  int open(char*) override { return 0; }
};

// The program's log file: appended to (or emptied at open), and renamed to
// "<path>.old" when the next text would take it past its size limit.
class PrinterToLogFile : public PrinterToFile {
 public:
  PrinterToLogFile(const char* path, long long max_size, bool truncate_on_open);
  // Answers 0 or -errno.
  int open(char* path) override;
  int dprintfx(string* str) override;

 private:
  int reopen(bool truncate);
  long long max_size_;
  bool truncate_;
  long long size_ = 0;
};

// The printer of the daemons and programs: built without an output
// (standard error) and given its log by init(DaemonLog).
class VnPrinter;

// A daemon's log as its configuration describes it.
struct DaemonLog {
  string _file_name;
  string _debug_flags;
  long long _max = 0;
  int _truncate = 0;
  long long _max_buffer_log = 0;
};

class Printer {
 public:
  // Takes a reference on `out` (standard error when null).
  explicit Printer(PrinterObj* out = nullptr, unsigned long long debug = 0);
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer();

  // The default printer, or null after setDefPrinter(nullptr).
  static Printer* defPrinter();
  // As defPrinter, making a standard-error printer the default when there
  // is none (for the configuration calls).
  static Printer* defPrinterOrNew();
  // Makes `p` the default printer (taking a reference).
  static void setDefPrinter(Printer* p);

  // Message catalog and program name.  Only the default texts exist, so the
  // catalog is remembered, not opened; the program name becomes the one
  // dprintf_command() answers.  Answers 0.
  int catalog(const char* catalog_name, const char* program, int);
  // A text written after the time prefix of every line (" vnuserproxy(-i) ").
  void setLabel(const char* label);

  int get_ref();
  // Drops a reference; the last one deletes the printer; a count below 0
  // ends the program.
  int rel_ref();

  // Sets up the log from a daemon's description; answers 0 or -errno.
  int init(const DaemonLog& log);

  // Opens `path` as this printer's output (see PrinterToLogFile); answers 0
  // or -errno, keeping the old output on failure.
  int openLog(const char* path, long long max_size, bool truncate_on_open);
  // The path of the log file opened last, or "" when the output is another.
  std::string logPath();

  // Replaces the output (takes a reference on `out`).
  void setOutput(PrinterObj* out);
  std::string outputName();

  void setDebug(unsigned long long bits) { debug_ = bits; }
  unsigned long long debug() const { return debug_; }
  bool isWritten(unsigned long long flags) const;

  // Writes one formatted message (adds the time prefix at line starts).
  void print(const std::string& text);
  // Appends the file at `path` as it is (its lines keep their own time
  // prefixes), all of it under the printer's lock, so no other line comes
  // between; answers the bytes written, or -1 when the file cannot be read.
  long long appendFile(const std::string& path);

  void disablePrint() { disabled_ = true; }
  void enablePrint() { disabled_ = false; }
  bool printing() const { return !disabled_; }
  // The log buffer: with a size > 0, the lines of debug categories that are
  // not enabled are kept in memory (the newest ones, up to that many bytes),
  // so that a failing program can still write them out.  dumpLogsToFile
  // writes them to the output and empties the buffer: 0, -3 when there is
  // no buffer, -4 when it is empty.
  void setLogBuffer(long long bytes);
  bool buffering() const { return buffer_max_.load() > 0; }
  void bufferLine(const std::string& text);
  int dumpLogsToFile();

  void captureBegin();
  std::string captureEnd();

 private:
  std::mutex lock_;
  PrinterObj* out_ = nullptr;
  std::atomic<unsigned long long> debug_{0};
  std::atomic<bool> disabled_{false};
  bool at_line_start_ = true;
  std::string log_path_;
  std::string label_;
  std::string catalog_;
  std::atomic<long long> buffer_max_{0};
  std::deque<std::string> buffer_;
  long long buffer_size_ = 0;
  bool capturing_ = false;
  std::string capture_;
  std::mutex ref_lock_;
  int ref_count_ = 0;
};

class VnPrinter : public Printer {
 public:
  explicit VnPrinter(int flags = 1) : Printer(nullptr, 0), flags(flags) {}
  int flags;
};
