// Reservation: an advance reservation of machines, as the central manager
// decides it and the job-queue daemon keeps it (tree, spool, history).
// Input:  decoded from the central manager (change, synchronisation) or
//         from the spool; ids made by makeReservationId.
// Action: routed by specification numbers; verify_content refuses ids,
//         types, times, counts and machine names that no reservation has;
//         getHistory gives the text line of one occurrence; the removal
//         decision of a reservation or of some of its occurrences is the
//         pure function decideRemoval.
// Caveat: a reservation id is "host.r.N" (the host whose job-queue daemon
//         numbered it, and that number); the id of one occurrence of a
//         recurring reservation adds ".K".  Both sides of every exchange
//         make and read ids only through makeReservationId and
//         readReservationId.  first_occurrence is kept in memory only.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "lib/model/FieldTable.h"

// The id of reservation `number` numbered by `host`'s job-queue daemon;
// with occurrence >= 0 the id of that occurrence.
std::string makeReservationId(const std::string& host, int number, int occurrence = -1);
// Reads an id made by makeReservationId; false (nothing set) when `id` is
// not one.  `occurrence` is -1 for the id of a whole reservation.
bool readReservationId(const std::string& id, std::string& host, int& number, int& occurrence);
// The occurrence number of an occurrence's id; -1 for any other text.
int cut_occurrence_id(const std::string& id);

// The occurrences of a recurring reservation: one every `interval` seconds
// from `start`, `count` of them (0: no end).
struct RecurringSchedule {
  long start = 0;
  int interval = 0;
  int count = 0;
  // The start of occurrence i (0 for an index the schedule does not have).
  long startOf(int i) const;
  // The index of the first occurrence starting after `t`; -1 when none.
  int indexAfter(long t) const;
};

class Reservation : public Context {
 public:
  enum Type { ONE_TIME = 0, RECURRING = 1, FLEXIBLE = 2 };
  static constexpr int kMaxMachines = 4096;
  static constexpr int kMaxOccurrences = 100000;
  static constexpr int kMaxListed = 4096;  // entries of a cancelled or pending list
  static constexpr int kMaxDuration = 10 * 365 * 86400;

  Reservation() = default;
  ~Reservation() override;

  string reservation_id;
  int number = 0;
  int update_count = 0;
  int occurrence_id = -1;  // -1: the object stands for the whole reservation
  int reservation_type = ONE_TIME;
  string owner;
  long start_time = 0;
  int duration = 0;
  Vector<string> machines{0, 5};
  int recurrence_interval = 0, recurrence_count = 0;
  Vector<int> canceled_occurrences{0, 5};
  Vector<int> history_pending_occurrences{0, 5};
  long actual_end_time = 0;
  // The changed occurrence the central manager last sent (one reference).
  Reservation* first_occurrence = nullptr;

  RecurringSchedule recurrence() const { return {start_time, recurrence_interval, recurrence_count}; }
  void setReservationStartTime(long t, int) { start_time = t; }
  void setActualReservationEndTime(long t) { actual_end_time = t; }
  bool isCanceled(int occurrence) const;
  bool onMachine(const std::string& host) const;
  // Makes `other` the linked occurrence (takes a reference; null unlinks).
  void setFirstOccurrence(Reservation* other);

  // The history line of one occurrence (-1: the reservation itself),
  // ending in a newline; fields separated by '!'.
  void getHistory(std::string& line, int occurrence) const;
  string& to_string(string& out) const override;
  int verify_content() override;

  using Fields = FieldTable<Field<VN_VarReservationId, &Reservation::reservation_id>,
                            Field<VN_VarReservationNumber, &Reservation::number>,
                            Field<VN_VarReservationUpdateCount, &Reservation::update_count>,
                            Field<VN_VarReservationOccurrenceId, &Reservation::occurrence_id>,
                            Field<VN_VarReservationType, &Reservation::reservation_type>,
                            Field<VN_VarReservationOwner, &Reservation::owner>,
                            Field<VN_VarReservationStartTime, &Reservation::start_time>,
                            Field<VN_VarReservationDuration, &Reservation::duration>,
                            Field<VN_VarReservationMachines, &Reservation::machines>,
                            Field<VN_VarReservationRecurrenceInterval, &Reservation::recurrence_interval>,
                            Field<VN_VarReservationRecurrenceCount, &Reservation::recurrence_count>,
                            Field<VN_VarReservationCanceledOccurrences, &Reservation::canceled_occurrences>,
                            Field<VN_VarReservationHistoryPending, &Reservation::history_pending_occurrences>,
                            Field<VN_VarReservationActualEndTime, &Reservation::actual_end_time>>;
  VN_ROUTABLE(Reservation, Context, VN_ReservationType)
};

// What a removal order (reservation type, cancelled occurrences as
// received) does to a reservation at time `now`.
struct RemovalDecision {
  bool remove = false;          // the reservation leaves the tree and spool
  bool set_pending = false;     // `pending` replaces the occurrences to record
  std::vector<int> pending;     // occurrences to record (-1: the whole one)
};
RemovalDecision decideRemoval(const Reservation& r, int type, const std::vector<int>& canceled, long now);

void register_reservation_factory();
