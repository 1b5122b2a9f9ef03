// ResMgrEnergy: see ResMgrEnergy.h.
#include "resmgr/ResMgrEnergy.h"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <memory>

#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/process/ConfigDatabase.h"
#include "lib/model/QueryParms.h"
#include "lib/model/VnCluster.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/util/UserDb.h"
#include "resmgr/ResMgrDaemon.h"

namespace resmgr {

namespace {

// A deadline or a last-used time a request may name: up to the year 9999.
constexpr int64_t kLatestTime = 253402300799LL;

// Tells only equal (0) from different (1), so it cannot be used for sorting. The job id plays no
// part, and a null tag equals nothing, not even another null.
int etag_compare(VnEnergyTag* const& a, VnEnergyTag* const& b) {
  if (a && b && a->user_id == b->user_id && a->tag_name == b->tag_name) return 0;
  return 1;
}

// For log text only; selections for the database take the unescaped string.
std::string shown(const std::string& text) { return escapeForLog(text); }

// The selection of a job or step id; false (logged) when it is neither.
bool selectJob(const char* fn, const std::string& id, vndb::EnergyTagSelection& sel) {
  // A job is selected by prefix and a step by its exact id. Job nodea.12 becomes the prefix
  // "nodea.12.", whose last point keeps out the steps of job nodea.123.
  switch (classifyJobId(id)) {
    case JobIdKind::Job:
      sel.job_prefix = id + ".";
      return true;
    case JobIdKind::Step:
      sel.step_id = id;
      return true;
    case JobIdKind::Neither:
      break;
  }
  dprintfx(D_ALWAYS, "%s: %s is neither a job id nor a step id.\n", fn, shown(id).c_str());
  return false;
}

// The result is only logged; the database functions get the selection itself. Empty or zero fields
// are left out, but the user has its own flag because 0 is a valid user id. Cluster 3, user 501
// and tag t1 give: clusterID = 3 AND userid = 501 AND energy_tag_name = 't1'.
std::string describe(const vndb::EnergyTagSelection& sel) {
  std::string d = "clusterID = " + std::to_string(sel.cluster_id);
  if (sel.by_user) d += " AND userid = " + std::to_string(sel.user_id);
  if (!sel.tag_name.empty()) d += " AND energy_tag_name = '" + sel.tag_name + "'";
  if (!sel.job_prefix.empty()) d += " AND job_step_id begins with '" + sel.job_prefix + "'";
  if (!sel.step_id.empty()) d += " AND job_step_id = '" + sel.step_id + "'";
  if (sel.used_before > 0) d += " AND last_used_time < " + std::to_string(sel.used_before);
  return shown(d);
}

}  // namespace

const MasterConfigData* databaseConfigured() { return configdb::configured(); }

JobIdKind classifyJobId(const std::string& id) {
  // The shortest valid id has three characters, such as a.1, and the last must be a digit, so
  // nodea.12. is refused. The cast matters because isdigit is undefined for negative char values.
  if (id.size() < 3 || !std::isdigit(static_cast<unsigned char>(id.back()))) return JobIdKind::Neither;
  size_t i = id.size();
  int points = 0;
  while (i > 0) {
    const char ch = id[i - 1];
    if (ch == '.') {
      ++points;
    } else if (!std::isdigit(static_cast<unsigned char>(ch))) {
      break;
    }
    --i;
  }
  // The tail must hold a host name before it.
  if (i == 0) return JobIdKind::Neither;
  if (points == 1) return JobIdKind::Job;
  if (points == 2) return JobIdKind::Step;
  return JobIdKind::Neither;
}

// Turns rows into tags, merging rows with the same user and tag name. Two rows of user 501 and tag
// t1 with different frequencies become one tag holding two entries. The fetch function returns 0
// for a row and 100 at the end; any other value is a failure. The caller owns the tags in out.
bool collectTags(const std::function<int(vndb::EnergyTagRow&)>& fetch, std::vector<VnEnergyTag*>& out) {
  vndb::EnergyTagRow row;
  int rc = 0;
  while ((rc = fetch(row)) == 0) {
    auto* tag = new VnEnergyTag(row.tag_name.c_str(), row.user_id);
    VnEnergyTag* same = nullptr;
    for (VnEnergyTag* t : out)
      if (etag_compare(t, tag) == 0) same = t;
    // The new object served as the search key and is dropped when the tag is known. Job id, user
    // name and last-used time therefore stay those of the first row.
    if (same) {
      delete tag;
      tag = same;
    } else {
      tag->job_id = row.job_id.c_str();
      tag->user_name = row.user_name.c_str();
      tag->last_used = static_cast<long>(row.last_used);
      out.push_back(tag);
    }
    tag->add(row.frequency, row.estimated_energy, row.energy_saving_pct, row.estimated_time, row.perf_degrad_pct);
  }
  if (rc == 100) return true;
  dprintfx(D_ALWAYS, "%s: Not all energy policy tag records are read out from DB.\n", __PRETTY_FUNCTION__);
  // A partial result is never handed out. Callers that ignore the return value simply see an empty
  // list.
  clear_etags(out);
  return false;
}

// Deletes the tags as well as the list entries, so no copied pointer may be used afterwards. Null
// entries do no harm.
void clear_etags(std::vector<VnEnergyTag*>& tags) {
  for (VnEnergyTag*& t : tags) {
    delete t;
    t = nullptr;
  }
  tags.clear();
}

// Returns -1 for an empty or unknown name, and also for an id above 2147483647, which would not
// fit the int; callers take any negative value as failure.
int get_userid(const std::string& name) {
  userdb::User u;
  if (name.empty() || !userdb::byName(name, u)) return -1;
  return u.uid <= 0x7fffffffu ? static_cast<int>(u.uid) : -1;
}

// The number of days only switches the timer on or off: 1 day and 90 days give the same interval,
// while 0 or less gives 0.
int energyTagInterval(int stale_days, bool test) {
  if (stale_days <= 0) return 0;
  return test ? 10000 : 3600000;
}

void ENERGYTagTimer::IntervalAction() {
  // The pointer is tested because the daemon's destructor sets it to null.
  if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) d->manage_stale_tag();
}

