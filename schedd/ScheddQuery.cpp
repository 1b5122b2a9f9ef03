// VxDaemon: queries.
#include "platform/vnrapi/log/dprintfx.h"
#include "platform/vnrapi/net/VnStream.h"
#include "schedd/VxDaemon.h"

// Gives VxDaemon's query methods bodies that leave the stream untouched; the two that return a
// value return 0.
int VxDaemon::sendEndingInteger(VnStream&) { return 0; }
void VxDaemon::queryAllCmd(VnStream&, QueryInboundTransaction*) {}
void VxDaemon::queryCmd(VnStream&, QueryInboundTransaction*) {}
void VxDaemon::queryIdCmd(VnStream&, QueryInboundTransaction*) {}
int VxDaemon::sendAllJobs(VnStream&) { return 0; }
void VxDaemon::print_Step(char*) {}
