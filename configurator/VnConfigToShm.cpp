// VnConfigToShm: refreshing, printing and removing the configuration segment.
#include "configurator/VnConfigToShm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

#include "lib/config/ClusterKeywords.h"
#include "lib/config/ConfigBuffers.h"
#include "lib/config/ConfigFile.h"
#include "lib/config/ConfigService.h"
#include "lib/config/VnrConfig.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/log/dprintfx.h"

namespace {

VnError flowError(const std::string& text) { return VnError("", 0, "", text, 8); }

const char* kProgram = "Varn_configurator";

// The text of a value of `obj` as the configuration file would hold it.
template <class T>
void appendValues(std::string& out, const T& obj, const std::vector<ConfigKeyword<T>>& table) {
  for (const auto& kw : table) {
    std::string v;
    std::visit(
        [&](auto member) {
          const auto& x = obj.*member;
          using V = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<V, string>) v = x.c_str();
          else if constexpr (std::is_same_v<V, double>) {
            char b[64];
            std::snprintf(b, sizeof b, "%g", x);
            v = b;
          } else if constexpr (std::is_same_v<V, int> || std::is_same_v<V, long>) v = std::to_string(x);
          else
            for (int i = 0; i < x.count; ++i) v += (i ? " " : "") + std::string(x.rep[i].c_str());
        },
        kw.member);
    if (kw.second) v += " " + std::to_string(obj.*kw.second);
    out += "   ";
    out += kw.keyword;
    out += " = ";
    out += v;
    out += "\n";
  }
}

template <class T>
void appendStanzas(std::string& out, const std::vector<T*>& list, const char* type,
                   const std::vector<ConfigKeyword<T>>& table) {
  for (const T* o : list) {
    out += std::string(o->_name.c_str()) + ": type = " + type + "\n";
    appendValues(out, *o, table);
    out += "\n";
  }
}

std::string readAll(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return "";
  std::ostringstream s;
  s << in.rdbuf();
  ok = !in.bad();
  return s.str();
}

// The real user of a process, from its status; -1 when unknown.
long realUidOf(const std::string& proc) {
  std::ifstream in(proc + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Uid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  return -1;
}

std::string canonical(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return path;
  std::string s = r;
  std::free(r);
  return s;
}

}  // namespace

std::unique_ptr<VnShmConfig> VnConfigToShm::attachWithRetries(bool& key_modified) {
  int key_sed = 2;
  key_modified = false;
  for (;;) {
    auto shm = std::make_unique<VnShmConfig>(key_, VnShmConfig::SHM_WRITE, 0, 0);
    bool attached = false;
    try {
      shm->lock();
      shm->attachShm();
      attached = true;
    } catch (const VnError& e) {
      e.explain();
    }
    if (attached && shm->verifyShm()) return shm;
    shm.reset();
    if (key_sed >= 255) {
      std::fprintf(stderr, "Reach the max retry count of generate shm key!\n");
      throw flowError("VnConfigToShm::read: Reach the max retry count of generate shm key!");
    }
    key_ = generateShmKey(*master_config_data, key_sed++);
    key_modified = true;
  }
}