// ---- the daemon's energy operations

std::unique_ptr<vndb::VnDatabase> ResMgrDaemon::create_db_connection() {
  return configdb::open("DBConnection* ResMgrDaemon::create_db_connection()", 1);
}

// Returns true only when at least one record was read. It uses the shared _db_pool connection, so
// it belongs to the configuration paths that hold the configuration lock for writing.
bool ResMgrDaemon::readCoeffsFromDB(int cluster_id, std::vector<std::array<double, 7>>& out) {
  const char* fn = "Vector<datum>* ResMgrDaemon::readCoeffsFromDB(int)";
  // Valid cluster ids start at 1; -1 marks an id that could not be determined.
  if (cluster_id < 1) return false;
  if (!_db_pool) {
    dprintfx(D_ALWAYS, "%s: Could not get connection from the connection pool!\n", fn);
    return false;
  }
  const int n = vndb::readCoefficients(*_db_pool, cluster_id, out);
  if (n < 0) {
    dprintfx(D_ALWAYS, "Error: %s: Error occured when reading coefficients records from DB, status=%d.\n", fn, n);
    // Records read before the error are dropped, so that the caller cannot use an incomplete set.
    out.clear();
    return false;
  }
  if (n == 0) {
    dprintfx(D_ALWAYS, "Error: %s: No coefficients records are found in DB.\n", fn);
    return false;
  }
  return true;
}

// The caller must free the result with clear_etags. An empty list can mean no tags or a failure;
// only the log tells them apart.
std::vector<VnEnergyTag*> ResMgrDaemon::readAllETagsFromDB() {
  const char* fn = "Vector<VnEnergyTag*> ResMgrDaemon::readAllETagsFromDB()";
  std::vector<VnEnergyTag*> out;
  // One copy of the atomic serves the check, the message and the query, so a reconfiguration in
  // between cannot make them disagree.
  const int cluster = _local_cluster_id;
  if (cluster < 1) {
    dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", fn, cluster);
    return out;
  }
  // A connection of its own is opened because _db_pool is reserved for configuration work, while
  // this runs on the timer's thread and in query transactions.
  auto db = create_db_connection();
  if (!db) {
    dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", fn);
    return out;
  }
  vndb::EnergyTagSelection sel;
  sel.cluster_id = cluster;
  // Declared after the connection, so the query is destroyed first, while its connection still
  // exists.
  vndb::EnergyTagQuery q(*db, sel);
  if (q.status() != 0) {
    dprintfx(D_ALWAYS, "%s: Failed to query energy policy tag from DB.\n", fn);
    return out;
  }
  collectTags([&](vndb::EnergyTagRow& r) { return q.fetch(r); }, out);
  return out;
}

