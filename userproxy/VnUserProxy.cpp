// VnUserProxy: the two stages of vnuserproxy and its modes.
#include "userproxy/VnUserProxy.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/config/VnConfig.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/ModelFactories.h"
#include "lib/model/StepVars.h"
#include "lib/net/PipedNetFile.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/ProcessIdentity.h"
#include "lib/process/UserIds.h"
#include "lib/model/VnCluster.h"
#include "platform/submit/VnParse.h"

VnUserProxy* VnUserProxy::theVnUserProxy = nullptr;

namespace {

// This process's umask (the owner's), read without changing it for long.
mode_t ownerUmask() {
  const mode_t m = ::umask(077);
  ::umask(m);
  return m;
}

// The temporary files as the SIGTERM handler sees them: copied before the
// flag is set, the flag cleared before the name changes.
constexpr size_t kSigPath = 16384;
char g_sig_tmp[2][kSigPath];
volatile sig_atomic_t g_sig_set[2] = {0, 0};

void arm(int slot, const std::string& path) {
  g_sig_set[slot] = 0;
  if (path.empty() || path.size() >= kSigPath) return;
  std::memcpy(g_sig_tmp[slot], path.c_str(), path.size() + 1);
  g_sig_set[slot] = 1;
}
void disarm(int slot) { g_sig_set[slot] = 0; }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
    out = buf;
  } else if (n >= 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, copy);
    out.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  return out;
}

std::string errText(int err) { return std::strerror(err); }

// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A unique name from a template ending in "XXXXXX", made by mkstemp with
// the given mode: the descriptor, or -1 with errno.
int makeExclusive(std::string& name, mode_t mode) {
  std::vector<char> t(name.begin(), name.end());
  t.push_back('\0');
  int fd = mkostemp(t.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  name = t.data();
  if (fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    unlink(name.c_str());
    errno = e;
    return -1;
  }
  return fd;
}

// The four ids of a "Uid:" or "Gid:" line of /proc/self/status, and the
// "Groups:" line.
bool procIds(const char* key, std::vector<long>& ids) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) != 0) continue;
    std::istringstream words(line.substr(klen));
    ids.clear();
    for (long v; words >> v;) ids.push_back(v);
    return true;
  }
  return false;
}

// Whether the process is wholly `id`: uid and gid in all four fields,
// the supplementary groups those of the owner, and no way back to root.
bool wholly(const ProcessIdentity& id, std::string& why) {
  std::vector<long> uids, gids, groups;
  if (!procIds("Uid:", uids) || !procIds("Gid:", gids) || !procIds("Groups:", groups)) {
    why = "cannot read /proc/self/status";
    return false;
  }
  for (long u : uids)
    if (u != static_cast<long>(id.uid)) return why = "a user id is not the owner's", false;
  for (long g : gids)
    if (g != static_cast<long>(id.gid)) return why = "a group id is not the owner's", false;
  std::vector<long> want(id.groups.begin(), id.groups.end());
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  if (!want.empty() && groups != want) return why = "the supplementary groups are not the owner's", false;
  if (setuid(0) == 0 || seteuid(0) == 0) return why = "root could be taken back", false;
  return true;
}

}  // namespace

VnUserProxy::VnUserProxy() { theVnUserProxy = this; }

VnUserProxy::~VnUserProxy() {
  removeTemporaries();
  theVnUserProxy = nullptr;
}

void VnUserProxy::log(const char* fmt, ...) {
  if (debug_.empty() || logged_ >= kMaxLogBytes) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  writeErr(buf);
}

void VnUserProxy::report(const std::string& text) { writeErr(text); }