int VnConfigToShm::read(int disp_type) {
  if (!master_config_data)
    throw flowError(std::string(kProgram) + ": Unable to obtain master configuration data.");
  const MasterConfigData& master = *master_config_data;
  key_ = chooseShmKey(master);

  bool key_modified = false;
  std::unique_ptr<VnShmConfig> shm = attachWithRetries(key_modified);

  // A segment nobody finished: the machine's other configuration segments
  // are stale, unless this run was told which configuration it is about.
  int mode = 0;
  bool config_env = getuid() == 0 && std::getenv("VARN_CONFIG") != nullptr;
  if (shm->getShmPerm(mode) == 0 && mode == VnShmConfig::kIncompleteMode && !config_env) {
    try {
      VnShmConfig::deleteShm(key_, nullptr, nullptr);
    } catch (const VnError&) {
    }
  }

  // The files' statistics before they are read: a change while they are
  // read makes the segment stale at once.
  VnConfigStats stats;
  stats.master_path = master.master_config_file;
  stats.cluster_path = master.varn_config;
  stats.master = FileStamp::of(stats.master_path);
  stats.cluster = FileStamp::of(stats.cluster_path);

  if (disp_type == VN_MaxType && shm->copyOut(shm->copy) && isUpToDate(*shm, master)) {
    shm.reset();
    dprintfx(D_CONFIGSERVICE, "The configuration segment 0x%08x is current.\n", static_cast<unsigned>(key_));
    if (!(flags_ & (OPT_R | OPT_P))) return 0;
  }

  try {
    ConfigObjects fresh;
    std::vector<std::string> raw;
    if (master._flags & (MasterConfigData::SOURCE_IS_DB | MasterConfigData::SOURCE_IS_FILES)) {
      ConfigFile f;
      f.setDefaults(&clusterKeywordDefaults());
      if (master._flags & MasterConfigData::SOURCE_IS_DB)
        vnrcfg::parseDatabase(master.odbc_stanza, master.master_config_file, f);
      else
        f.parse(master.varn_config);
      objectsFromFile(f, fresh);
      if (flags_ & OPT_R) {
        std::vector<std::pair<std::string, std::string>> globals;
        for (const auto& [key, entry] : f.globals()) globals.emplace_back(entry.key, entry.value);
        raw = config_buffers::prepareRawBuffers(fresh, globals);
      }
    } else if (master._flags & MasterConfigData::SOURCE_IS_SERVER) {
      getRawConfigFromServer(raw);
      std::vector<std::string> strings;
      try {
        config_buffers::readRawBuffers(raw, fresh, strings);
      } catch (const VnError& e) {
        e.explain();
        throw flowError(std::string(kProgram) + ": Failed to read configuration data from raw configuration buffers.");
      }
    } else {
      throw flowError("VnConfigToShm::read: Wrong source type.");
    }
    if (flags_ & OPT_R) sendRawConfigBuffs(raw);
    if ((flags_ & OPT_S) && (master._flags & MasterConfigData::SOURCE_IS_DB)) registerThisHost();
    std::swap(objects_.cluster, fresh.cluster);
    objects_.classes.swap(fresh.classes);
    objects_.users.swap(fresh.users);
    objects_.groups.swap(fresh.groups);
    objects_.adapters.swap(fresh.adapters);
    objects_.regions.swap(fresh.regions);
    objects_.machine_groups.swap(fresh.machine_groups);
    objects_.mclusters.swap(fresh.mclusters);
    objects_.machines.swap(fresh.machines);
    if (!shm) return 0;
    if (key_modified) saveShmKey(key_, stats.master_path);
    if (disp_type == VN_MaxType) {
      copyToSharedSegment(stats, *shm);
      dprintfx(D_CONFIGSERVICE, "Wrote the configuration segment 0x%08x.\n", static_cast<unsigned>(key_));
    } else {
      displayConfStanza(disp_type);
    }
  } catch (const VnError&) {
    shm.reset();
    throw;
  }
  shm.reset();
  return 0;
}

int VnConfigToShm::sendTransactionToConfigServer(const std::function<int(const std::string&, int)>& tx) {
  const std::vector<std::string>& servers = master_config_data->server_hosts;
  dprintfx(D_CONFIGSERVICE, "There are %d machine(s).\n", static_cast<int>(servers.size()));
  int attempts = (flags_ & OPT_S) ? 5 : 1;
  for (int round = 0; round < attempts; ++round)
    for (const std::string& entry : servers) {
      size_t colon = entry.find(':');
      std::string host = entry.substr(0, colon);
      int port = colon == std::string::npos ? config_service::kDefaultPort : std::atoi(entry.c_str() + colon + 1);
      if (tx(host, port) == 0) return 0;
    }
  dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n", kProgram);
  return -1;
}

void VnConfigToShm::getRawConfigFromServer(std::vector<std::string>& raw) {
  const char* op = "RawConfigOutboundConfiguratorTx::do_command";
  int rc = sendTransactionToConfigServer([&](const std::string& host, int port) {
    // The statistics first: the master compares its database with the
    // configuration it holds (and reads it again when they differ) before
    // it hands its buffers on.
    VnConfigDBStats stats;
    int ack = config_service::getConfigStats(host, port, stats, "VnConfigStatsOutboundTx::do_command");
    if (ack == -3) return -1;
    return config_service::getRawConfig(host, port, raw, op, master_config_data->varn_userid);
  });
  if (rc != 0)
    throw flowError(std::string(kProgram) +
                    ": No Varnock daemon is available on the configuration hosts to provide configuration data for "
                    "this node.");
}

