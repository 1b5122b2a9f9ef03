// FairShare: the process-wide fair-share switches of a daemon.
// Input:  the central manager's fair-share interval, as the job-queue
//         daemon learns it from the answers to its machine reports.
// Action: isOn says whether fair-share scheduling is on in this process,
//         fair_share_interval is the interval in use (seconds);
//         fair_share_orders names the central manager's table orders (0
//         clear, 1 restore); printData traces the switches under the
//         fair-share category.
// Caveat: process-wide values changed from transaction threads; atomics,
//         so that a reader sees a whole value.  Off until the central
//         manager turns it on.
#pragma once

#include <atomic>

class FairShare {
 public:
  static std::atomic<int> isOn;
  static std::atomic<int> fair_share_interval;
  static const char* const fair_share_orders[2];

  // The name of order `order`, or null for an order without a name.
  static const char* orderName(int order);
  // Traces "FAIRSHARE: <label>: ..." with the switches (D_FAIRSHARE).
  static void printData(const char* label);
};
