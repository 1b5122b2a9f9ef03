// SubmitReturn: the waiting submitters' channels.
#include "lib/process/SubmitReturn.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/util/String.h"

namespace {

// Keeps, per job id, a queue of records between the thread that posts them and the one that waits
// for them. All queues sit in one process-wide map under one mutex and one condition variable:
// post appends and wakes the waiters, next takes from the front, and relay loops over next and
// passes each record to write. read takes the fields in the order write sends them. A channel has
// to be open before the first post, and closing it discards whatever was not taken.
struct Channel {
  std::deque<SubmitReturn::Record> records;
};

std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::condition_variable& arrived() {
  static std::condition_variable c;
  return c;
}
std::map<std::string, Channel>& channels() {
  static std::map<std::string, Channel> c;
  return c;
}

}  // namespace

bool SubmitReturn::open(const std::string& job_id) {
  std::lock_guard<std::mutex> l(lock());
  // emplace leaves an existing entry alone, so a second open answers false without losing the
  // records already queued.
  return channels().emplace(job_id, Channel{}).second;
}

void SubmitReturn::close(const std::string& job_id) {
  std::lock_guard<std::mutex> l(lock());
  channels().erase(job_id);
}

SubmitReturn::Record SubmitReturn::peerText(int data_type, int command, int return_code, const std::string& text) {
  Record r;
  r.data_type = data_type;
  r.command = command;
  r.return_code = return_code;
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  // The line ends go before the escaping, so they neither show up escaped nor count towards the
  // limit: "done\n\n" is handled as "done".
  r.text = escapeForLog(t, kMaxShownText);
  return r;
}

bool SubmitReturn::post(const std::string& job_id, const Record& r) {
  {
    std::lock_guard<std::mutex> l(lock());
    auto it = channels().find(job_id);
    if (it == channels().end()) return false;
    auto& q = it->second.records;
    // True means that a channel exists, not that the record was kept. With 64 records queued, a
    // progress record is dropped, while a final one still goes in as the 65th.
    if (static_cast<int>(q.size()) >= kMaxRecords && r.data_type != FINAL_DATA) return true;
    q.push_back(r);
  }
  // Every channel shares this condition variable, so waking a single waiter could pick one for
  // another job and leave the right one asleep.
  arrived().notify_all();
  return true;
}

bool SubmitReturn::next(const std::string& job_id, Record& r, int timeout_ms) {
  std::unique_lock<std::mutex> l(lock());
  // The deadline is fixed once, so wake-ups meant for other jobs do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Looked up again on each pass: the wait gives up the mutex, and close may have erased the
    // entry meanwhile.
    auto it = channels().find(job_id);
    if (it == channels().end()) return false;
    if (!it->second.records.empty()) {
      r = std::move(it->second.records.front());
      it->second.records.pop_front();
      return true;
    }
    // A record can arrive just as the time runs out, so the queue is looked at once more and the
    // loop then takes what is there.
    if (arrived().wait_until(l, until) == std::cv_status::timeout) {
      it = channels().find(job_id);
      if (it == channels().end() || it->second.records.empty()) return false;
    }
  }
}

bool SubmitReturn::relay(VnStream& s, const std::string& job_id, int wait_ms, const Record* on_time_out) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  bool final = false, open = true;
  auto write = [&](const Record& w) { open = SubmitReturn::write(s, w); };
  Record r;
  while (open && !final) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Past the deadline the remainder is negative and becomes 0; next then still hands out records
    // already queued but no longer waits for new ones.
    if (!next(job_id, r, left.count() > 0 ? static_cast<int>(left.count()) : 0)) break;
    // Set before the peer is checked, because the record has already left its queue: if it is the
    // final one, the loop below must not wait for another.
    final = r.data_type == FINAL_DATA;
    // The submitter sends nothing while it waits: what it sent now is
    // the end of its connection (a write would not fail before the second).
    if (s.peerStirred()) {
      open = false;
      break;
    }
    write(r);
  }
  const Record* last = &r;
  if (open && !final && on_time_out) write(*(last = on_time_out));
  // What the party that went away was to hear is only in the log now: its
  // outcome, once that comes within the same bound (the progress records
  // before it are not worth a line).
  while (!open && !final) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!next(job_id, r, left.count() > 0 ? static_cast<int>(left.count()) : 0)) break;
    final = r.data_type == FINAL_DATA;
  }
  if (!open)
    dprintfx(D_ALWAYS, "SubmitReturn: the submitter of %s went away before it heard (return code %d): %s\n",
             escapeForLog(job_id).c_str(), last->return_code, escapeForLog(last->text, 4096).c_str());
  return open;
}

bool SubmitReturn::write(VnStream& s, const Record& w) {
  string text(w.text.c_str());
  // The kind and the flag share one integer: a final record with objects goes out as 1 | 0x100 =
  // 0x101.
  int type = w.data_type | (w.objects.empty() ? 0 : kObjectsFollow), command = w.command, rc = w.return_code;
  s.encode();
  bool open = s.route(type) && s.route(command) && s.route(rc) && s.route(text);
  if (open && !w.objects.empty()) {
    datum objects(w.objects.data(), static_cast<int>(w.objects.size()));
    open = s.route(objects);
  }
  return open && s.endofrecord(1);
}

bool SubmitReturn::read(VnStream& s, Record& r) {
  s.decode();
  int type = -1;
  string text;
  if (!s.route(type) || !s.route(r.command) || !s.route(r.return_code) || !s.route(text, kMaxText)) return false;
  r.objects.clear();
  // Only a final record carries objects.
  if (type & kObjectsFollow) {
    if ((type & ~kObjectsFollow) != FINAL_DATA) return false;
    datum objects;
    if (!s.route(objects, kMaxObjects)) return false;
    if (objects.dsize > 0) r.objects.assign(objects.dptr, static_cast<size_t>(objects.dsize));
    type &= ~kObjectsFollow;
  }
  if (!s.skiprecord()) return false;
  if (type != INTERMEDIATE_DATA && type != FINAL_DATA) return false;
  // The kind and text are stored only once everything has passed; command, return_code and objects
  // may already have changed when false is returned, so the record is not to be used then.
  r.data_type = type;
  r.text.assign(text.c_str(), text.length());
  return true;
}
