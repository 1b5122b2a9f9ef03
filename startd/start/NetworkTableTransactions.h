// NetworkTableTransactions: one partial network table of a parallel step
// sent from one node daemon of the step's tree to a neighbour (212), and
// the readiness notice a node sends its children once it has the step
// (233), with the table's wire form.
// Input:  a table and its step (counted references for the transaction's
//         life) and the table's sequence number for the target; on the
//         receiving side the record of a neighbour of the step's tree.
// Action: the sender writes kind name and sequence number (peer at 220 or
//         later), the table, the kind's entry data (repeated scale-factor
//         times) and reads one acknowledgement: -1 (target does not know
//         the step) holds a copy until the target's notice, or rejects the
//         step (28) when the target had declared itself ready.  The
//         receiver takes a table only from a neighbour of the step's tree
//         and stores a sequence number once: a table delivered twice is
//         acknowledged and dropped.
// Caveat: both ends must run with the same scale factor.  A table decode
//         is bounded (entries, text, data size); what does not fit ends
//         the attempt without a reply, so the sender tries again.
#pragma once

#include <string>

#include "lib/trans/OutboundTransAction.h"
#include "startd/core/InboundStartd.h"

class VnStream;
class VnSwitchTable;

namespace startd {

class StartdStep;

// Largest table the exchange takes (entries of one table).
inline constexpr int kMaxNtblEntries = 1 << 17;

// The table of kind `kind` ("VnSwitchTable", "VnSwitchTableIP", ...); an
// unknown name gives a plain table.  No reference is taken.
VnSwitchTable* newSwitchTableOfKind(const std::string& kind);
bool tableKindHasData(const VnSwitchTable& t);
// The table's identity, counts and filled entries.
bool encodeSwitchTable(VnStream& s, VnSwitchTable& t);
bool decodeSwitchTable(VnStream& s, VnSwitchTable& t);
// The kind's per-entry records of the filled entries, `factor` times over
// (a factor below 2 is one copy); the decoder keeps the first copy.
bool writeSwitchTableData(VnStream& s, VnSwitchTable& t, int factor);
bool readSwitchTableData(VnStream& s, VnSwitchTable& t, int factor);
// The bytes of one copy of the table's entry data.
int switchTableDataSize(VnSwitchTable& t);

class NetworkTableOutboundTransaction : public OutboundTransAction {
 public:
  NetworkTableOutboundTransaction(VnSwitchTable* table, StartdStep* step, int seqno);
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;
  // Sent whole and answered in full: tables to one target may follow one
  // another on a connection.
  bool sharesConnection() const override { return true; }
  // A copy for the pending list of the target: same table, step, number,
  // origin and destination; no attempt made, target not notified.
  NetworkTableOutboundTransaction* copy() const;

  VnSwitchTable* network_table;
  int ack = 0;
  StartdStep* step;
  bool _target_notification_received = false;
  int seqno;
  // Bytes of table data written by the last attempt (scale factor included).
  long data_bytes_sent = 0;
  // The queue of this transaction alone (one connection per transaction),
  // with a reference the transaction gives back when it ends.
  MachineQueue* single_queue = nullptr;

 protected:
  ~NetworkTableOutboundTransaction() override;
};

class NetworkTableInboundTransaction : public InboundStartd {
 public:
  NetworkTableInboundTransaction(VnStream* s, Machine* m);
  void set_thread_control() override;
  void do_command() override;
  void senderRefused() override;

  VnSwitchTable* network_table = nullptr;
  std::string hostname;
  int ack = -1;

 protected:
  ~NetworkTableInboundTransaction() override;
};

class AlertNTBLSourcesOutboundTransaction : public OutboundTransAction {
 public:
  explicit AlertNTBLSourcesOutboundTransaction(const std::string& step_id);
  void do_command() override;
  int reInit(int attempt) override;

  std::string step_id;

 protected:
  ~AlertNTBLSourcesOutboundTransaction() override = default;
};

class AlertNTBLSourcesInboundTransaction : public InboundStartd {
 public:
  AlertNTBLSourcesInboundTransaction(VnStream* s, Machine* m) : InboundStartd(s, m) {}
  void do_command() override;
  void senderRefused() override;

 protected:
  ~AlertNTBLSourcesInboundTransaction() override = default;
};

}  // namespace startd