void VnUserProxy::writeErr(const std::string& text) {
  if (logged_ >= kMaxLogBytes) return;
  std::string line = label_ + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (logged_ + line.size() > kMaxLogBytes) line = line.substr(0, kMaxLogBytes - logged_);
  logged_ += line.size();
  for (size_t at = 0; at < line.size();) {
    ssize_t n = ::write(2, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
}

void VnUserProxy::removeTemporaries() {
  disarm(0);
  disarm(1);
  if (!tmp_name.empty()) {
    unlink(tmp_name.c_str());
    tmp_name.clear();
  }
  if (!users_jcf.empty()) {
    unlink(users_jcf.c_str());
    users_jcf.clear();
  }
}

void VnUserProxy::exit(int code) {
  if (exit_status != -1) return;
  exit_status = code;
  removeTemporaries();
  std::fflush(nullptr);
  ::_exit(code);
}

void VnUserProxy::onSigterm(int) {
  // Only what is safe in a handler: the log line, the temporary files, _exit.
  static const char text[] = " vnuserproxy: Received SIGTERM, exiting...\n";
  ssize_t ignored = ::write(2, text, sizeof text - 1);
  (void)ignored;
  for (int slot = 0; slot < 2; ++slot)
    if (g_sig_set[slot]) unlink(g_sig_tmp[slot]);
  ::_exit(15);
}

int VnUserProxy::usage() {
  std::fprintf(stderr, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", program_name_.c_str());
  std::fprintf(stderr, "This binary should only ever be invoked by the Varn_schedd daemon.\n");
  return 2;
}

int VnUserProxy::initialize(int argc, char** argv) {
  program_path_ = argc > 0 && argv[0] ? argv[0] : "vnuserproxy";
  size_t slash = program_path_.rfind('/');
  program_name_ = slash == std::string::npos ? program_path_ : program_path_.substr(slash + 1);
  setsid();
  umask(0);
  if (argc < 2) return usage();
  for (int i = 0; i < argc; ++i) log("%s: argv[%d] = %s.", program_name_.c_str(), i, argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.empty() || a[0] != '-') continue;
    if (a == "-v") {
      std::printf("%-16s %s  %s  %s  %s  %d\n", program_name_.c_str(), "5.1.0", "0", __DATE__, "Linux x86_64",
                  userproxy::kPeerVersion);
      std::fflush(stdout);
      return 0;
    } else if (a == "-i") {
      if (up_flags & STAGE_TWO) return usage();
      up_flags |= STAGE_ONE;
    } else if (a == "-f") {
      if (up_flags & STAGE_ONE) return usage();
      up_flags |= STAGE_TWO;
    } else if (a == "-r") {
      if (up_flags & (DELETE | WRITE | PARSE)) return usage();
      up_flags |= READ;
    } else if (a == "-w") {
      if (up_flags & (DELETE | READ)) return usage();
      up_flags |= WRITE;
    } else if (a == "-rw") {
      if (up_flags & DELETE) return usage();
      up_flags |= READ | WRITE;
    } else if (a == "-d") {
      if (up_flags & (WRITE | READ | PARSE)) return usage();
      up_flags |= DELETE;
    } else if (a.compare(0, 3, "-p ") == 0) {
      if (up_flags & (DELETE | READ | WRITE | PARSE)) return usage();
      if (!userproxy::readParseArgument(a, line)) return usage();
      up_flags |= PARSE;
      if (line.copy_option == "-w") up_flags |= WRITE;
      if (line.copy_option == "-rw") {
        log("setting copy_file_read and copy_file_write");
        up_flags |= READ | WRITE;
      }
    } else {
      return usage();
    }
  }
  // One stage and one mode.
  if (!(up_flags & (STAGE_ONE | STAGE_TWO)) || !(up_flags & (READ | WRITE | DELETE | PARSE))) return usage();
  if (up_flags & READ) log("copy_file_read");
  if (up_flags & WRITE) log("copy_file_write");
  return -1;
}

int VnUserProxy::config() {
  label_ = (up_flags & STAGE_ONE) ? " vnuserproxy(-i) " : " vnuserproxy(-f) ";
  register_model_factories();
  int in = dup(0), out = dup(1);
  if (in < 0 || out < 0) return 1;
  fcntl(in, F_SETFD, FD_CLOEXEC);
  fcntl(out, F_SETFD, FD_CLOEXEC);
  input_stream = userproxy::pipeStream(in, false);
  output_stream = userproxy::pipeStream(out, true);
  VnConfig cfg;
  if (std::unique_ptr<VnError> e = cfg.read()) {
    log("%s: cannot read the configuration: %s", program_name_.c_str(), e->message().c_str());
  } else if (VnConfig::this_cluster) {
    bin_dir_ = VnConfig::this_cluster->get_bin().c_str();
    if (up_flags & STAGE_ONE) debug_ = VnConfig::this_cluster->userproxy_debug.c_str();
  }
  if (up_flags & STAGE_TWO)
    if (const char* d = getenv("VN_COMMAND_DEBUG")) debug_ = d;
  return 0;
}

void VnUserProxy::set_sigs() {
  struct sigaction sa {};
  sa.sa_handler = onSigterm;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTRAP);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  // A daemon that went away shows as a failed write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
}

int VnUserProxy::run(int argc, char** argv) {
  int rc = initialize(argc, argv);
  if (rc >= 0) {
    std::fflush(nullptr);
    ::_exit(rc);
  }
  set_sigs();
  if (config() != 0) exit(1);
  exit(startThreads());
  return exit_status;
}

int VnUserProxy::startThreads() { return (up_flags & STAGE_ONE) ? stageOne() : stageTwo(); }

bool VnUserProxy::sendAck(int value, const std::string& text) {
  VnStream& out = *output_stream;
  out.encode();
  log("Sending acknowledgement(%d).", value);
  bool ok = out.route(value) != 0;
  if (ok && value == 0) {
    log("Sending acknowledgement message (%s).", text.c_str());
    string t(text.c_str());
    ok = out.route(t) != 0;
  } else if (value == -1) {
    log("%s", text.c_str());
  }
  ok = ok && out.endofrecord(1) != 0;
  if (!ok) {
    errorCode = 0;
    log("%s: Unable to send acknowledgement to Schedd.", program_name_.c_str());
  }
  return ok;
}

int VnUserProxy::stageOne() {
  std::string host = VnSocket::localHostName();
  std::string message;
  ProcessIdentity id;
  do {
    log("Reading user credential from stdin.");
    Element* e = nullptr;
    input_stream->decode();
    if (!Element::route_decode(*input_stream, e) || !e || e->sub_type() != VN_CredentialType) {
      Element::discard(e);
      message = format("%s6317-870 Cannot read the user credentials from the Schedd.\n", prefix().c_str());
      break;
    }
    Credential* cred = static_cast<Credential*>(e);
    std::string user = cred->user_name.c_str();
    Element::discard(e);
    // The owner is looked up by name here; the ids the record carries are
    // not believed.  Root is never an owner the proxy acts as.
    int rc = user.empty() ? ProcessIdentity::USER_NOT_FOUND : id.getCredentials(user.c_str());
    std::string why;
    if (rc != ProcessIdentity::CRED_OK) why = "user " + user + " is not known";
    else if (id.isPrivileged()) why = "the user proxy does not act as root (user " + user + ")";
    if (!why.empty()) {
      message = format("%s6317-871 Cannot set the uid for the specified user on %s. %s\n", prefix().c_str(),
                       host.c_str(), why.c_str());
      break;
    }
    std::vector<std::string> env = {"USRENVIRON:", "USER=", "LOGNAME=", "HOME=", "SHELL=",
                                    "PATH=/usr/local/bin:/usr/bin:/bin"};
    if (!debug_.empty()) env.push_back("VN_COMMAND_DEBUG=" + debug_);
    // Stage two reads the same configuration and builds its streams alike.
    for (const char* keep : {"VARN_CONFIG_FILE", "VN_XDR_SEND_BLOCKSIZE", "VN_XDR_RECV_BLOCKSIZE"})
      if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    setpgid(0, getpid());
    if (id.setGroups() != ProcessIdentity::CRED_OK) {
      message = format("%s6317-873 Cannot set the groups for the specified user on %s. %s\n", prefix().c_str(),
                       host.c_str(), errText(errno).c_str());
      break;
    }
    rc = id.setProcessCredentials();
    if (rc != ProcessIdentity::CRED_OK || !wholly(id, why)) {
      if (rc != ProcessIdentity::CRED_OK) why = std::string(ProcessIdentity::errorMsg(rc)) + ": " + errText(errno);
      message = format("%s6317-874 Cannot set the process credentials for the specified user on %s. %s\n",
                       prefix().c_str(), host.c_str(), why.c_str());
      break;
    }
    std::string self = (bin_dir_.empty() ? folderOf(program_path_) : bin_dir_) + "/" + userproxy::kProgram;
    std::string mode;
    if (up_flags & PARSE) mode = userproxy::parseArgument({line.submit_cwd, line.jobid, line.schedd_host,
                                                           line.step_count, line.executable, line.filter, ""});
    std::string file_mode = (up_flags & READ) && (up_flags & WRITE) ? "-rw"
                            : (up_flags & READ)                     ? "-r"
                            : (up_flags & WRITE)                    ? "-w"
                            : (up_flags & DELETE)                   ? "-d"
                                                                    : "";
    if (!file_mode.empty()) mode += (mode.empty() ? "" : " ") + file_mode;
    log("%s: Arguments to setpenv, argv[0] = %s, argv[1] = %s, argv[2] = %s.", program_name_.c_str(), self.c_str(),
        "-f", mode.c_str());
    std::vector<std::string> args = {self, "-f", mode};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    // The streams' descriptors are close-on-exec; 0 and 1 stay.
    vnsetpenv(id.user_name.c_str(), VNSETPENV_SETUSER | VNSETPENV_LOGINENV, envp.data(), argv.data());
    int err = errno;
    message = format("%s6317-875 The exec of %s failed, errno = %ld (%s).\n", prefix().c_str(), self.c_str(),
                     static_cast<long>(err), errText(err).c_str());
  } while (false);

  log("(VODEVA) %s: %s", program_name_.c_str(), message.c_str());
  VnStream& out = *output_stream;
  out.encode();
  int zero = 0;
  string text(message.c_str());
  if (!out.route(zero) || !out.route(text) || !out.endofrecord(1))
    log("%s: Unable to send not-ready-to-read flag to Schedd.", program_name_.c_str());
  return 1;
}

int VnUserProxy::stageTwo() {
  // Stage two never runs as root, whoever started it.
  if (geteuid() == 0 || getuid() == 0) {
    log("%s: stage two refuses to run as root.", program_name_.c_str());
    return 1;
  }
  log("(VODEVA) %s: Writing ready flag to Schedd.", program_name_.c_str());
  VnStream& out = *output_stream;
  out.encode();
  int one = 1;
  if (!out.route(one) || !out.endofrecord(1)) {
    log("%s: Unable to send ready-to-read flag to Schedd.", program_name_.c_str());
    return 4;
  }
  if (up_flags & PARSE) {
    int rc = parseUsersJCF();
    if (rc != 0) {
      log("(VODEVA) %s: parseUsersJCF failed, rc = %d.", program_name_.c_str(), rc);
      return rc;
    }
  }
  if (!(up_flags & (READ | WRITE | DELETE))) {
    log("Calling exit");
    return 0;
  }
  VnStream& in = *input_stream;
  in.finishInputRecord();
  in.decode();
  bool ok = true;
  if (up_flags & READ) {
    log("Reading names of files to read.");
    ok = ok && userproxy::routeFileList(in, source_file_list);
  }
  if (ok && (up_flags & WRITE)) {
    log("%s: Reading names of files to write.", program_name_.c_str());
    ok = userproxy::routeFileList(in, dest_file_list);
  }
  if (ok && (up_flags & DELETE)) {
    log("Reading names of files to delete.");
    ok = userproxy::routeFileList(in, delete_file_list);
  }
  if (!ok) {
    sendAck(0, format("%s6317-863 Cannot read vector of filenames from the Schedd.\n", prefix().c_str()));
    return 8;
  }
  int result, code;
  if ((up_flags & READ) && (up_flags & WRITE)) {
    result = localFileCopy();
    code = 10;
  } else if (up_flags & READ) {
    result = writeFilesToPipe();
    code = 12;
  } else if (up_flags & WRITE) {
    result = readFilesFromPipe();
    code = 14;
  } else {
    result = deleteFiles();
    code = 16;
  }
  bool sent = sendAck(result, reasons_);
  log("Calling exit");
  return result == 1 && sent ? 0 : code;
}

int VnUserProxy::receiveUsersJCF() {
  users_jcf = "/tmp/vn_proxy_UJCF." + std::to_string(getpid()) + ".XXXXXX";
  int fd = makeExclusive(users_jcf, 0700);
  if (fd >= 0) arm(1, users_jcf);
  VnStream& out = *output_stream;
  out.encode();
  if (fd < 0) {
    // The daemon is told at once (JCF ready 0) rather than left waiting.
    log("%s: Creating/opening temp file %s failed, errno = %d.", program_name_.c_str(), users_jcf.c_str(), errno);
    users_jcf.clear();
    int zero = 0;
    if (!out.route(zero) || !out.endofrecord(1)) errorCode = 0;
    return 1;
  }
  log("%s: Creating/opening temp file %s.", program_name_.c_str(), users_jcf.c_str());
  int one = 1;
  log("%s: Writing ready to receive flag %d to Schedd.", program_name_.c_str(), one);
  if (!out.route(one) || !out.endofrecord(1)) {
    log("%s: Unable to send ready to receive flag to Schedd for file %s.", program_name_.c_str(), users_jcf.c_str());
    ::close(fd);
    return -1;
  }
  VnStream& in = *input_stream;
  in.finishInputRecord();
  PipedNetFile::Error e;
  int rc = PipedNetFile::receiveFile(users_jcf, fd, in, e);
  ::close(fd);
  if (rc < 0) {
    log("%s: Error receiving file %s. errno = %d (%s)", program_name_.c_str(), users_jcf.c_str(), errno,
        e.text.c_str());
    return -1;
  }
  in.finishInputRecord();
  return 0;
}

int VnUserProxy::parseUsersJCF() {
  int rc = receiveUsersJCF();
  VnStream& out = *output_stream;
  int ready = 1, result = 0;
  Job* job = nullptr;
  if (rc != 0) {
    if (rc > 0) {
      // Nothing was received: the daemon stopped at JCF ready 0.
      return -2;
    }
    log("(VODEVA) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.");
    ready = 2;
    result = -2;
  } else {
    log("(VODEVA) parseUsersJCF: Calling vnparseM with submit_cwd %s, jobid %d, schedd_host %s, executable_name %s, "
        "remote_submission %d",
        line.submit_cwd.c_str(), line.jobid, line.schedd_host.c_str(), line.executable.c_str(), 1);
    std::string error;
    int prc = vnparseM(users_jcf, line.jobid, line.schedd_host, line.submit_cwd, line.executable, 210, 1, job, error);
    if (prc != 0) {
      log("(VODEVA) parseUsersJCF: Error occurred during the parsing of the job.");
      // The parser's reason is the text the daemon adds from standard error.
      report(error);
      ready = 2;
      result = prc;
    } else if (vnparseV(job, error) != 0) {
      log("(VODEVA) parseUsersJCF: Error occurred during the parse verificaion of the job.");
      report(error);
      ready = 2;
      result = -1;
    } else if (job->steps.size() != line.step_count) {
      log("(VODEVA) parseUsersJCF: The step count %d of the new job object does not match the original step count %d",
          job->steps.size(), line.step_count);
      ready = 3;
      result = -1;
    }
  }
  if (!users_jcf.empty()) {
    log("%s: Removing temporary JCF file %s", program_name_.c_str(), users_jcf.c_str());
    if (unlink(users_jcf.c_str()) != 0)
      log("%s: Unlink of temporary JCF file %s failed.  Error is %d (%s)", program_name_.c_str(), users_jcf.c_str(),
          errno, errText(errno).c_str());
    disarm(1);
    users_jcf.clear();
  }
  log("%s: Writing ready to send job flag %d to Schedd.", program_name_.c_str(), ready);
  out.encode();
  if (!out.route(ready) || !out.endofrecord(1)) {
    log("%s: Unable to send ready to receive flag to Schedd for job object.", program_name_.c_str());
    if (job) job->rel_ref("vnparseM");
    return -3;
  }
  if (ready == 1) {
    std::string jid = job->job_id.c_str();
    log("(VODEVA) Routing job object for job %s back to schedd", jid.c_str());
    out.routeFlag(userproxy::jobStreamWord(line.filter));
    Element* e = job;
    if (!routeElement(out, e) || !out.endofrecord(1)) result = -3;
    log("(VODEVA) Done routing job object for job %s back to schedd", jid.c_str());
  }
  if (job) job->rel_ref("vnparseM");
  return result;
}

int VnUserProxy::readFilesFromPipe() {
  VnStream& in = *input_stream;
  VnStream& out = *output_stream;
  int result = 1;
  for (const std::string& dest : dest_file_list) {
    int ready = 1, ack = 1;
    int fd = -1;
    std::string folder = folderOf(dest);
    if (folder.size() >= kMaxDirectory) {
      errno = ENAMETOOLONG;
    } else {
      tmp_name = folder + "/" + std::to_string(getpid()) + ".XXXXXX";
      fd = makeExclusive(tmp_name, 0700);
      if (fd >= 0) arm(0, tmp_name);
    }
    if (fd < 0) {
      int err = errno;
      reasons_ += format("%s6317-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n",
                         prefix().c_str(), tmp_name.c_str(), dest.c_str(), static_cast<long>(err),
                         errText(err).c_str());
      tmp_name.clear();
      ready = 0;
      result = 0;
    } else {
      log("%s: Writing temp file %s for dest file %s.", program_name_.c_str(), tmp_name.c_str(), dest.c_str());
    }
    in.finishInputRecord();
    log("Step2: Writing ready to receive flag to Schedd for file %s.", dest.c_str());
    out.encode();
    if (!out.route(ready) || !out.endofrecord(1)) {
      log("%s: Unable to send ready to receive flag to Schedd for file %s.", program_name_.c_str(), dest.c_str());
      errorCode = 0;
      if (fd >= 0) ::close(fd);
      removeTemporaries();
      return 0;
    }
    if (ready == 1) {
      // The source's permission bits, as the owner's umask lets a new file
      // have them; none (an older sender) leaves the copy owner-only.
      int mode = -1;
      in.decode();
      if (!in.route(mode)) {
        reasons_ += format("%s cannot read the mode of file %s from the Schedd.\n", program_name_.c_str(), dest.c_str());
        errorCode = 0;
        ::close(fd);
        removeTemporaries();
        return -1;
      }
      in.finishInputRecord();
      PipedNetFile::Error e;
      if (PipedNetFile::receiveFile(dest, fd, in, e) < 0) {
        reasons_ += e.text + "\n";
        result = e.code == PipedNetFile::kStreamFailed ? -1 : 0;
        if (e.code == PipedNetFile::kStreamFailed) errorCode = 0;
        // Not stored (a full disk, say): the Schedd is told so, with the
        // reason, and the earlier file stays.
        ack = 0;
      } else if (mode >= 0 && fchmod(fd, static_cast<mode_t>(mode) & 0777 & ~ownerUmask()) != 0) {
        int err = errno;
        reasons_ += format("%1$s cannot set the mode of %2$s. errno = %3$d. (%4$s).\n", program_name_.c_str(),
                           tmp_name.c_str(), err, errText(err).c_str());
        ack = 0;
        result = 0;
      } else if (rename(tmp_name.c_str(), dest.c_str()) != 0) {
        int err = errno;
        reasons_ += format("%1$s cannot rename %2$s to %3$s. errno = %4$d. (%5$s).\n", program_name_.c_str(),
                           tmp_name.c_str(), dest.c_str(), err, errText(err).c_str());
        ack = 0;
        result = 0;
      } else {
        disarm(0);
        tmp_name.clear();  // it is the destination now
      }
      in.finishInputRecord();
    }
    if (fd >= 0) ::close(fd);
    if (!tmp_name.empty()) {
      unlink(tmp_name.c_str());
      disarm(0);
      tmp_name.clear();
    }
    if (errorCode == 0) return result;
    out.encode();
    bool sent = out.route(ack) != 0;
    if (sent && ack == 0) {
      string t(reasons_.c_str());
      sent = out.route(t) != 0;
    }
    if (!sent || !out.endofrecord(1)) {
      errorCode = 0;
      return result == 1 ? 0 : result;
    }
    if (result != 1) break;
  }
  return result;
}

int VnUserProxy::writeFilesToPipe() {
  VnStream& in = *input_stream;
  VnStream& out = *output_stream;
  int result = 1;
  for (const std::string& source : source_file_list) {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int ready = 1;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) ready = userproxy::readyToSend(st.st_mode);
    if (fd < 0) {
      int err = errno;
      reasons_ += format("%s6317-868 Cannot open the input file %s, errno = %ld (%s).\n", prefix().c_str(),
                         source.c_str(), static_cast<long>(err), errText(err).c_str());
      ready = 0;
      result = 0;
    }
    log("Step 1: Writing ready to send flag to Schedd for file %s.", source.c_str());
    out.encode();
    if (!out.route(ready) || !out.endofrecord(1)) {
      log("%s: Unable to send ready to send flag to Schedd for file %s.", program_name_.c_str(), source.c_str());
      errorCode = 0;
      if (fd >= 0) ::close(fd);
      return 0;
    }
    if (fd < 0) break;
    log("%s: Step 3: Writing file %s.", program_name_.c_str(), source.c_str());
    in.finishInputRecord();
    PipedNetFile::Error e;
    int rc = PipedNetFile::sendFile(source, fd, out, e);
    ::close(fd);
    if (rc < 0) {
      reasons_ += e.text + "\n";
      result = e.code == PipedNetFile::kStreamFailed ? -1 : 0;
      errorCode = e.code == PipedNetFile::kStreamFailed ? 0 : errorCode;
      break;
    }
  }
  return result;
}

