// OutboundTransAction: a request a daemon sends to a peer through a machine
// queue.
// Input:  built by the caller with its command number and socket type, then
//         handed to a queue (MachineQueue::enqueue, VnMachine::queueTransaction,
//         the daemon's queueNegotiator and their like).
// Action: the queue owns it from then on: it calls enqueued, then per attempt
//         start and executeCommand (which runs do_command on the opened
//         stream); after a failed attempt it asks reInit(attempt):
//         DEQUEUE gives up (the transaction has run its fallback), RETRY tries
//         again, REMOVE lets go (the transaction queued itself elsewhere).
//         dequeued is called when the queue lets go of it, cancel when the
//         queue drops it undelivered.
// Caveat: routeFlag is origin << 28 | destination << 24 | command (low 24
//         bits); the queue puts it on the stream before do_command.
#pragma once

#include <string>

#include "lib/net/RouteDaemon.h"
#include "lib/net/SocketType.h"
#include "lib/trans/TransAction.h"

class VnStream;
class MachineQueue;

class OutboundTransAction : public TransAction {
 public:
  enum _reinit_rc { DEQUEUE = 0, RETRY = 1, REMOVE = 2 };
  using ReInitRC_t = _reinit_rc;

  OutboundTransAction(int command, SocketType type);
  // The form whose three counters the class keeps for its retry budget:
  // retry_count, retry_max and a third counter of the class's own.
  OutboundTransAction(int command, SocketType type, int count, int max, int other);

  unsigned routeFlag() override;
  int enableRoute(Element* e) override;

  // Runs the transaction on `s` (the queue's opened stream): do_command until
  // finished.  Answers 1 when status is non-zero.
  virtual int executeCommand(VnStream* s);
  virtual void enqueued(MachineQueue* q);
  virtual void dequeued();
  virtual void requeue();
  virtual void start();
  virtual void purge();
  virtual void cancel();
  virtual int reInit(int attempt);

  // Whether the queue may run this transaction on a connection it keeps
  // open for several (a request that begins by sending and is answered in
  // full before it ends, as the peer's server reads it whole): then it may
  // follow another on the same connection, and others may follow it.
  virtual bool sharesConnection() const { return false; }

  // Whether a transaction that shares connections offers its exchange in
  // two parts: sendRequest writes the whole request, its records ended and
  // nothing read; readAnswer then reads the answer and acts on it (both set
  // status; do_command is the one after the other).  The queue may then
  // send several before it reads their answers, in the same order.
  virtual bool splitsExchange() const { return false; }
  virtual void sendRequest() {}
  virtual void readAnswer() {}
  // Runs one part on `s` the way executeCommand runs the whole (thread
  // control, current transaction); 1 when status is non-zero.
  int executeRequest(VnStream* s);
  int executeAnswer(VnStream* s);

  // Reads one acknowledgement record.
  int receive_ack(int& ack);

  // The host name of the queue the transaction is on ("" when none).
  std::string getQueueMachineName() const;
  int isPurged() const { return purged; }

  int command;
  SocketType socket_type;
  VnStream* stream = nullptr;
  MachineQueue* queue = nullptr;
  int origin = VN_XactIgnore;
  int destination = VN_XactIgnore;
  int retry_count = 0;
  int retry_max = 0;
  int counter3 = 0;
  int purged = 0;

 protected:
  ~OutboundTransAction() override;

 private:
  int executePart(VnStream* s, bool answer);
};

// The end-of-transmission command of a queue (command 0, the queue's
// socket type): ends the current record and runs beside other transactions.
class EOTCmd : public OutboundTransAction {
 public:
  explicit EOTCmd(SocketType type = SockStream);
  void set_thread_control() override;
  void do_command() override;

 protected:
  ~EOTCmd() override;
};