// Uses only the first entry of each list, and an empty list adds no condition. The jobs list may
// hold a job id or a step id; selectJob tells which.
std::vector<VnEnergyTag*> ResMgrDaemon::readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                                       const Vector<string>& jobs) {
  const char* fn =
      "Vector<VnEnergyTag*> ResMgrDaemon::readETagsFromDB(const Vector<string>&, const Vector<string>&, const "
      "Vector<string>&)";
  std::vector<VnEnergyTag*> out;
  const int cluster = _local_cluster_id;
  if (cluster < 1) {
    dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", fn, cluster);
    return out;
  }
  vndb::EnergyTagSelection sel;
  sel.cluster_id = cluster;
  if (users.count > 0) {
    const std::string name = users.rep[0].c_str();
    sel.by_user = true;
    sel.user_id = get_userid(name);
    // An unknown user ends the query. Going on without the user condition would return the tags of
    // other users.
    if (sel.user_id < 0) {
      dprintfx(D_ALWAYS, "%s: Failed to get userid with username=%s.\n", fn, shown(name).c_str());
      return out;
    }
  }
  if (tags.count > 0) sel.tag_name = tags.rep[0].c_str();
  // A malformed id also ends the query with an empty list, before a connection is opened.
  if (jobs.count > 0 && !selectJob(fn, jobs.rep[0].c_str(), sel)) return out;
  auto db = create_db_connection();
  if (!db) {
    dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", fn);
    return out;
  }
  const std::string cond = describe(sel);
  dprintfx(D_FULLDEBUG, "%s: Query condition: %s\n", fn, cond.c_str());
  vndb::EnergyTagQuery q(*db, sel);
  if (q.status() != 0) {
    dprintfx(D_ALWAYS, "%s: Failed to query energy policy tag from DB with condition: %s\n", fn, cond.c_str());
    return out;
  }
  collectTags([&](vndb::EnergyTagRow& r) { return q.fetch(r); }, out);
  return out;
}

// Takes the user id as decimal text, not as a login name, and returns the number of rows removed.
// The overload with four arguments takes a name and counts tag names.
int ResMgrDaemon::removeETagsFromDB(const std::string& user_id, const std::string& tag_name) {
  const char* fn = "int ResMgrDaemon::removeETagsFromDB(const string&, const string&)";
  if (user_id.empty() || tag_name.empty()) {
    dprintfx(D_ALWAYS, "%s: Both userid and energy tag name should not be empty.\n", fn);
    return -1;
  }
  const int cluster = _local_cluster_id;
  if (cluster < 1) {
    dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", fn, cluster);
    return -1;
  }
  char* end = nullptr;
  const long uid = std::strtol(user_id.c_str(), &end, 10);
  // The whole text must be a number that fits an int: 501 passes, while 501x stops at the x and is
  // refused, as are -1 and 2147483648.
  if (!end || *end != '\0' || uid < 0 || uid > 0x7fffffffL) {
    dprintfx(D_ALWAYS, "%s: Failed to get userid with username=%s.\n", fn, shown(user_id).c_str());
    return -1;
  }
  auto db = create_db_connection();
  if (!db) {
    dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", fn);
    return -1;
  }
  // No time limit is set here; manage_stale_tag has already judged the age of the tag.
  vndb::EnergyTagSelection sel;
  sel.cluster_id = cluster;
  sel.by_user = true;
  sel.user_id = static_cast<int>(uid);
  sel.tag_name = tag_name;
  const std::string cond = describe(sel);
  std::vector<std::string> names;
  const int rows = vndb::removeEnergyTags(*db, sel, names);
  if (rows < 0) {
    dprintfx(D_ALWAYS, "%s: Failed to remove the energy policy tag %s.\n", fn, shown(tag_name).c_str());
    return -1;
  }
  if (rows < 1) {
    dprintfx(D_ALWAYS, "%s: No energy policy tag was found with condition: %s.\n", fn, cond.c_str());
    return 0;
  }
  dprintfx(D_FULLDEBUG, "%s: Total %d records were found with condition: %s\n", fn, rows, cond.c_str());
  dprintfx(D_ALWAYS, "%s: Remove the energy policy tag %s.\n", fn, shown(tag_name).c_str());
  return rows;
}