void VnConfigToShm::sendRawConfigBuffs(std::vector<std::string>& raw) {
  const char* op = "VnConfigToShm::sendRawConfigBuffs";
  std::unique_ptr<VnStream> out(VnStream::connected(::dup(1)));
  if (!out) throw flowError(std::string(op) + ": Unable to send count of raw buffers to parent.");
  out->encode();
  int count = static_cast<int>(raw.size());
  dprintfx(D_CONFIGSERVICE, "Writing count of raw buffers to parent.\n");
  if (!out->route(count) || !out->endofrecord(1))
    throw flowError(std::string(op) + ": Unable to send count of raw buffers to parent.");
  for (std::string& b : raw) {
    datum d(b.data(), static_cast<int>(b.size()));
    if (!out->route(d))
      throw flowError(std::string(op) +
                      ": Error occurred during transmission of raw config buffer to the parent process.");
  }
  if (!out->endofrecord(1))
    throw flowError(std::string(op) + ": Error occurred during transmission of raw config buffer to the parent process.");
  raw.clear();
}

void VnConfigToShm::registerThisHost() {
  std::string error, host = VnSocket::localHostName();
  auto db = vndb::VnDatabase::open(master_config_data->odbc_stanza, "", "", false, 1, &error);
  if (!db || db->registerHost(host, host) != 0)
    dprintfx(D_ALWAYS, "%s: Cannot register %s in the configuration database: %s\n", kProgram, host.c_str(),
             db ? db->lastError().c_str() : error.c_str());
}

void VnConfigToShm::deregisterThisHost() {
  if (!master_config_data) return;
  const MasterConfigData& master = *master_config_data;
  std::string host = VnSocket::localHostName();
  if (master._flags & MasterConfigData::SOURCE_IS_DB) {
    std::string error;
    auto db = vndb::VnDatabase::open(master.odbc_stanza, "", "", false, 1, &error);
    if (!db || db->deregisterHost(host) != 0)
      dprintfx(D_ALWAYS, "%s: Cannot remove %s from the configuration database: %s\n", kProgram, host.c_str(),
               db ? db->lastError().c_str() : error.c_str());
  } else if (master._flags & MasterConfigData::SOURCE_IS_SERVER) {
    dprintfx(D_CONFIGSERVICE, "Sending deregister transaction to config host\n");
    sendTransactionToConfigServer([](const std::string& h, int port) {
      return config_service::deregisterHost(h, port, "DeregisterHostTx::do_command");
    });
  }
}

std::vector<std::string> VnConfigToShm::prepareShmBuffers(uint32_t routing) {
  return config_buffers::prepareShmBuffers(objects_, routing);
}

int VnConfigToShm::copyToSharedSegment(const VnConfigStats& stats, VnShmConfig& shm) {
  std::vector<std::string> buffers = prepareShmBuffers(config_buffers::kShmRouting);
  shm.updateConfigSourceData(stats, buffers);
  for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i) shm.writeBuffer(buffers[i], config_buffers::bufferType(i));
  shm.complete();
  return 0;
}

std::string VnConfigToShm::replaceKeyLine(const std::string& text, int key) {
  std::string out;
  bool replaced = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(pos, end - pos);
    size_t b = line.find_first_not_of(" \t");
    size_t e = b == std::string::npos ? b : line.find_first_of(" \t=\r\n", b);
    std::string word = b == std::string::npos ? "" : line.substr(b, e == std::string::npos ? e : e - b);
    if (!replaced && strcasecmp(word.c_str(), "VarnConfigShmKey") == 0) replaced = true;
    else out += line;
    pos = end;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  char line[64];
  std::snprintf(line, sizeof line, "VarnConfigShmKey = %d\n", key);
  return out + line;
}

int VnConfigToShm::saveShmKey(int key, const std::string& master_file) {
  bool ok = false;
  std::string text = readAll(master_file, ok);
  struct stat st;
  if (!ok || ::stat(master_file.c_str(), &st) != 0) {
    dprintfx(D_ALWAYS, "%s: The master configuration file %s cannot be read; the key %d is not written into it.\n",
             kProgram, master_file.c_str(), key);
    return -1;
  }
  std::string out = replaceKeyLine(text, key);
  std::string tmp = master_file + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot write the key %d into %s: %s.\n", kProgram, key, master_file.c_str(),
             std::strerror(errno));
    return -1;
  }
  bool good = fchmod(fd, st.st_mode & 07777) == 0 && fchown(fd, st.st_uid, st.st_gid) == 0;
  size_t done = 0;
  while (good && done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) good = false;
    else done += static_cast<size_t>(n);
  }
  good = good && fsync(fd) == 0;
  good = (::close(fd) == 0) && good;
  if (!good || ::rename(name.data(), master_file.c_str()) != 0) {
    dprintfx(D_ALWAYS, "%s: Cannot write the key %d into %s: %s.\n", kProgram, key, master_file.c_str(),
             std::strerror(errno));
    ::unlink(name.data());
    return -1;
  }
  return 0;
}

