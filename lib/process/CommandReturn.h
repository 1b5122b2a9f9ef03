// CommandReturn: a reply of a daemon to a command of this cluster that
// waits for it on a port of its own (the relay fields' host and reply
// port), such as the move command waiting for its move's outcome.
// Input:  the waiting command's host and port, the subject the command
//         waits on (the job id), one record (progress or outcome).
// Action: queue() hands a transaction (command 136, to the interface
//         program) to the host's queue for that port: one record, the
//         subject then the record as SubmitReturn writes it; three tries,
//         then it is logged as lost.  read() is the command's side.
// Caveat: the command takes a reply only from a job-queue daemon of its
//         cluster and only for its subject; a command that went away
//         costs a few failed connections.
#pragma once

#include <string>

#include "lib/process/SubmitReturn.h"

class VnNetProcess;
class VnStream;

namespace cmdreturn {

constexpr int kMaxSubject = 1024;

// The name of the multicluster's cluster `p` is in; "" outside one.
std::string localCluster(VnNetProcess& p);
// False when the host is not known or the port is out of range.
bool queue(const std::string& host, int port, const std::string& subject, const SubmitReturn::Record& r);
// One reply from `s` (positioned after the connection's start).
bool read(VnStream& s, std::string& subject, SubmitReturn::Record& r);

}  // namespace cmdreturn