// Narrows the removal by user, tag name, job or step, and time. Every path sets the user
// condition, so one call stays within the tags of a single user.
int ResMgrDaemon::removeETagsFromDB(const std::string& user_name, const std::string& tag_name,
                                    const std::string& job_id, int64_t deadline) {
  const char* fn = "int ResMgrDaemon::removeETagsFromDB(const string&, const string&, const string&, int)";
  const int cluster = _local_cluster_id;
  if (cluster < 1) {
    dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", fn, cluster);
    return -1;
  }
  vndb::EnergyTagSelection sel;
  sel.cluster_id = cluster;
  sel.by_user = true;
  // An empty name stands for the user the daemon process runs as, not for a requester;
  // RmDeleteETagCmdInboundTransaction fills in the requester's name before it calls.
  sel.user_id = user_name.empty() ? static_cast<int>(::getuid()) : get_userid(user_name);
  if (sel.user_id < 0) {
    dprintfx(D_ALWAYS, "%s: Failed to get userid with username=%s.\n", fn, shown(user_name).c_str());
    return -1;
  }
  sel.tag_name = tag_name;
  // A malformed id must stop the call: without the job condition the removal would cover more tags
  // than were asked for.
  if (!job_id.empty() && !selectJob(fn, job_id, sel)) return -1;
  // The deadline stays 64-bit: a large one keeps the "before" condition.
  if (deadline > 0) sel.used_before = deadline;
  auto db = create_db_connection();
  if (!db) {
    dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", fn);
    return -1;
  }
  std::vector<std::string> names;
  const int rows = vndb::removeEnergyTags(*db, sel, names);
  if (rows < 0) {
    std::string all;
    // Joins the names with commas, without a leading one: t1 and t2 become t1,t2.
    for (const std::string& n : names) all += (all.empty() ? "" : ",") + n;
    dprintfx(D_ALWAYS, "%s: Failed to remove the energy policy tags %s.\n", fn, shown(all).c_str());
    return -1;
  }
  if (names.empty()) {
    dprintfx(D_ALWAYS, "%s: No energy policy tags were found from DB.\n", fn);
    return 0;
  }
  std::string all;
  for (const std::string& n : names) {
    dprintfx(D_FULLDEBUG, "Remove Energy Policy Tag: userid=%d, tag name=%s\n", sel.user_id, shown(n).c_str());
    all += (all.empty() ? "" : ",") + n;
  }
  dprintfx(D_FULLDEBUG, "%s: Removed the energy policy tags %s.\n", fn, shown(all).c_str());
  // Counts names and not rows: five rows removed under two names give 2.
  return static_cast<int>(names.size());
}

