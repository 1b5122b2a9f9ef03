// ResMgrEnergy: the cluster's energy data in the resource manager: the
// coefficients and energy policy tags of the configuration database, the
// stale-tag timer and the four energy transactions.
// Input:  the configuration database the master file names (VarnDB); a
//         node daemon's or region manager's coefficient question (249), a
//         user's tag query (247) and deletion (248); the central manager
//         named by the master (246 goes to it).
// Action: the daemon's energy operations are declared in ResMgrDaemon.h and
//         made here: reading the coefficients, reading, merging and
//         removing tags, marking machines energy aware, the stale-tag
//         clean-up; the classes below are the transactions.
// Caveat: every tag operation opens its own database connection; every
//         request value reaches the database as a bound parameter.  A
//         deletion's user is the connection's: an ordinary user deletes
//         only their own tags, an administrator anyone's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/model/VnEnergy.h"
#include "lib/store/EnergyTables.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "resmgr/UserCommand.h"

class MasterConfigData;
class QueryParms;
class VnCluster;

namespace resmgr {

// The master file's data when it names a configuration database, else null.
const MasterConfigData* databaseConfigured();

// What a text names: a job (host.job), a step (host.job.step) or neither.
enum class JobIdKind { Neither = 0, Job = 1, Step = 2 };
JobIdKind classifyJobId(const std::string& id);

// Reads tag rows through `fetch` (0 a row, 100 the end, other an error)
// into `out`: rows of the same user id and tag name are one tag, their
// frequencies in the order read.  False on an error, `out` then empty.
bool collectTags(const std::function<int(vndb::EnergyTagRow&)>& fetch, std::vector<VnEnergyTag*>& out);
void clear_etags(std::vector<VnEnergyTag*>& tags);

// The user id of `name` from the password database, or -1.
int get_userid(const std::string& name);

// Whether a tag last used at `last_used` is stale at `now`: unused for
// `stale` seconds or more.
inline bool isStaleTag(int64_t now, int64_t last_used, int64_t stale) { return now - last_used >= stale; }

// The energy tag interval: none when tags are kept for ever (days 0 or
// less), 10 s with ENERGYTEST in the environment, else an hour.
int energyTagInterval(int stale_days, bool test);

class ENERGYTagTimer : public IntervalTimer {
 public:
  ~ENERGYTagTimer() override { stop(); }
  void IntervalAction() override;
};

// 249: the coefficients for a node daemon or a region manager.
class GetEnergyCoEfficientsCommand : public InboundTransAction {
 public:
  GetEnergyCoEfficientsCommand(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override;
  void do_command() override;

 protected:
  ~GetEnergyCoEfficientsCommand() override = default;
};

// 246: the coefficients to the central manager.
class SendEnergyAwareInfoOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kTries = 3;
  static constexpr int kMinVersion = 230;
  explicit SendEnergyAwareInfoOutboundTransaction(VnCluster* cluster);
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

  // Held (a reference) until the transaction ends: each attempt writes its
  // coefficients as they are then.
  VnCluster* _cluster;
  int _retries = kTries;

 protected:
  ~SendEnergyAwareInfoOutboundTransaction() override;
};

// 247: a user's energy tag query.
class QueryEnergyTags : public UserCommand {
 public:
  QueryEnergyTags(VnStream* s, Machine* m) : UserCommand(s, m) {}
  void do_command() override;

  Vector<string> CmdETagList{0, 5};

 protected:
  ~QueryEnergyTags() override = default;
};

// 248: a user's deletion of energy tags.
class RmDeleteETagCmdInboundTransaction : public VnUserCommand {
 public:
  RmDeleteETagCmdInboundTransaction(VnStream* s, Machine* m) : VnUserCommand(s, m) {}
  void do_command() override;

 protected:
  ~RmDeleteETagCmdInboundTransaction() override = default;
};

}  // namespace resmgr
