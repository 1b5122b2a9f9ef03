// VxDaemonEnergy: the job-queue daemon's energy work on the configuration
// database: the coefficients read at each reading of the configuration, an
// arriving step's energy policy tag looked up (its CPU frequency chosen and
// its wall-clock limit lengthened), and a first run's tag stored when it
// completes.
// Input:  the database the master configuration names (VarnDB); an
//         arriving step's energy tag and request; an ending step's machine
//         statuses (power, gips, gbs, cpi as the node daemons measured).
// Action: see VxDaemon.h (energy).  Every value goes to the database as a
//         bound parameter.
// Caveat: no database, or one that cannot be used, leaves the energy
//         function off and the daemon working; that is logged once per
//         reading of the configuration.  The CPU frequencies are this
//         machine's (VnEnergyUtil).
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnEnergy.h"
#include "lib/model/VnMachine.h"
#include "lib/process/ConfigDatabase.h"
#include "lib/store/EnergyTables.h"
#include "lib/util/UserDb.h"
#include "lib/util/VnEnergyUtil.h"
#include "schedd/core/EnergyChoice.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

namespace {

std::string shown(const std::string& s) { return escapeForLog(s); }

// The user and the tag name of an energy tag text: the text before the
// first "." and the text after it; without a "." (or with one first) the
// user is `owner` and the name the text after that ".".
void splitTag(const std::string& text, const std::string& owner, std::string& user, std::string& name) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) {
    user = owner;
    name = text;
    return;
  }
  user = dot == 0 ? owner : text.substr(0, dot);
  name = text.substr(dot + 1);
}

int uidOf(const std::string& user) {
  userdb::User u;
  if (user.empty() || !userdb::byName(user, u)) return -1;
  return static_cast<int>(u.uid);
}

std::string ownerOf(Job* job) {
  Credential* c = job ? job->credential() : nullptr;
  return c ? std::string(c->user_name.c_str()) : std::string();
}

}  // namespace

// ---- the database

