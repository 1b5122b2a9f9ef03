// SubmitReturn: the texts and the outcome a job-queue daemon owes the
// submitter that waits on a job it sends to another cluster.
// Input:  post(): a job id, the kind (progress or final), the command the
//         text belongs to, a return code and the text; the waiting side
//         opens a channel for the job id first and takes what comes.
// Action: keeps the records of each open channel in order until the
//         waiting side takes them; a record for a job nobody waits on is
//         dropped (the caller has logged it).
// Caveat: at most one channel per job id (a second open answers false);
//         each channel holds at most kMaxRecords records, further progress
//         is dropped and only a final record still gets in.
#pragma once

#include <string>

class VnStream;

class SubmitReturn {
 public:
  enum DataType { INTERMEDIATE_DATA = 0, FINAL_DATA = 1 };
  static constexpr int kMaxRecords = 64;

  struct Record {
    int data_type = INTERMEDIATE_DATA;
    int command = 0;
    int return_code = 0;
    std::string text;
    // A query's answer objects, as routed (see kObjectsFollow); empty for a
    // text-only record.
    std::string objects;
  };
  // On the wire, a record that carries objects (a final one only) has this
  // bit in its kind and the objects, as bytes of at most kMaxObjects, after
  // its text.
  static constexpr int kObjectsFollow = 0x100;
  static constexpr int kMaxObjects = 16 * 1024 * 1024;

  // A channel for `job_id`; false when one is open already.
  static bool open(const std::string& job_id);
  static void close(const std::string& job_id);
  // Hands a record to the channel of `job_id`; false when none is open.
  static bool post(const std::string& job_id, const Record& r);
  // A record of a text that a peer (or this daemon, for a peer) returns to
  // the waiting command, as that command shows it: the line ends that
  // close it dropped, escaped, cut at kMaxShownText bytes.
  static constexpr size_t kMaxShownText = 4096;
  static Record peerText(int data_type, int command, int return_code, const std::string& text);
  // Waits at most `timeout_ms` for the next record of `job_id`; false on
  // time-out or when no channel is open.
  static bool next(const std::string& job_id, Record& r, int timeout_ms);

  // Writes the records of `job_id` to `s` (one record each: int kind, int
  // command, int rc, string text) until the final one or for at most
  // `wait_ms`; then `on_time_out`, if given, as the final one. Call it with
  // the control lock lent out. False when the stream failed.
  static bool relay(VnStream& s, const std::string& job_id, int wait_ms, const Record* on_time_out);
  // Writes one record as relay() does; false when the stream failed.
  static bool write(VnStream& s, const Record& r);
  // Reads one record written by relay(), its text at most kMaxText bytes,
  // its objects at most kMaxObjects and its kind 0 or 1; false when it is
  // none.
  static constexpr int kMaxText = 64 * 1024;
  static bool read(VnStream& s, Record& r);
};
