// MasterConfigService: see MasterConfigService.h.
#include "master/MasterConfigService.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/ConfigService.h"
#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/net/ListenInfo.h"
#include "lib/net/MungeAuth.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/store/VnDatabase.h"
#include "lib/thread/Thread.h"
#include "lib/trans/PeerMachine.h"
#include "master/Master.h"
#include "master/MasterNames.h"

namespace master {

namespace {

// Serves configuration data to other machines and keeps the master in step with its configuration
// database. A statistics request goes through waitForDBPass, which wakes the database thread; that
// thread runs dbPass and then wakes the waiters, all through the counters and conditions in
// db_conf. The raw buffer request answers from the configuration already loaded and then registers
// the peer, while the deregistration only updates the database. The request handlers start with a
// hold on config_lock, give it up around slow work and take it again before they return.
constexpr auto kPassWait = std::chrono::seconds(60);
const char* const kServiceName = "MasterConfigService";

std::string peerName(Machine* m) {
  std::string n = m ? fwork::machineName(m) : std::string();
  return n.empty() ? "an unknown machine" : n;
}

// The database of the configuration in force; null (with the reason
// logged) when it cannot be opened.  The configuration lock is not held.
std::unique_ptr<vndb::VnDatabase> openDatabase(const std::string& dsn, const char* fn) {
  std::string error;
  auto db = vndb::VnDatabase::open(dsn, "", "", false, 1, &error);
  if (!db) dprintfx(D_ALWAYS, "%s: Cannot open the configuration database: %s\n", fn, error.c_str());
  return db;
}

// The data source of the configuration in force ("" when not a database).
std::string currentDsn(Master* m) {
  // The name is copied out under the lock, so the callers can open the database after the lock is
  // released. Handlers give up their own hold before calling this.
  m->config_lock.pr("MasterConfigService::currentDsn");
  std::string dsn;
  if (m->configFromDB()) dsn = Master::theConfig->master_config_data->odbc_stanza;
  m->config_lock.v("MasterConfigService::currentDsn");
  return dsn;
}

// Adds the peer to the registered hosts.
void registerPeer(Master* m, const std::string& peer, const char* fn) {
  std::string dsn = currentDsn(m);
  if (dsn.empty()) return;
  std::unique_ptr<vndb::VnDatabase> db = openDatabase(dsn, fn);
  if (db && db->registerHost(peer, m->my_hostname.c_str()) != 0)
    dprintfx(D_ALWAYS, "%s: Cannot register %s: %s\n", fn, peer.c_str(), db->lastError().c_str());
}

}  // namespace

// ---- the listener and the database thread ----

bool Master::configFromDB() {
  // Reads theConfig and its data, so callers hold config_lock around it. Without a configuration
  // loaded the answer is false.
  return theConfig && theConfig->master_config_data &&
         (theConfig->master_config_data->_flags & MasterConfigData::SOURCE_IS_DB);
}

void Master::startConfigConnectionThread() {
  int port = 0;
  if (const VnCluster* c = VnConfig::this_cluster) port = c->get_master_config_port();
  // The default port serves both a missing cluster and a configured port of 0 or less.
  if (port <= 0) port = config_service::kDefaultPort;
  auto* info = new InetListenInfo(port, kServiceName, SockStream);
  own_listeners_.push_back(info);
  if (startStreamConnectionThread(*info) != 0) handleOpenReturn(-1);
}

int Master::startGetConfigFromDBThread() {
  // The shared state must exist before the thread runs, as the thread dereferences it at once.
  // Until then waitForDBPass returns false without waiting.
  if (!db_conf) db_conf = new DBConfState();
  int rc = Thread::start(&Master::getConfigFromDBThread, this, UNCONTROLLED_THREAD, "Get configuration from DB");
  // The value -99 is returned to the caller like other failures, but without a log line.
  if (rc < 0 && rc != -99)
    dprintfx(D_ALWAYS, "Cannot start new thread to get configuration from database. rc = %d\n", rc);
  return rc;
}

void Master::getConfigFromDBThread(void* arg) {
  auto* m = static_cast<Master*>(arg);
  DBConfState& st = *m->db_conf;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(st.get_db_conf_mtx);
      // The condition is tested before sleeping, so a request counted while the last pass ran
      // starts the next one at once, even though its notification found nobody waiting.
      st.start_get_db_conf_cnd.wait(hold, [&] { return st.db_conf_req_count > 0; });
      // The requests made so far are answered by this pass; one made while
      // it runs waits for the next.
      st.db_conf_req_count = 0;
      // Started and finished passes are counted apart so that waitForDBPass can tell a running
      // pass from a completed one. The mutex is free during dbPass, which lets new requests be
      // counted meanwhile.
      ++st.db_conf_pass_started;
    }
    m->dbPass();
    std::lock_guard<std::mutex> hold(st.get_db_conf_mtx);
    ++st.db_conf_pass_count;
    // All waiters are woken because one pass may answer several; each checks the count against its
    // own target.
    st.fin_get_db_conf_cnd.notify_all();
  }
}