void VxDaemon::initEnergy(const char* fn) {
  local_cluster_id = -1;
  {
    std::lock_guard<std::mutex> hold(_energy_lock);
    _db_pool.reset();
    node_coeff.reset();
  }
  if (!configdb::configured()) return;
  std::string error;
  std::shared_ptr<vndb::VnDatabase> pool = configdb::open("VxDaemon::init_params", 5, &error);
  if (!pool) {
    dprintfx(D_ALWAYS, "%s: the configuration database cannot be used (%s); the energy function is disabled.\n", fn,
             shown(error).c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> hold(_energy_lock);
    _db_pool = pool;
  }
  local_cluster_id = vndb::clusterId(*pool, my_cluster ? my_cluster->_name.c_str() : "");
  auto coeff = std::make_shared<VnCoEfficients>();
  if (ReadCoefficientsFromDB(*coeff) != 0) {
    dprintfx(D_FULLDEBUG, "Error: Can't read coefficients data from DB.\n");
    return;
  }
  {
    std::lock_guard<std::mutex> hold(_energy_lock);
    node_coeff = coeff;
  }
  isEnergyEnabled = true;
  dprintfx(D_FULLDEBUG, "%s: display coefficients read from DB:\n%s", fn, coeff->display(true).c_str());
}

std::unique_ptr<vndb::VnDatabase> VxDaemon::create_db_connection() {
  static const char* fn = "DBConnection* VxDaemon::create_db_connection()";
  std::string error;
  auto db = configdb::open(fn, 1, &error);
  if (!db && configdb::configured() && !_db_down.exchange(true))
    dprintfx(D_ALWAYS, "%s: the configuration database cannot be used (%s); steps run without energy data.\n", fn,
             shown(error).c_str());
  if (db && _db_down.exchange(false)) dprintfx(D_ALWAYS, "%s: the configuration database can be used again.\n", fn);
  return db;
}

int VxDaemon::ReadCoefficientsFromDB(VnCoEfficients& out) {
  static const char* fn = "int VxDaemon::ReadCoefficientsFromDB(VnCoEfficients&)";
  if (local_cluster_id < 1) return 1;
  std::shared_ptr<vndb::VnDatabase> pool;
  {
    std::lock_guard<std::mutex> hold(_energy_lock);
    pool = _db_pool;
  }
  if (!pool) {
    dprintfx(D_ALWAYS, "%s: Could not get connection from the connection pool!\n", fn);
    return 1;
  }
  std::vector<std::array<double, 7>> rows;
  const int n = vndb::readCoefficients(*pool, local_cluster_id, rows);
  if (n < 0) {
    dprintfx(D_ALWAYS, "Error: %s: Failed to query coefficients from DB.\n", fn);
    return 1;
  }
  if (rows.empty()) {
    dprintfx(D_ALWAYS, "%s: No coefficients records are stored in DB.\n", fn);
    return 1;
  }
  for (const auto& r : rows) {
    const double six[6] = {r[1], r[2], r[3], r[4], r[5], r[6]};
    out.add(static_cast<int>(r[0]), six);
  }
  return 0;
}

VnEnergyTag* VxDaemon::readDBEnergyTag(const std::string& name, int uid, const char* order) {
  static const char* fn = "VnEnergyTag* VxDaemon::readDBEnergyTag(const string&, int, char*)";
  if (name.empty() || uid <= 0) return nullptr;
  if (local_cluster_id < 1) {
    dprintfx(D_ALWAYS, "Error: %s: Invalid local clusterID = %d.\n", fn, local_cluster_id);
    return nullptr;
  }
  auto db = create_db_connection();
  if (!db) {
    dprintfx(D_FULLDEBUG, "Error: %s: Failed to create a new db connection!\n", fn);
    return nullptr;
  }
  vndb::EnergyTagSelection sel;
  sel.cluster_id = local_cluster_id;
  sel.by_user = true;
  sel.user_id = uid;
  sel.tag_name = name;
  const std::string o = order ? order : "";
  if (strcasecmp(o.c_str(), "perf_degrad_pct") == 0)
    sel.order = vndb::EnergyTagOrder::ByDegradation;
  else if (strcasecmp(o.c_str(), "energy_saving_pct") == 0)
    sel.order = vndb::EnergyTagOrder::BySaving;
  const std::string condition = "clusterID = ? AND energy_tag_name = ? AND userid = ?";
  dprintfx(D_FULLDEBUG, "%s: condition = %s, order by %s\n", fn, condition.c_str(),
           o.empty() ? "frequency" : o.c_str());
  vndb::EnergyTagQuery q(*db, sel);
  if (q.status() != 0) {
    dprintfx(D_ALWAYS, "%s: Error: Failed to query energy policy tag from DB.\n", fn);
    return nullptr;
  }
  VnEnergyTag* tag = nullptr;
  vndb::EnergyTagRow row;
  int rc;
  while ((rc = q.fetch(row)) == 0) {
    if (!tag) {
      tag = new VnEnergyTag(string(name.c_str()), uid);
      tag->job_id = row.job_id.c_str();
      tag->user_name = row.user_name.c_str();
      tag->last_used = static_cast<long>(row.last_used);
    }
    tag->add(row.frequency, row.estimated_energy, row.energy_saving_pct, row.estimated_time, row.perf_degrad_pct);
  }
  if (rc != 100) {
    dprintfx(D_ALWAYS, "%s: Error: Not all energy policy tag records are read out from DB, with condition=%s.\n", fn,
             condition.c_str());
    delete tag;
    return nullptr;
  }
  return tag;
}

int VxDaemon::findEnergyTagFromDB(const std::string& user, const std::string& name, VnEnergyTag** tag, Step* step) {
  static const char* fn = "int VxDaemon::findEnergyTagFromDB(string&, string&, VnEnergyTag**, Step*)";
  dprintfx(D_DAEMON, "%s: Enter(%s,%s).\n", fn, shown(user).c_str(), shown(name).c_str());
  *tag = nullptr;
  const int uid = uidOf(user);
  if (uid < 0) {
    dprintfx(D_FULLDEBUG, "%s: Can't find the energy tag %s\n", fn, shown(name).c_str());
    return -1;
  }
  const char* order = nullptr;
  if (step && step->power_saving_req() != 0)
    order = "energy_saving_pct";
  else if (step && step->max_perf_degra() != 0)
    order = "perf_degrad_pct";
  *tag = readDBEnergyTag(name, uid, order);
  dprintfx(D_FULLDEBUG, "%s: energy %s:%d:%p:%s\n", fn, shown(name).c_str(), uid, static_cast<void*>(*tag),
           order ? order : "");
  return 0;
}

int VxDaemon::writeDBEnergyTag(VnEnergyTag& tag) {
  static const char* fn = "int VxDaemon::writeDBEnergyTag(const VnEnergyTag&)";
  if (tag.frequencies.size() < 1) return -1;
  if (local_cluster_id < 1) {
    dprintfx(D_ALWAYS, "Error: %s: Invalid local clusterID = %d.\n", fn, local_cluster_id);
    return -1;
  }
  auto db = create_db_connection();
  if (!db) {
    dprintfx(D_FULLDEBUG, "Error: %s: Failed to create a new db connection!\n", fn);
    return -1;
  }
  const std::vector<vndb::EnergyTagRow> rows = energy::tagRows(tag, static_cast<long>(std::time(nullptr)));
  vndb::EnergyTagWriteFailure failure;
  const int n = vndb::writeEnergyTag(*db, local_cluster_id, rows, &failure);
  if (n < 0) {
    const vndb::EnergyTagRow* r =
        failure.index >= 0 && failure.index < static_cast<int>(rows.size()) ? &rows[failure.index] : nullptr;
    dprintfx(D_ALWAYS,
             "Error: %s: Failed to insert energy policy tag records into DB with tag name=%s, frequency=%d, "
             "jobid=%s, userid=%d, username=%s, SQL STATUS: %d\n",
             fn, shown(tag.tag_name.c_str()).c_str(), r ? r->frequency : 0, shown(tag.job_id.c_str()).c_str(),
             tag.user_id, shown(tag.user_name.c_str()).c_str(), failure.sql_status);
    return -1;
  }
  dprintfx(D_FULLDEBUG, "%s: Finished inserting %d energy policy tag records into DB with tag name=%s, username=%s\n",
           fn, n, shown(tag.tag_name.c_str()).c_str(), shown(tag.user_name.c_str()).c_str());
  return n;
}

int VxDaemon::updateDBLastUsedTime(const std::string& name, int uid, long time) {
  static const char* fn = "int VxDaemon::updateDBLastUsedTime(const string&, int, long)";
  if (local_cluster_id <= 0) {
    dprintfx(D_ALWAYS, "Error: %s: Invalid local clusterID = %d.\n", fn, local_cluster_id);
    return 1;
  }
  auto db = create_db_connection();
  if (!db) {
    dprintfx(D_FULLDEBUG, "Error: %s: Failed to create a new db connection!\n", fn);
    return 1;
  }
  if (vndb::updateEnergyTagLastUsed(*db, local_cluster_id, name, uid, time) != 0) {
    dprintfx(D_ALWAYS, "%s: Failed to update the last used time of the energy policy tag %s.\n", fn,
             shown(name).c_str());
    return 1;
  }
  dprintfx(D_FULLDEBUG, "%s: Last used time for tag %s was updated to %ld.\n", fn, shown(name).c_str(), time);
  return 0;
}

// ---- arrival

bool VxDaemon::resolveStepEnergy(Job* job, Step* step) {
  static const char* fn = "void VxDaemon::jobArrivedFromSubmit(VnStream&)";
  StepVars* vars = step->step_vars;
  const std::string sid = shown(step->id().c_str());
  const std::string text = vars ? std::string(vars->energy_tag().c_str()) : std::string();
  // 1. Whether the step is energy-managed.
  if (text.empty() || step->node_usage != Step::NOT_SHARED) {
    step->energy_flag &= ~Step::FLAG_ENERGY_ON;
    dprintfx(D_FULLDEBUG, "%s: ENERGY function is disabled for step %s\n", fn, sid.c_str());
    return true;
  }
  if (!isEnergyEnabled) {
    step->energy_flag &= ~Step::FLAG_ENERGY_ON;
    dprintfx(D_ALWAYS,
             "WARN: %s: ENERGY function is disabled on Schedd, energy aware keywords in JCF will be ignored for step "
             "%s\n",
             fn, sid.c_str());
    return true;
  }
  step->energy_flag |= Step::FLAG_ENERGY_ON;
  step->power_saving_req_w() = vars->energy_saving();
  step->max_perf_degra_w() = vars->max_degradation();
  dprintfx(D_FULLDEBUG, "%s: ENERGY function is enabled for step %s\n", fn, sid.c_str());
  // 2. The tag's user and name; a tag without a user is the owner's.
  const std::string owner = ownerOf(job);
  std::string full = text;
  if (text.find('.') == std::string::npos || text[0] == '.') {
    full = owner + (text[0] == '.' ? "" : ".") + text;
    vars->energy_tag_w() = full.c_str();
    dprintfx(D_FULLDEBUG, "%s: now wetag = %s\n", fn, shown(full).c_str());
  }
  step->energy_tag_w() = full.c_str();
  std::string user, name;
  splitTag(full, owner, user, name);
  const int nominal = VnEnergyUtil::get_nominal_freq(0);
  // 3. The tag as stored.
  VnEnergyTag* tag = nullptr;
  if (findEnergyTagFromDB(user, name, &tag, step) != 0) return false;
  dprintfx(D_DAEMON, "%s: petag = %p, netag = %s\n", fn, static_cast<void*>(tag), shown(name).c_str());
  std::unique_ptr<VnEnergyTag> owned(tag);
  if (tag) {
    // 4. A known tag: its frequency, its predictions, a longer limit.
    step->energy_flag &= ~Step::FLAG_ENERGY_FIRSTTIMERUN;
    if (my_cluster && !my_cluster->energy_frequency_program.empty()) {
      step->cpu_frequency_w() = -1;
      step->est_power_w() = 0;
      step->est_time_w() = 0;
      dprintfx(D_FULLDEBUG, "%s: use external program to determine the frequency.\n", fn);
    } else {
      const int uid = uidOf(user);
      if (uid < 0) {
        dprintfx(D_ALWAYS, "%s: ENERGY: ERROR: Can't get the uid of user %s, reject the job\n", fn,
                 shown(user).c_str());
        return false;
      }
      (void)updateDBLastUsedTime(name, uid, static_cast<long>(std::time(nullptr)));
      energy::Request req{step->power_saving_req(), step->max_perf_degra()};
      const int freq = energy::selectedFrequency(&req, tag, nominal);
      if (freq < 1) return false;
      step->cpu_frequency_w() = freq;
      int idx = -1;
      for (int i = 0; i < tag->frequencies.size(); ++i)
        if (tag->frequencies[i] == freq) {
          idx = i;
          break;
        }
      dprintfx(D_FULLDEBUG, "%s: idx = %d, freq = %d\n", fn, idx, freq);
      if (idx >= 0 && idx < tag->estimated_energy.size() && idx < tag->estimated_time.size()) {
        step->est_power_w() = tag->estimated_energy[idx];
        step->est_time_w() = std::max(0, tag->estimated_time[idx]);
      }
      if (vars->wall_clock_adjust() && freq != nominal)
        energy::adjustWallClock(vars->wall_clock_limit, *tag, energy::ADJ_BOTH, freq, nominal, energy::adjTimes());
    }
  } else {
    // 5. Not stored: the owner's own tag is measured by this run; another
    // user's cannot be made here.
    if (user != owner) return false;
    step->energy_flag |= Step::FLAG_ENERGY_FIRSTTIMERUN;
    step->cpu_frequency_w() = nominal > 0 ? nominal : 0;
  }
  dprintfx(D_FULLDEBUG, "%s: flag = %d, freq = %d\n", fn, step->energy_flag, step->cpu_frequency());
  return true;
}

// ---- completion

void VxDaemon::completeStepEnergy(Step* step, int state) {
  static const char* fn = "virtual void VxDaemon::completeStep(ScheddStep*, Step::state_code)";
  if (!(step->energy_flag & Step::FLAG_ENERGY_ON)) return;
  const bool first = (step->energy_flag & Step::FLAG_ENERGY_FIRSTTIMERUN) != 0;
  const std::string sid = shown(step->id().c_str());
  const int count = step->machine_status.size();
  const long elapsed = static_cast<long>(step->completion_date) - step->start_time - step->suspended_time;
  double power = 0, gips = 0, gbs = 0, cpi = 0;
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = step->machine_status.next(c); m; m = step->machine_status.next(c)) {
    Status* st = step->machine_status.attribute(c);
    if (!st) continue;
    power += st->power;
    if (first) {
      gips += st->gips;
      gbs += st->gbs;
      cpi += st->cpi;
    }
  }
  dprintfx(D_FULLDEBUG, "%s: isEnergyOn = %d, firstimerun = %d\n", fn, 1, first ? 1 : 0);
  // No elapsed time or no machines: nothing was measured.
  if (count < 1 || elapsed <= 0) {
    dprintfx(D_ALWAYS, "%s: ENERGY: step %s has no measurement (machines = %d, elapsed = %ld).\n", fn, sid.c_str(),
             count, elapsed);
    return;
  }
  const double joules = power / 1000000.0;
  dprintfx(D_FULLDEBUG, "%s: ENERGY: joules = %10.2f, watts = %10.2f\n", fn, joules, joules / elapsed);
  const double avg_joules = power / count / 1000000.0;
  const double avg = avg_joules / elapsed;
  step->avg_power_w() = avg;
  dprintfx(D_FULLDEBUG, "%s: ENERGY: average joules = %10.2f, watts = %10.2f\n", fn, avg_joules, avg);
  const std::string owner = ownerOf(step->job());
  std::string user, name;
  splitTag(step->energy_tag().c_str(), owner, user, name);
  dprintfx(D_FULLDEBUG, "%s: etag = %s\n", fn, shown(name).c_str());
  if (first) {
    if (state != Step::STATE_COMPLETED) {
      dprintfx(D_ALWAYS,
               "%s: WARN: The energy tag will not be generated because of the job was not finished successful\n", fn);
      return;
    }
    step->saved_energy_w() = 0;
    step->gips_w() = gips / count;
    step->gbs_w() = gbs / count;
    step->cpi_w() = cpi / count;
    energy::Measurement me;
    me.tag_name = name;
    me.step_id = step->id().c_str();
    me.user_name = owner;
    me.user_id = uidOf(owner);
    me.start_time = step->start_time;
    me.completion_date = step->completion_date;
    me.suspended_time = step->suspended_time;
    me.power = avg;
    me.gips = step->gips();
    me.gbs = step->gbs();
    me.cpi = step->cpi();
    std::vector<int> available;
    (void)VnEnergyUtil::get_available_freqs(0, available);
    const int nominal = VnEnergyUtil::get_nominal_freq(0);
    std::shared_ptr<VnCoEfficients> coeff;
    {
      std::lock_guard<std::mutex> hold(_energy_lock);
      coeff = node_coeff;
    }
    VnEnergyTag* tag = nullptr;
    if (coeff)
      tag = energy::genEnergyTag(me, *coeff, available, nominal, static_cast<long>(std::time(nullptr)));
    std::unique_ptr<VnEnergyTag> owned(tag);
    if (!tag) {
      dprintfx(D_ALWAYS, "%s: ENERGY: ERROR, can't generate energy policy tag for step %s\n", fn, sid.c_str());
    } else if (writeDBEnergyTag(*tag) > 0) {
      dprintfx(D_DAEMON, "%s: ENERGY: write the energy policy tag %s into database for step %s\n", fn,
               shown(name).c_str(), sid.c_str());
    } else {
      dprintfx(D_ALWAYS, "%s: ENERGY: ERROR, can't write energy policy tag %s into database for step %s\n", fn,
               shown(name).c_str(), sid.c_str());
    }
    dprintfx(D_DAEMON, "ENERGY: step: %s,power=%10.2f,gips=%10.2f,gbs=%10.2f,cpi=%10.2f\n", sid.c_str(), avg,
             step->gips(), step->gbs(), step->cpi());
    return;
  }
  // A known tag: the energy saved against its nominal prediction.
  int error = 0;
  double saved = 0;
  const int uid = uidOf(user.empty() ? owner : user);
  if (uid < 0) {
    error = -2;
  } else {
    std::unique_ptr<VnEnergyTag> tag(readDBEnergyTag(name, uid, nullptr));
    const int nominal = VnEnergyUtil::get_nominal_freq(0);
    int idx = -1;
    if (tag)
      for (int i = 0; i < tag->frequencies.size() && i < tag->estimated_energy.size(); ++i)
        if (tag->frequencies[i] == nominal) idx = i;
    if (!tag || idx < 0) {
      error = -1;
    } else {
      saved = tag->estimated_energy[idx] - avg;
      dprintfx(D_FULLDEBUG, "%s: measured = %f, nominal = %f, saved = %f\n", fn, avg, tag->estimated_energy[idx],
               saved);
    }
  }
  if (error != 0 || !std::isfinite(saved)) {
    saved = 0;
    dprintfx(D_ALWAYS, "%s: ERROR: Can't calculate the saved energy, set to 0.0(%d)\n", fn, error);
  }
  step->saved_energy_w() = saved;
}

}  // namespace schedd