std::string VnUserProxy::directCopy(const std::string& source, const std::string& destination, bool& replaced) {
  replaced = false;
  log("%s: Copying source file, %s, to destination file, %s.", program_name_.c_str(), source.c_str(),
      destination.c_str());
  std::string folder = folderOf(destination);
  struct stat st;
  mode_t mode = stat(source.c_str(), &st) == 0 ? (st.st_mode & 06777) : 0700;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int err = errno;
    return format("%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n", program_name_.c_str(),
                  source.c_str(), static_cast<long>(err), errText(err).c_str());
  }
  tmp_name = folder + "/" + std::to_string(getpid()) + ".XXXXXX";
  int out = folder.size() >= kMaxDirectory ? (errno = ENAMETOOLONG, -1) : makeExclusive(tmp_name, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    std::string t = tmp_name;
    tmp_name.clear();
    return format("%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n",
                  program_name_.c_str(), t.c_str(), destination.c_str(), static_cast<long>(err), errText(err).c_str());
  }
  arm(0, tmp_name);
  log("%s: Created temporary file, %s, for initial output.", program_name_.c_str(), tmp_name.c_str());
  std::string error;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      error = format("%1$s encountered an error trying to read file %2$s, rc = %3$d, errno = %4$ld (%5$s).\n",
                     program_name_.c_str(), source.c_str(), static_cast<int>(n), static_cast<long>(err),
                     errText(err).c_str());
      break;
    }
    if (n == 0) break;
    ssize_t w = ::write(out, buf, static_cast<size_t>(n));
    if (w != n) {
      int err = w < 0 ? errno : ENOSPC;
      error = format(
          "%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, errno = %5$ld (%6$s).\n",
          program_name_.c_str(), tmp_name.c_str(), destination.c_str(), static_cast<int>(w), static_cast<long>(err),
          errText(err).c_str());
      break;
    }
  }
  if (error.empty()) {
    log("%s: Renaming temporary file, %s, to destination file, %s.", program_name_.c_str(), tmp_name.c_str(),
        destination.c_str());
    if (rename(tmp_name.c_str(), destination.c_str()) != 0) {
      int err = errno;
      error = format("%1$s cannot rename %2$s to %3$s. errno = %4$d.\n", program_name_.c_str(), tmp_name.c_str(),
                     destination.c_str(), err);
    } else {
      replaced = true;
      disarm(0);
      tmp_name.clear();
    }
  }
  if (!tmp_name.empty()) {
    unlink(tmp_name.c_str());
    disarm(0);
    tmp_name.clear();
  }
  ::close(in);
  ::close(out);
  return error;
}

