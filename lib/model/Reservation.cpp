// Reservation: see Reservation.h.
#include "lib/model/Reservation.h"

#include <algorithm>
#include <cstdlib>

#include "lib/log/LogText.h"
#include "lib/model/Elements.h"

namespace {

// A decimal number of at most nine digits (no sign, no leading zero unless
// it is 0); -1 otherwise.
int readCount(const std::string& t) {
  // The limit of nine digits keeps the value at 999999999 or less, which an int holds, so atoi
  // cannot overflow. Refusing a leading zero leaves each number one spelling: "7" is read, "07" is
  // not.
  if (t.empty() || t.size() > 9 || (t.size() > 1 && t[0] == '0')) return -1;
  for (char c : t)
    if (c < '0' || c > '9') return -1;
  return std::atoi(t.c_str());
}

// A host name as the daemons give them: letters, digits, '-', '_', '.'.
bool hostName(const std::string& h) {
  // The allowed characters include neither '!' nor '+', so a name that passed cannot split the
  // fields or the machine list of a getHistory line.
  if (h.empty() || h.size() > 255 || h.front() == '.' || h.back() == '.') return false;
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

}  // namespace

// For example ("n1", 7, 2) gives "n1.r.7.2", and a negative occurrence gives "n1.r.7".
std::string makeReservationId(const std::string& host, int number, int occurrence) {
  std::string id = host + ".r." + std::to_string(number);
  if (occurrence >= 0) id += "." + std::to_string(occurrence);
  return id;
}

bool readReservationId(const std::string& id, std::string& host, int& number, int& occurrence) {
  // The last ".r." is the separator, because a host name may contain one itself: "a.r.b.r.12.3"
  // gives host "a.r.b" and the rest "12.3".
  size_t at = id.rfind(".r.");
  if (at == std::string::npos) return false;
  std::string h = id.substr(0, at), rest = id.substr(at + 3);
  size_t dot = rest.find('.');
  int n = readCount(rest.substr(0, dot)), k = -1;
  // Once there is a dot, an occurrence number must follow. "n1.r.7." leaves an empty text and
  // "n1.r.7.2.1" leaves "2.1"; readCount answers -1 to both.
  if (dot != std::string::npos && (k = readCount(rest.substr(dot + 1))) < 0) return false;
  // n < 1 covers readCount's -1 as well as the number 0.
  if (n < 1 || !hostName(h)) return false;
  // The results are set only after every check has passed, so a caller's values survive a refusal.
  host = h;
  number = n;
  occurrence = k;
  return true;
}

int cut_occurrence_id(const std::string& id) {
  std::string host;
  int n = 0, k = -1;
  return readReservationId(id, host, n, k) ? k : -1;
}

long RecurringSchedule::startOf(int i) const {
  if (i < 0 || interval <= 0 || (count > 0 && i >= count)) return 0;
  // The cast comes before the multiplication because the product can exceed an int: occurrence
  // 100000 of a daily schedule lies 8640000000 seconds after start.
  return start + static_cast<long>(i) * interval;
}

int RecurringSchedule::indexAfter(long t) const {
  if (interval <= 0) return -1;
  // Dividing and adding one gives the first start strictly after t. With start 1000 and interval
  // 100, t = 1199 gives 2 (start 1200), and t = 1200 gives 3.
  long i = t < start ? 0 : (t - start) / interval + 1;
  // The limit is tested while i is still a long, so the narrowing below cannot change the value.
  // It also ends a schedule whose count is 0.
  if (i > Reservation::kMaxOccurrences || (count > 0 && i >= count)) return -1;
  return static_cast<int>(i);
}

// Gives back the reference held on the linked occurrence.
Reservation::~Reservation() { setFirstOccurrence(nullptr); }

void Reservation::setFirstOccurrence(Reservation* other) {
  // The new reference is taken before the old one is released; otherwise linking the object that
  // is already linked could drop its last reference in between.
  if (other) other->get_ref("Reservation::setFirstOccurrence");
  if (first_occurrence) first_occurrence->rel_ref("Reservation::setFirstOccurrence");
  first_occurrence = other;
}

bool Reservation::isCanceled(int occurrence) const {
  for (int i = 0; i < canceled_occurrences.size(); ++i)
    if (canceled_occurrences[i] == occurrence) return true;
  return false;
}

bool Reservation::onMachine(const std::string& host) const {
  for (int i = 0; i < machines.size(); ++i)
    if (std::string(machines[i].c_str()) == host) return true;
  return false;
}

void Reservation::getHistory(std::string& line, int occurrence) const {
  long start = start_time;
  std::string id = reservation_id.c_str();
  if (occurrence >= 0 && reservation_type == RECURRING) {
    // An index outside the schedule makes startOf answer 0, and the line then carries 0 as its
    // start.
    start = recurrence().startOf(occurrence);
    // Only the id of a whole reservation gets the suffix: "n1.r.7" with occurrence 2 becomes
    // "n1.r.7.2", while an id that names an occurrence stays. Unreadable text also answers -1
    // here, so the id is read again below and kept as it is when that fails.
    if (cut_occurrence_id(id) < 0) {
      std::string host;
      int n = 0, k = -1;
      if (readReservationId(id, host, n, k)) id = makeReservationId(host, n, occurrence);
    }
  }
  std::string list;
  for (int i = 0; i < machines.size(); ++i) list += (i ? "+" : "") + std::string(machines[i].c_str());
  // The fields are id, owner, type, start, duration, actual end and machines. Only the id and the
  // start depend on the occurrence; the others are those of the object.
  line = id + "!" + owner.c_str() + "!" + std::to_string(reservation_type) + "!" + std::to_string(start) + "!" +
         std::to_string(duration) + "!" + std::to_string(actual_end_time) + "!" + list + "\n";
}

string& Reservation::to_string(string& out) const {
  std::string list;
  for (int i = 0; i < machines.size(); ++i) list += (i ? " " : "") + std::string(machines[i].c_str());
  std::string text = "Reservation " + std::string(reservation_id.c_str()) + ": owner " + owner.c_str() + ", type " +
                     std::to_string(reservation_type) + ", start " + std::to_string(start_time) + ", duration " +
                     std::to_string(duration) + ", machines [" + list + "], update " + std::to_string(update_count);
  out = text.c_str();
  return out;
}

// Answers 1 to accept and 0 to refuse. The id is checked first because the later messages print it
// unescaped, which relies on it holding only host name characters, digits and dots.
int Reservation::verify_content() {
  static const char* fn = "Reservation";
  std::string host, id = reservation_id.c_str();
  int n = 0, k = -1;
  if (!readReservationId(id, host, n, k)) {
    dprintfx(D_ALWAYS, "%s: \"%s\" is not a reservation id; record refused.\n", fn,
             escapeForLog(reservation_id.c_str()).c_str());
    return 0;
  }
  // A number of 0 counts as not given and is filled in from the id below. For "n1.r.7", 0 becomes
  // 7 and 8 is refused.
  if (n != number && number != 0) {
    dprintfx(D_ALWAYS, "%s: %s carries number %d; record refused.\n", fn, id.c_str(), number);
    return 0;
  }
  number = n;
  if (reservation_type < ONE_TIME || reservation_type > FLEXIBLE || occurrence_id < -1 ||
      occurrence_id > kMaxOccurrences || update_count < 0) {
    dprintfx(D_ALWAYS, "%s: %s has type %d, occurrence %d, update count %d; record refused.\n", fn, id.c_str(),
             reservation_type, occurrence_id, update_count);
    return 0;
  }
  if (start_time < 0 || duration < 0 || duration > kMaxDuration || actual_end_time < 0 || recurrence_interval < 0 ||
      recurrence_count < 0 || recurrence_count > kMaxOccurrences) {
    dprintfx(D_ALWAYS, "%s: %s has times or a recurrence no reservation has; record refused.\n", fn, id.c_str());
    return 0;
  }
  // The list sizes are checked before the loops below walk the entries, which bounds their work.
  if (machines.size() > kMaxMachines || canceled_occurrences.size() > kMaxListed ||
      history_pending_occurrences.size() > kMaxListed) {
    dprintfx(D_ALWAYS, "%s: %s lists %d machines and %d/%d occurrences; record refused.\n", fn, id.c_str(),
             machines.size(), canceled_occurrences.size(), history_pending_occurrences.size());
    return 0;
  }
  for (int i = 0; i < machines.size(); ++i)
    if (!hostName(machines[i].c_str())) {
      dprintfx(D_ALWAYS, "%s: %s names a machine \"%s\"; record refused.\n", fn, id.c_str(),
               escapeForLog(machines[i].c_str()).c_str());
      return 0;
    }
  // Both lists follow one rule: -1 stands for the whole reservation, and kMaxOccurrences itself is
  // still a valid index, as in indexAfter.
  for (const Vector<int>* v : {&canceled_occurrences, &history_pending_occurrences})
    for (int i = 0; i < v->size(); ++i)
      if ((*v)[i] < -1 || (*v)[i] > kMaxOccurrences) {
        dprintfx(D_ALWAYS, "%s: %s lists occurrence %d; record refused.\n", fn, id.c_str(), (*v)[i]);
        return 0;
      }
  return 1;
}

// The case is chosen by the type passed in, not by r.reservation_type. Nothing in r changes; the
// caller has to carry out the decision.
RemovalDecision decideRemoval(const Reservation& r, int type, const std::vector<int>& canceled, long now) {
  RemovalDecision d;
  switch (type) {
    case Reservation::ONE_TIME:
    case Reservation::FLEXIBLE:
      d.remove = d.set_pending = true;
      d.pending = {-1};
      break;
    case Reservation::RECURRING:
      // This holds even when pending ends up empty, so an empty list then replaces the occurrences
      // to record.
      d.set_pending = true;
      // The first entry alone decides between single occurrences and the whole reservation. Later
      // -1 entries, repeats and occurrences already cancelled are skipped: {3, 3, -1, 5} with 5
      // cancelled gives pending {3}, and the reservation stays.
      if (!canceled.empty() && canceled.front() != -1) {
        for (int k : canceled)
          if (k != -1 && !r.isCanceled(k) && std::find(d.pending.begin(), d.pending.end(), k) == d.pending.end())
            d.pending.push_back(k);
      } else {
        RecurringSchedule s = r.recurrence();
        int i = s.indexAfter(now), current = 0;
        if (i < 0) {
          // No occurrence starts after now: the last one is the current.
          current = s.count > 0 ? s.count - 1 : 0;
        } else if (i >= 1) {
          // Occurrence i - 1 has started, and it is the current one until its duration is over;
          // after that the next one is. With start 1000, interval 100 and duration 30, now = 1120
          // gives 1 and now = 1150 gives 2. Before the first start i is 0 and current stays 0.
          current = now < s.startOf(i - 1) + r.duration ? i - 1 : i;
        }
        // A current occurrence that was already cancelled is not recorded again, but the
        // reservation is removed all the same.
        if (!r.isCanceled(current)) d.pending = {current};
        d.remove = true;
      }
      break;
    default:
      // An unknown type removes the reservation and leaves its occurrences to record untouched,
      // since set_pending stays false.
      d.remove = true;
      break;
  }
  return d;
}

void register_reservation_factory() {
  context_factory()->add_context_allocator(VN_ReservationType, []() -> Context* { return new Reservation(); });
}