// Reads all tags of the cluster, then removes the stale ones one at a time; a failed removal is
// logged and the loop goes on. Times are in seconds, so a limit of 30 days becomes 2592000.
void ResMgrDaemon::manage_stale_tag() {
  const char* fn = "void ResMgrDaemon::manage_stale_tag()";
  // The days come from init_params: the cluster object may be replaced
  // (and freed) by a reconfiguration while this runs on the timer's thread.
  const int64_t stale = static_cast<int64_t>(_eng_stale_days.load()) * 86400;
  // Taken once, so that all tags of a pass are judged against the same moment.
  const int64_t now = std::time(nullptr);
  dprintfx(D_FULLDEBUG, "%s: Enter(%lld).\n", fn, static_cast<long long>(stale));
  std::vector<VnEnergyTag*> tags = readAllETagsFromDB();
  dprintfx(D_FULLDEBUG, "%s: size = %d\n", fn, static_cast<int>(tags.size()));
  for (size_t i = 0; i < tags.size(); ++i) {
    VnEnergyTag* t = tags[i];
    dprintfx(D_FULLDEBUG, "%s: [%d] = %p\n", fn, static_cast<int>(i), static_cast<void*>(t));
    if (!t) continue;
    const std::string name = t->tag_name.c_str();
    dprintfx(D_FULLDEBUG, "%s:%p:now = %lld,last_used = %lld, stale = %lld, diff = %lld, name=%s\n", fn,
             static_cast<void*>(t), static_cast<long long>(now), static_cast<long long>(t->last_used),
             static_cast<long long>(stale), static_cast<long long>(now - t->last_used), shown(name).c_str());
    if (!isStaleTag(now, t->last_used, stale)) continue;
    // The user id is passed as text because that overload expects digits. A result of 0, when no
    // row matched any more, also counts as done.
    if (removeETagsFromDB(std::to_string(t->user_id), name) != -1)
      dprintfx(D_FULLDEBUG, "%s: remove the staled energy tag (%s,%d) from the database!\n", fn, shown(name).c_str(),
               t->user_id);
    else
      dprintfx(D_FULLDEBUG, "%s: ERROR: Can't remove the staled energy tag (%s,%d)!\n", fn, shown(name).c_str(),
               t->user_id);
  }
  clear_etags(tags);
  dprintfx(D_FULLDEBUG, "%s: Leave(%lld).\n", fn, static_cast<long long>(stale));
}

// Locks one machine at a time, for one turn of the loop, so no lock is held across the whole list.
void ResMgrDaemon::set_machines_energy_aware(int flag) {
  for (Machine* base : Machine::all_machines()) {
    auto* m = dynamic_cast<ResMgrMachine*>(base);
    if (!m) continue;
    MachineLock hold(m, "ResMgrDaemon::set_machines_energy_aware");
    handle_mach_energy_aware(m, flag);
  }
}

// The caller holds the machine's lock. Only a machine of the current configuration that runs a
// node daemon is changed, and the entry named default is passed over.
void ResMgrDaemon::handle_mach_energy_aware(VnMachine* m, int flag) {
  if (!m) return;
  auto* rm = dynamic_cast<ResMgrMachine*>(m);
  if (!rm || !rm->isCurrent() || !m->startd_runs_here) return;
  // An unchanged flag returns here, so the change bit is set only when the value really differs.
  if (strcmpx(m->name.c_str(), "default") == 0 || m->energy_aware_flag == flag) return;
  m->energy_aware_flag = flag;
  m->setChangeBit(VN_VarMachineEnergyAwareEnabled);
}

void ResMgrDaemon::forwardEnergyAwareInfo() {
  const char* fn = "void ResMgrDaemon::forwardEnergyAwareInfo()";
  dprintfx(D_FULLDEBUG, "Enter %s\n", fn);
  dprintfx(D_FULLDEBUG, "%s: Forwarding energy aware info to central manager daemon.\n", fn);
  if (VnCluster* c = my_cluster) {
    // The transaction takes its own reference on the cluster, so it can wait in the queue after
    // this method returns.
    auto* t = new SendEnergyAwareInfoOutboundTransaction(c);
    if (!queueCollector(t)) {
      // Not queued: the transaction is dropped here.
      t->get_ref(fn);
      t->rel_ref(fn);
    }
  }
  dprintfx(D_FULLDEBUG, "Leave %s\n", fn);
}