void Master::dbPass() {
  // Fresh statistics are read with no lock held (a database operation).
  std::unique_ptr<MasterConfigData> master;
  std::shared_ptr<const VnConfigDBStats> held;
  config_lock.pr("Master::getConfigFromDBThread");
  if (configFromDB()) {
    // The settings are copied and the statistics pointer shared, so both remain valid after the
    // lock is released, even if the configuration is replaced meanwhile.
    master = std::make_unique<MasterConfigData>(*theConfig->master_config_data);
    held = theConfig->config_stats;
  }
  config_lock.v("Master::getConfigFromDBThread");
  // Without a database there is nothing to compare. The thread still counts the pass, so waiters
  // are released and find out for themselves.
  if (!master) return;
  std::shared_ptr<VnConfigDBStats> fresh = VnConfig::getDBTimes(*master);
  // Missing statistics on either side count as a change. The test of fresh comes before the
  // comparison that dereferences it.
  bool changed = !held || held->isMasterFileChanged() || !fresh || held->differs(*fresh);
  if (!fresh)
    dprintfx(D_ALWAYS, "%s: The configuration database cannot be read; the configuration is read again.\n",
             "Master::getConfigFromDBThread");
  if (!changed) return;
  dprintfx(D_ALWAYS, "The configuration database or the master configuration file changed. Rereading the "
                     "configuration...\n");
  config_lock.pr("Master::getConfigFromDBThread");
  reconfigCmd();
  config_lock.v("Master::getConfigFromDBThread");
}

bool Master::waitForDBPass() {
  if (!db_conf) return false;
  DBConfState& st = *db_conf;
  std::unique_lock<std::mutex> hold(st.get_db_conf_mtx);
  // A pass already under way began before this request and may have read
  // the database before a change the requester made: the answer waits for a
  // pass that begins after it.
  const long long wanted = st.db_conf_pass_started + 1;
  ++st.db_conf_req_count;
  st.start_get_db_conf_cnd.notify_one();
  // The wait releases the mutex, which the database thread needs to take the request. False means
  // that the 60 seconds ran out before the wanted pass ended.
  return st.fin_get_db_conf_cnd.wait_for(hold, kPassWait, [&] { return st.db_conf_pass_count >= wanted; });
}

// ---- 13 ----

void VnConfigStatsInboundTx::do_command() {
  const char* fn = "VnConfigStatsInboundTx::do_command";
  Master* m = Master::theMaster;
  std::string peer = peerName(machine);
  dprintfx(D_CONFIGSERVICE, "%s: Received ConfigStats request from machine = %s\n", fn, peer.c_str());
  dprintfx(D_TRACE, "@@@ ConfigStatsCmd  machine = %s\n", peer.c_str());
  stream->skiprecord();
  // This return comes before the lock is touched, so the hold is left as it was found.
  if (!m) return;
  int ack = 0;
  std::shared_ptr<const VnConfigDBStats> stats;
  // The transaction's read hold of the configuration lock is given up
  // while it waits and while it answers.
  bool from_db = m->configFromDB();
  m->config_lock.v(fn);
  if (from_db) {
    bool passed = m->waitForDBPass();
    m->config_lock.pr(fn);
    // The source is tested again because the pass may have loaded a configuration that does not
    // use a database. The pointer copied here keeps the statistics alive after the lock is
    // released.
    from_db = m->configFromDB();
    if (from_db) stats = Master::theConfig->config_stats;
    m->config_lock.v(fn);
    // A timed-out pass gives -2 even when older statistics exist, since they may predate the
    // requester's change.
    if (from_db && (!passed || !stats)) {
      dprintfx(D_ALWAYS, "%s: Unable to get VnConfigDBStats object.\n", fn);
      ack = -2;
    }
  }
  if (!from_db) {
    dprintfx(D_ALWAYS, "%s: Varnock is not configured to use a database.\n", fn);
    ack = -1;
  }
  stream->encode();
  // The acknowledgment goes first and tells the peer what follows: statistics after 0, only the
  // end of the record after -1 or -2.
  status = stream->route(ack);
  if (!status) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", fn, peer.c_str());
  if (status && ack == 0) {
    dprintfx(D_CONFIGSERVICE, "Routing VnConfigDBStats.\n");
    stream->routeFlag(config_service::kStatsRouting);
    // The held object is const and may be shared with other requests, so a private copy is routed.
    VnConfigDBStats copy = *stats;
    status = config_service::routeStats(*stream, copy);
  }
  if (status) status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, peer.c_str());
  // The hold is taken again so that the lock is left as it was on entry.
  m->config_lock.pr(fn);
}