int VnConfigToShm::deleteShm(key_t stick_key, int* rm_sem_cnt, int* rm_shm_cnt) {
  return VnShmConfig::deleteShm(stick_key, rm_sem_cnt, rm_shm_cnt);
}

pid_t VnConfigToShm::findMaster(const std::string& master_program, const std::string& master_file) {
  if (master_program.empty()) return 0;
  std::string want = canonical(master_program);
  std::string file = canonical(master_file);
  DIR* d = opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
    std::string proc = std::string("/proc/") + e->d_name;
    char exe[4096];
    ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    std::string link(exe, static_cast<size_t>(n));
    const std::string gone = " (deleted)";
    if (link.size() > gone.size() && link.compare(link.size() - gone.size(), gone.size(), gone) == 0)
      link.resize(link.size() - gone.size());
    if (link != want || realUidOf(proc) != 0) continue;
    // The master of this master configuration file: its environment names
    // the file, or names none and the file is the standard one.
    bool ok = false;
    std::string env = readAll(proc + "/environ", ok);
    std::string named;
    const std::string var = std::string(MasterConfigData::kEnvVariable) + "=";
    for (size_t p = 0; ok && p < env.size();) {
      size_t z = env.find('\0', p);
      if (z == std::string::npos) z = env.size();
      if (env.compare(p, var.size(), var) == 0) named = env.substr(p + var.size(), z - p - var.size());
      p = z + 1;
    }
    std::string theirs = named.empty() ? MasterConfigData::kDefaultPath : named;
    if (!ok || canonical(theirs) != file) continue;
    found = static_cast<pid_t>(pid);
    break;
  }
  closedir(d);
  return found;
}

int VnConfigToShm::updateShm(int update_option) {
  std::string program = VnConfig::this_cluster ? VnConfig::this_cluster->master_executable.c_str() : "";
  std::string file = master_config_data ? master_config_data->master_config_file : "";
  pid_t pid = findMaster(program, file);
  if (pid < 1) {
    dprintfx(D_CONFIGSERVICE, "Deleting shared memory\n");
    deleteShm(0, nullptr, nullptr);
    return 0;
  }
  int sig = 0;
  const char* what = "";
  switch (update_option) {
    case UPDATE_RECYCLE:
      dprintfx(D_CONFIGSERVICE, "Sending SIGINT(recycle) to Varn_master(%d) and other daemons\n", pid);
      sig = SIGINT;
      what = "SIGINT";
      break;
    case UPDATE_RECONFIG:
      dprintfx(D_CONFIGSERVICE, "Sending SIGHUP(reconfig) to Varn_master(%d)\n", pid);
      sig = SIGHUP;
      what = "SIGHUP";
      break;
    case UPDATE_STOP:
      dprintfx(D_CONFIGSERVICE, "Sending SIGTERM(shutdown) to Varn_master(%d)\n", pid);
      sig = SIGTERM;
      what = "SIGTERM";
      break;
    default: return 0;
  }
  if (kill(pid, sig) != 0) {
    dprintfx(D_ALWAYS, "%s to Varn_master pid %d failed. errno=%d\n", what, pid, errno);
    return -1;
  }
  return 0;
}

void VnConfigToShm::displayConfStanza(int type) {
  if (type == VN_MaxType) return;
  std::string text;
  switch (type) {
    case VN_ClassType: appendStanzas(text, objects_.classes, "class", classKeywords()); break;
    case VN_UserType: appendStanzas(text, objects_.users, "user", userKeywords()); break;
    case VN_GroupType: appendStanzas(text, objects_.groups, "group", groupKeywords()); break;
    case VN_MachineGroupType:
      appendStanzas(text, objects_.machine_groups, "machine_group", machineGroupKeywords());
      break;
    case VN_ClusterType:
      if (objects_.cluster) {
        text += "vn_cluster: type = cluster\n";
        appendValues(text, *objects_.cluster, clusterKeywords());
      }
      break;
    default: break;
  }
  // The text is data: a "%" in a value is printed as it is.
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}