int ResMgrDaemon::readEnergyData(const char* fn, std::vector<std::array<double, 7>>& records) {
  // Cleared first, so that an early return does not leave the id of an earlier configuration in
  // use.
  _local_cluster_id = -1;
  if (!databaseConfigured()) return 0;
  int id = -1;
  // Without a connection the id stays -1 and takes the same error path as a failed lookup.
  if (_db_pool) id = vndb::clusterId(*_db_pool, my_cluster ? my_cluster->_name.c_str() : "");
  _local_cluster_id = id;
  if (id == -1) {
    dprintfx(D_ALWAYS,
             "Error: %s: Failed to get clusterID from table TVN_Cluster, all energy aware related DB operations "
             "will fail.\n",
             fn);
    return 0;
  }
  // The cluster id stays stored even when no coefficients are found, so the tag operations can
  // still use it.
  if (!readCoeffsFromDB(id, records)) return 0;
  VnCoEfficients shown_coeffs;
  for (const auto& r : records) {
    // Element 0 of a record is passed on as an integer and elements 1 to 6 are its six values. The
    // object built here serves only the log.
    const double six[6] = {r[1], r[2], r[3], r[4], r[5], r[6]};
    shown_coeffs.add(static_cast<int>(r[0]), six);
  }
  dprintfx(D_FULLDEBUG, "%s: %d energy coefficients records read from DB:\n%s", fn,
           static_cast<int>(records.size()), shown_coeffs.display(true).c_str());
  return 1;
}

// ---- 249

void GetEnergyCoEfficientsCommand::set_thread_control() { fwork::loseControl(); }

// Answers with a flag, 1 for enabled or 0 for disabled, followed by the coefficients when there
// are any, and closes the record in either case.
void GetEnergyCoEfficientsCommand::do_command() {
  const char* fn = "virtual void GetEnergyCoEfficientsCommand::do_command()";
  const std::string peer = machine ? shown(machine->name.c_str()) : std::string("an unknown machine");
  dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
  dprintfx(D_FULLDEBUG, "ResMgr: get coefficients for machine %s!\n", peer.c_str());
  // The rest of the request is skipped before the stream is turned round for the answer.
  stream->skiprecord();
  stream->encode();
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  VnCluster* c = d ? d->my_cluster : nullptr;
  if (c && c->energy_enabled) {
    int flag = 1;
    // The pointer owns the coefficients and frees them when the branch ends.
    std::unique_ptr<VnCoEfficients> coeffs(c->energy_coeffs());
    if (dprintf_flag_is_set(D_FULLDEBUG | D_TREE)) {
      dprintfx(D_FULLDEBUG | D_TREE, "%s: energy function is enabled\n", fn);
      dprintfx(D_FULLDEBUG | D_TREE, "%s: dump the energy coeficients\n", fn);
      if (coeffs) dprintfx(D_FULLDEBUG | D_TREE, "%s", coeffs->display(true).c_str());
    }
    status = stream->route(flag);
    if (status && coeffs) status = Element::route_encode(*stream, coeffs.get());
  } else {
    dprintfx(D_FULLDEBUG, "%s: energy function is disabled\n", fn);
    int flag = 0;
    status = stream->route(flag);
  }
  // Tried even after a failed send. Success here leaves status as it was, so an earlier failure is
  // not hidden.
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send end of record for node %s.\n", fn, peer.c_str());
    status = 0;
  }
  dprintfx(D_FULLDEBUG, "%s: Leave\n", fn);
}

// ---- 246

SendEnergyAwareInfoOutboundTransaction::SendEnergyAwareInfoOutboundTransaction(VnCluster* cluster)
    : OutboundTransAction(SendEnergyAwareInfoTransaction, SockStream), _cluster(cluster) {
  origin = VN_XactResd;
  destination = VN_XactCM;
  // The transaction runs later, from a queue, and a reconfiguration may replace the cluster object
  // before then. The destructor drops this reference.
  if (_cluster) _cluster->get_ref("SendEnergyAwareInfoOutboundTransaction");
}

SendEnergyAwareInfoOutboundTransaction::~SendEnergyAwareInfoOutboundTransaction() {
  if (_cluster) _cluster->rel_ref("SendEnergyAwareInfoOutboundTransaction");
}

void SendEnergyAwareInfoOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void SendEnergyAwareInfoOutboundTransaction::do_command() {
  const char* fn = "virtual void SendEnergyAwareInfoOutboundTransaction::do_command()";
  // Set first so that the early returns below count as success: having nothing to send, or a
  // receiver that is too old, is no error.
  status = 1;
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  if (!d || !stream) return;
  const string cm_host = d->cmName();
  if (cm_host.empty()) return;
  if (Machine* cm = Machine::find_machine(cm_host, 1)) {
    const int v = cm->lastKnownVersion();
    // The reference from the lookup is no longer needed once the version has been copied.
    cm->rel_ref("SendEnergyAwareInfoOutboundTransaction::do_command");
    // A negative version means that none is known yet, so the decision is left to the check of the
    // connected peer below.
    if (v >= 0 && v < kMinVersion) return;
  }
  if (stream->peerVersion() < kMinVersion) return;
  dprintfx(D_ALWAYS, "%s: Forwarding energy aware info to CM\n", fn);
  stream->encode();
  // A missing cluster gives status 0, like a failed send.
  status = _cluster && _cluster->route_energy_coeffs(*stream);
  if (!status) {
    dprintfx(D_ALWAYS, "Error: %s: Failed to send cluster energy aware info to CM.\n", fn);
    return;
  }
  status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "Error: %s: Failed to send endofrecord.\n", fn);
}

// Decrements before testing: with _retries at 3, the first two calls return RETRY and the third
// DEQUEUE.
int SendEnergyAwareInfoOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

// ---- 247

void QueryEnergyTags::do_command() {
  const char* fn = "virtual void QueryEnergyTags::do_command()";
  dprintfx(D_FULLDEBUG, "@@@ QueryEnergyTags\n");
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  stream->decode();
  Element* e = nullptr;
  if (!Element::route_decode(*stream, e) || !e) {
    dprintfx(D_ALWAYS, "%s: Cannot receive the query parameters.\n", fn);
    // Decoding can fail with an object already created, so whatever is there is discarded.
    Element::discard(e);
    status = 0;
    return;
  }
  std::unique_ptr<QueryParms> parms(dynamic_cast<QueryParms*>(e));
  if (!parms) {
    dprintfx(D_ALWAYS, "%s: Cannot receive the query parameters.\n", fn);
    // The cast gave null for an object of another class, so parms does not own it and it must be
    // discarded separately.
    Element::discard(e);
    status = 0;
    return;
  }
  stream->skiprecord();
  CmdUserList = parms->user_list;
  CmdStepList = parms->step_list;
  CmdETagList = parms->etag_list;
  CmdJobList = parms->job_list;
  // Step ids win over job ids when both are given. The reference binds to the member list, so
  // nothing is copied.
  const Vector<string>& ids = CmdStepList.count > 0 ? CmdStepList : CmdJobList;
  if (CmdStepList.count > 0)
    dprintfx(D_FULLDEBUG, "QueryEnergyTags: job step id = %s\n", shown(CmdStepList.rep[0].c_str()).c_str());
  else if (CmdJobList.count > 0)
    dprintfx(D_FULLDEBUG, "QueryEnergyTags: job id = %s\n", shown(CmdJobList.rep[0].c_str()).c_str());
  if (CmdUserList.count > 0)
    dprintfx(D_FULLDEBUG, "QueryEnergyTags: energy tag user = %s\n", shown(CmdUserList.rep[0].c_str()).c_str());
  if (CmdETagList.count > 0)
    dprintfx(D_FULLDEBUG, "QueryEnergyTags: energy tag = %s\n", shown(CmdETagList.rep[0].c_str()).c_str());
  CmdT = parms->query_flags;
  dprintfx(D_FULLDEBUG, "QueryEnergyTags: by %s from %s: start\n", shown(CmdUser).c_str(),
           machine ? shown(machine->name.c_str()).c_str() : "");
  // Set for the answer and put back to 0 on both ways out below, so that later traffic on the
  // stream does not inherit it.
  stream->routeFlag(kToCommand | QueryEnergyTagCmd);
  stream->encode();
  VnCluster* c = d ? d->my_cluster : nullptr;
  if (!d || !c || !c->energy_enabled) {
    dprintfx(D_ALWAYS, "Error: %s: Energy aware has been disabled for this cluster.\n", fn);
    // Sent where the count would stand; being negative, it cannot be mistaken for a number of
    // tags.
    int off = -2;
    status = stream->route(off);
    send_ending_integer();
    stream->routeFlag(0u);
    return;
  }
  // With QUERY_ALL the user, tag and job lists are ignored.
  std::vector<VnEnergyTag*> tags = (CmdT & QueryParms::QUERY_ALL)
                                       ? d->readAllETagsFromDB()
                                       : d->readETagsFromDB(CmdUserList, CmdETagList, ids);
  int count = static_cast<int>(tags.size());
  // The count goes out before the tags. It is 0 both when nothing matched and when the database
  // could not be read.
  status = stream->route(count);
  int sent = 0;
  for (VnEnergyTag* t : tags) {
    // Stops at the first failure, since a tag sent after a broken one could not be read correctly.
    // The shortfall is logged below.
    if (!status || !t) break;
    status = Element::route_encode(*stream, t);
    if (!status) {
      dprintfx(D_ALWAYS, "Error: %s: Failed to send energy tag.\n", fn);
      break;
    }
    ++sent;
  }
  if (sent < count) dprintfx(D_ALWAYS, "Error: %s: Not all energy tags were sent out.\n", fn);
  send_ending_integer();
  stream->routeFlag(0u);
  // Also frees the tags that were not sent.
  clear_etags(tags);
  dprintfx(D_FULLDEBUG, "QueryEnergyTags ends\n");
}