int VnUserProxy::localFileCopy() {
  if (source_file_list.size() != dest_file_list.size()) {
    reasons_ += format("%s6317-864 The number of source files %d does not match the number of destination files %d.\n",
                       "", static_cast<int>(source_file_list.size()), static_cast<int>(dest_file_list.size()));
    return 0;
  }
  // Only destinations this run made or replaced are taken back after a
  // failure: a failed pair's destination may be the owner's own file.
  std::vector<size_t> made;
  int last_failed = -1;
  for (size_t i = 0; i < source_file_list.size(); ++i) {
    if (source_file_list[i] == dest_file_list[i]) continue;
    bool replaced = false;
    std::string error = directCopy(source_file_list[i], dest_file_list[i], replaced);
    if (!error.empty()) {
      reasons_ += error;
      last_failed = static_cast<int>(i);
    } else if (replaced) {
      made.push_back(i);
    }
  }
  if (last_failed < 0) return 1;
  for (size_t i : made)
    if (static_cast<int>(i) <= last_failed) unlink(dest_file_list[i].c_str());
  return 0;
}

int VnUserProxy::deleteFiles() {
  int result = 1;
  for (const std::string& f : delete_file_list) {
    if (unlink(f.c_str()) != 0) {
      int err = errno;
      reasons_ += format("%s6317-865 The unlink of file %s failed, errno=%d [%s].\n", "", f.c_str(), err,
                         errText(err).c_str());
      result = 0;
    }
  }
  return result;
}