// ---- 79 ----

void InboundRawConfiguratorTransAction::do_command() {
  const char* fn = "InboundRawConfiguratorTransAction::do_command";
  Master* m = Master::theMaster;
  std::string peer = peerName(machine);
  dprintfx(D_TRACE, "@@@ InboundRawConfiguratorTransAction::do_command\n");
  dprintfx(D_CONFIGSERVICE, "%s: inbound raw trans action from machine %s.\n", fn, peer.c_str());
  stream->skiprecord();
  if (!m) return;
  int ack = 0;
  std::shared_ptr<const std::vector<std::string>> buffers;
  if (m->configFromDB()) {
    // Sharing the pointer keeps this set of buffers whole while it is sent, even if a
    // reconfiguration installs another.
    buffers = Master::theConfig->raw_buffers;
  } else {
    dprintfx(D_ALWAYS, "%s: Varnock is not configured to use a database.\n", fn);
    ack = -1;
  }
  m->config_lock.v(fn);
  stream->encode();
  status = stream->route(ack);
  if (!status) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", fn, peer.c_str());
  if (ack == 0) {
    // The count precedes the buffers so that the peer knows how many to read. Missing buffers are
    // sent as a count of 0, and the seal is then made over an empty list.
    int count = buffers ? static_cast<int>(buffers->size()) : 0;
    dprintfx(D_CONFIGSERVICE, "%s: Writing count of raw buffers to configurator.\n", fn);
    status = stream->route(count);
    for (int i = 0; status && i < count; ++i) {
      datum d((*buffers)[i].data(), static_cast<int>((*buffers)[i].size()));
      status = stream->route(d);
    }
    // The seal that proves the buffers come from this master.
    if (status) {
      std::string seal, error;
      // The seal covers the same buffers just sent, in the same order. If it cannot be made, the
      // failure is logged and the text field is still routed, which keeps the record's layout.
      if (makeCredential(config_service::sealPayload(buffers ? *buffers : std::vector<std::string>()), seal,
                         &error) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot seal the raw buffers: %s\n", fn, error.c_str());
      string text(seal.c_str());
      status = stream->route(text);
    }
    if (status) status = stream->endofrecord(1);
  }
  if (!status || ack != 0) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, peer.c_str());
  // The peer joins the registered hosts in every case.
  registerPeer(m, peer, fn);
  m->config_lock.pr(fn);
}

// ---- 224 ----

void DeregisterHostCommandIn::do_command() {
  const char* fn = "DeregisterHostCommandIn::do_command";
  Master* m = Master::theMaster;
  std::string peer = peerName(machine);
  dprintfx(D_TRACE | D_CONFIGSERVICE, "@@@ DeregisterHostCommandIn::do_command from %s\n", peer.c_str());
  stream->skiprecord();
  // The status does not depend on the database: a failed removal is logged, and no reply is routed
  // to the peer.
  status = 1;
  if (!m) return;
  // The hold is given up here because currentDsn takes the lock itself and the database work that
  // follows may be slow.
  m->config_lock.v(fn);
  std::string dsn = currentDsn(m);
  if (!dsn.empty()) {
    std::unique_ptr<vndb::VnDatabase> db = openDatabase(dsn, fn);
    // A null db was already logged by openDatabase, so only a failed removal is reported here.
    if (db && db->deregisterHost(peer) != 0)
      dprintfx(D_ALWAYS, "%s: Cannot remove %s from the registered hosts: %s\n", fn, peer.c_str(),
               db->lastError().c_str());
  }
  m->config_lock.pr(fn);
}

}  // namespace master
