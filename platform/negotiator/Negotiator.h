// Negotiator: the stand-in central manager daemon, Varn_negotiator: a plain
// first-come first-served matcher of idle steps to free machines.
// Input:  the cluster configuration (VARN_CONFIG_FILE), options -p PORT
//         (else NEGOTIATOR_STREAM_PORT), -a ADDRESS, -L LOGFILE (else the
//         configured NEGOTIATOR_LOG), -D DEBUGFLAGS, -F SECONDS (the
//         fair-share interval it answers; 0, the default, is fair share
//         off), and the common options.
// Action: learns the configured machines that run a node daemon, serves
//         the job-queue daemons' and node daemons' requests (see
//         NegotiatorInbound.h) on one stream port, and after every event
//         that can free or add room (a job, a machine report, a step's
//         end) matches at once and queues the start orders (command 3) to
//         each step's job-queue daemon at its SCHEDD_STREAM_PORT.
//         A step that came back idle waits (see Matcher.h); a timer
//         matches again once a wait is over.
//         Advance reservations are kept in a book of their own
//         (ReservationBook.h).
// Caveat: no periodic cycle, no priorities; fair-share
//         data is received and logged but does not order the steps;
//         it is meant to be replaced by a real scheduler.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/negotiator/Matcher.h"
#include "lib/net/ListenInfo.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/process/VnNetProcess.h"

class Negotiator;

// Matches again, once a second, when the wait of a step that came back
// idle is over.
class WaitOverTimer : public IntervalTimer {
 public:
  explicit WaitOverTimer(Negotiator* n) : negotiator_(n) {}
  ~WaitOverTimer() override { stop(); }
  void IntervalAction() override;

 private:
  Negotiator* negotiator_;
};

class Negotiator : public VnNetProcess {
 public:
  Negotiator();
  ~Negotiator() override;

  static Negotiator* the() { return static_cast<Negotiator*>(theVnNetProcess); }

  int initialize(int argc, char** argv) override;
  int config() override;
  int init_params() override;
  int startThreads() override;
  void form_logfilename(string& name) override;
  const char* get_debugflags() override;
  const char* myName() override { return "Varn_negotiator"; }
  VnConfig* allocateConfig() override;
  // Stops the wait timer before the queues end: its action queues start
  // orders, and a queue must not go while it is handed one.
  void endServing() override;

  // Matches and queues the start orders that fit now.
  void dispatch();
  // Queues an order to the job-queue daemon on `host`; false when it
  // could not be queued (the caller still owns it).
  bool queueToSchedd(const std::string& host, OutboundTransAction* t);
  // Asks the job-queue daemon on `host` for all its jobs (command 25).
  void fetchJobs(const std::string& host);
  // Whether this is the first machine report of the job-queue daemon on
  // `host` since this central manager started (it is noted).
  bool firstReportFrom(const std::string& host);
  // The hosts of the job-queue daemons that reported since the start.
  std::vector<std::string> reportedSchedds();
  // The fair-share interval the job-queue daemons are told (-F); 0: fair
  // share off.
  int fairShareInterval() const { return fair_share_interval_; }
  // The job-queue daemons' port.
  int scheddPort() const { return schedd_port_; }

  Matcher matcher;

 private:
  void learnConfiguredMachines();

  bool started_ = false;
  std::mutex heard_lock_;
  std::set<std::string> heard_;  // job-queue daemons that reported since the start
  int port_ = -1;
  int schedd_port_ = 0;  // from the configuration
  int fair_share_interval_ = 0;
  std::string address_, log_, debug_;
  InetListenInfo tcp_;
  // For the job-queue daemons of other clusters (scale-across), over TLS.
  InetListenInfo tls_;
  int tls_port_ = 0;
  bool started_tls_ = false;
  WaitOverTimer wait_over_{this};
};
