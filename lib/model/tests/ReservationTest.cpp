// Reservations in the data model: the one id form both sides make and read,
// a reservation that travels whole while a damaged one is refused, its
// history line, what a removal order does (a table of cases), and a step's
// binding to a reservation travelling with the step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/ModelFactories.h"
#include "lib/model/Reservation.h"
#include "lib/model/Step.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"

namespace {

// Returns the encoding of e as a byte string, which the tests can compare by length or feed to
// decoded.
std::string encoded(Element* e) {
  datum buf;
  {
    // The stream lives in its own scope and is flushed before it ends, so buf is complete when it
    // is read below.
    VnStream out(buf, XDR_ENCODE);
    EXPECT_TRUE(Element::route_encode(out, e));
    out.xdrbuf_flush();
  }
  // The length comes from dsize, so zero bytes inside the encoding are kept. The empty literal
  // stands in for a null dptr, from which a std::string must not be built.
  return std::string(buf.dptr ? buf.dptr : "", buf.dsize);
}

// The object decoded from `bytes`, or null when it is refused.
template <class T>
T* decoded(const std::string& bytes) {
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  // Starts out null, so the decoder has to create the object itself; the tests call
  // register_model_factories before they decode.
  Element* e = nullptr;
  if (!Element::route_decode(in, e)) return nullptr;
  auto* p = dynamic_cast<T*>(e);
  // An object of another type is dropped here, so the caller sees null both for refused bytes and
  // for a wrong type.
  if (!p) Element::discard(e);
  return p;
}

// Gives a consistent recurring reservation: the number equals the one in the id, and cancelled
// occurrence 3 lies within the ten. Occurrence k starts at 1700000000 + k * 3600, so the last, 9,
// starts at 1700032400. The damage, history and removal tests all build on these values.
void fill(Reservation& r) {
  r.reservation_id = "submit.example.r.7";
  r.number = 7;
  r.owner = "varnuser1";
  r.reservation_type = Reservation::RECURRING;
  r.start_time = 1700000000;
  r.duration = 600;
  r.recurrence_interval = 3600;
  r.recurrence_count = 10;
  r.machines.insert(string("node1.example"));
  r.machines.insert(string("node2.example"));
  r.canceled_occurrences.insert(3);
}

}  // namespace

// Objects on the stack here hold one reference that is never given back
// (the last one would free them).