// ---- 248

void RmDeleteETagCmdInboundTransaction::do_command() {
  const char* fn = "virtual void RmDeleteETagCmdInboundTransaction::do_command()";
  dprintfx(D_FULLDEBUG, "DeleteEnergyTagCmd: begin.\n");
  stream->decode();
  string user_name, job_id, etag_name;
  long deadline = 0;
  // The fields arrive in a fixed order: user, job, tag, deadline. If one cannot be read, the
  // command ends with status 0 and sends no answer.
  if (!(status = stream->route(user_name, 1024))) {
    dprintfx(D_ALWAYS, "%s: Error receiving user_name. \n", fn);
    return;
  }
  if (!(status = stream->route(job_id, 1024))) {
    dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", fn);
    return;
  }
  if (!(status = stream->route(etag_name, 1024))) {
    dprintfx(D_ALWAYS, "%s: Error receiving etag_name. \n", fn);
    return;
  }
  if (!(status = stream->route(deadline))) {
    dprintfx(D_ALWAYS, "%s: Error receiving deadline. \n", fn);
    return;
  }
  stream->skiprecord();
  stream->encode();
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  VnCluster* c = d ? d->my_cluster : nullptr;
  // Stays -1 when the request is refused below; -2 means that energy management is off, and 0 or
  // more is the number of tag names removed.
  int answer = -1;
  if (!d || !c || !c->energy_enabled) {
    dprintfx(D_ALWAYS, "%s: Energy aware has been disabled for this cluster.\n", fn);
    answer = -2;
  } else {
    // Whose tags: the requester's own (an empty name means the requester);
    // only an administrator names another user.
    const std::string owner = user_name.empty() ? CmdUser : std::string(user_name.c_str());
    // A requester without a name is refused outright. User u1 may delete the tags of u1, but needs
    // to be an administrator to name u2.
    if (CmdUser.empty() || (owner != CmdUser && !d->isAdministrator(CmdUser))) {
      dprintfx(D_ALWAYS, "%s: %s may not delete the energy policy tags of %s.\n", fn, shown(CmdUser).c_str(),
               shown(owner).c_str());
    } else if (deadline < 0 || deadline > kLatestTime) {
      dprintfx(D_ALWAYS, "%s: The deadline %ld is out of range.\n", fn, deadline);
    } else {
      // The owner is never empty here, so the fallback to the daemon's own user is not reached. A
      // deadline of 0 sets no time condition.
      answer = d->removeETagsFromDB(owner, etag_name.c_str(), job_id.c_str(), deadline);
    }
  }
  // Refusals are answered too, so the client learns the result; the end of the record is sent only
  // if the answer went out.
  status = stream->route(answer) && stream->endofrecord(1);
  dprintfx(D_FULLDEBUG, "DeleteEnergyTagCmd: end.\n");
}

}  // namespace resmgr