TEST(Reservation, OneIdFormIsMadeAndRead) {
  EXPECT_EQ(makeReservationId("submit.example", 12), "submit.example.r.12");
  EXPECT_EQ(makeReservationId("submit.example", 12, 4), "submit.example.r.12.4");
  struct Case {
    const char* id;
    bool ok;
    const char* host;
    int number, occurrence;
  };
  // An occurrence of -1 means that the id names the whole reservation. The host may itself contain
  // ".r.", as "a.r.b.r.3" shows, so the split cannot be made at the first one. Zero, a leading
  // zero, a sign, trailing text and a number too large for an int are refused.
  const Case cases[] = {
      {"submit.example.r.12", true, "submit.example", 12, -1},
      {"submit.example.r.12.4", true, "submit.example", 12, 4},
      {"a.r.b.r.3", true, "a.r.b", 3, -1},
      {"submit.example.12.r", false, "", 0, 0},
      {"submit.example.r.0", false, "", 0, 0},
      {"submit.example.r.012", false, "", 0, 0},
      {"submit.example.r.-3", false, "", 0, 0},
      {"submit.example.r.3.x", false, "", 0, 0},
      {"submit.example.r.3.", false, "", 0, 0},
      {".r.3", false, "", 0, 0},
      {"bad host.r.3", false, "", 0, 0},
      {"submit.example.r.99999999999", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string host = "unset";
    // No row expects -7, so a match below proves that the reader wrote both numbers, including the
    // -1 for an id without an occurrence.
    int n = -7, k = -7;
    EXPECT_EQ(readReservationId(c.id, host, n, k), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(n, c.number);
      EXPECT_EQ(k, c.occurrence);
      // Making the id again must give the same text. That is why "012" is refused: read as 12, it
      // would be a second spelling of the same reservation.
      EXPECT_EQ(makeReservationId(host, n, k), c.id);
    } else {
      // A refused id must leave the caller's host untouched.
      EXPECT_EQ(host, "unset");
    }
  }
  EXPECT_EQ(cut_occurrence_id("submit.example.r.12.4"), 4);
  EXPECT_EQ(cut_occurrence_id("submit.example.r.12"), -1);
}

TEST(Reservation, TravelsWholeAndADamagedOneIsRefused) {
  register_model_factories();
  Reservation r;
  r.get_ref("test");
  fill(r);
  Reservation* back = decoded<Reservation>(encoded(&r));
  ASSERT_NE(back, nullptr);
  // The test takes its own reference on the decoded object, and the matching rel_ref at the end
  // lets it go.
  back->get_ref("test");
  EXPECT_TRUE(back->fieldsEqual(r));
  EXPECT_TRUE(back->onMachine("node2.example"));
  EXPECT_TRUE(back->isCanceled(3));
  back->rel_ref("test");

  // Each row spoils one thing in an otherwise valid reservation, so a refusal can be put down to
  // that one thing. The lambdas capture nothing and therefore convert to plain function pointers.
  struct Damage {
    const char* what;
    void (*spoil)(Reservation&);
  };
  const Damage cases[] = {
      {"no reservation id", [](Reservation& x) { x.reservation_id = "node1.example"; }},
      {"number other than the id's", [](Reservation& x) { x.number = 8; }},
      {"unknown type", [](Reservation& x) { x.reservation_type = 3; }},
      {"negative duration", [](Reservation& x) { x.duration = -1; }},
      {"negative start", [](Reservation& x) { x.start_time = -5; }},
      {"occurrence below -1", [](Reservation& x) { x.occurrence_id = -2; }},
      {"machine name with a slash", [](Reservation& x) { x.machines.insert(string("../etc")); }},
      {"cancelled occurrence out of range", [](Reservation& x) { x.canceled_occurrences.insert(-4); }},
      {"too many machines",
       [](Reservation& x) {
         // The loop runs up to and including kMaxMachines, which adds kMaxMachines + 1 names to
         // the two from fill.
         for (int i = 0; i <= Reservation::kMaxMachines; ++i) x.machines.insert(string(("n" + std::to_string(i)).c_str()));
       }},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object per row keeps one row's damage out of the next.
    Reservation bad;
    bad.get_ref("test");
    fill(bad);
    c.spoil(bad);
    // encoded itself expects the encoding to succeed, so the damaged values do reach the bytes and
    // the refusal has to come from decoding.
    EXPECT_EQ(decoded<Reservation>(encoded(&bad)), nullptr);
    }
}

TEST(Reservation, HistoryLineOfAnOccurrence) {
  Reservation r;
  r.get_ref("test");
  fill(r);
  r.actual_end_time = 1700018500;
  std::string line;
  // The start in the line is that of the occurrence: 1700000000 + 5 * 3600 = 1700018000. The end
  // is the stored actual end, here 500 s later, and not start plus duration, which would be
  // 1700018600.
  r.getHistory(line, 5);
  EXPECT_EQ(line,
            "submit.example.r.7.5!varnuser1!1!1700018000!600!1700018500!node1.example+node2.example\n");
  r.reservation_type = Reservation::ONE_TIME;
  // With -1 the id has no occurrence suffix and the start is the reservation's own. The same
  // string is passed again, and the expected text shows that getHistory replaces its content
  // instead of appending.
  r.getHistory(line, -1);
  EXPECT_EQ(line, "submit.example.r.7!varnuser1!0!1700000000!600!1700018500!node1.example+node2.example\n");
}

// One row per removal order: the reservation (recurring: every hour from
// 1700000000 for ten hours, each occurrence 600 s, occurrence 3 already
// cancelled), the order, and what it does.
TEST(Reservation, RemovalDecisions) {
  const long start = 1700000000;
  // canceled is the list the order carries and now the time it is handled. remove tells whether
  // the whole reservation goes; pending lists the occurrences affected, with -1 standing for a
  // reservation that is not recurring.
  struct Case {
    const char* what;
    int type;
    std::vector<int> canceled;
    long now;
    bool remove, set_pending;
    std::vector<int> pending;
  };
  // For a recurring reservation, an empty list or a lone -1 orders the whole to go, while a -1
  // among real occurrences is ignored. The time then picks the occurrence: start + 3600 + 700 is
  // 100 s past the end of occurrence 1, so 2 is pending; a time after the last stays at 9. If the
  // one picked is already cancelled, pending is empty but still to be set.
  const Case cases[] = {
      {"one time", Reservation::ONE_TIME, {}, start, true, true, {-1}},
      {"flexible", Reservation::FLEXIBLE, {2}, start, true, true, {-1}},
      {"occurrences 3 and 5, 3 cancelled already", Reservation::RECURRING, {3, 5}, start, false, true, {5}},
      {"a repeated occurrence counts once", Reservation::RECURRING, {5, -1, 5, 6}, start, false, true, {5, 6}},
      {"whole, in occurrence 2", Reservation::RECURRING, {-1}, start + 2 * 3600 + 100, true, true, {2}},
      {"whole, between 1 and 2: the next one", Reservation::RECURRING, {-1}, start + 3600 + 700, true, true, {2}},
      {"whole, before the first", Reservation::RECURRING, {-1}, start - 50, true, true, {0}},
      {"whole, in occurrence 1", Reservation::RECURRING, {}, start + 3600 + 5, true, true, {1}},
      {"whole, the current one cancelled already", Reservation::RECURRING, {-1}, start + 3 * 3600 + 10, true, true, {}},
      {"whole, after the last", Reservation::RECURRING, {-1}, start + 20 * 3600, true, true, {9}},
      {"unknown type", 7, {}, start, true, false, {}},
  };
  Reservation r;
  r.get_ref("test");
  fill(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The type comes from the row, while r stays recurring throughout. All rows share r, so each
    // relies on its cancelled list still being just occurrence 3.
    RemovalDecision d = decideRemoval(r, c.type, c.canceled, c.now);
    EXPECT_EQ(d.remove, c.remove);
    EXPECT_EQ(d.set_pending, c.set_pending);
    EXPECT_EQ(d.pending, c.pending);
  }
}

// A step's binding travels with it; a step without one keeps the bytes it
// had before the binding fields existed (they are left out while unset).
TEST(Reservation, AStepsBindingTravelsWithTheStep) {
  register_model_factories();
  Step plain;
  plain.get_ref("test");
  // Encoded with no binding set; these bytes serve as the size to compare with and are decoded
  // again at the end.
  std::string before = encoded(&plain);
  Step bound;
  bound.get_ref("test");
  bound.container = 1;
  bound.flexible_reservation_id_w() = "submit.example.r.7";
  bound.reservation_binding_method = Step::RESERVATION_BIND_SOFT;
  std::string bytes = encoded(&bound);
  EXPECT_GT(bytes.size(), before.size());
  Step* back = decoded<Step>(bytes);
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  EXPECT_STREQ(back->flexible_reservation_id().c_str(), "submit.example.r.7");
  EXPECT_EQ(back->reservation_binding_method, Step::RESERVATION_BIND_SOFT);
  back->rel_ref("test");
  // The bytes without binding fields must still decode, leaving the id empty and the method 0, the
  // values that mean no binding.
  Step* again = decoded<Step>(before);
  ASSERT_NE(again, nullptr);
  again->get_ref("test");
  EXPECT_TRUE(again->flexible_reservation_id().empty());
  EXPECT_EQ(again->reservation_binding_method, 0);
  again->rel_ref("test");
}
