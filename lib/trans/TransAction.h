// TransAction: the base of every transaction (an inbound request a daemon
// serves, or an outbound one it sends).
// Input:  a subclass's do_command, run by a listener or a machine queue.
// Action: reference counting (get_ref/rel_ref; the last release deletes the
//         transaction, a release below zero ends the program), and the
//         attempt loop: reExecute makes one attempt (set_thread_control,
//         log_trans_start, do_command, log_trans_end) and answers non-zero when
//         the transaction is finished; execute repeats it until then.
// Caveat: do_command sets `status` (1 success, 0 failure); it asks for another
//         attempt by clearing `trans_done`.  Nothing deletes a transaction
//         directly: give up references instead.
#pragma once

#include "lib/thread/Semaphore.h"

class Element;

class TransAction {
 public:
  explicit TransAction(int flag = 1);

  virtual int enableRoute(Element* e);
  // Whether enableRoute also decides which members of an attributed set
  // (a step's machines with their statuses) travel; most filters speak
  // only of whole lists and leave those sets whole.
  virtual bool filtersSetMembers() const { return false; }
  virtual int remoteVersion();
  virtual void set_thread_control();
  virtual void* specificationVector();
  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();
  virtual unsigned routeFlag();
  virtual void do_command() = 0;
  virtual void log_trans_start();
  virtual void log_trans_end();

  // One attempt; non-zero when the transaction is finished.
  int reExecute();
  // Attempts until finished.
  void execute();

  int status = 1;         // result of the last step of the exchange
  // Set by the driver for a command whose row runs it without the global
  // control lock: the default set_thread_control then gives the lock up.
  bool without_control = false;
  int trans_done = 1;     // cleared by do_command to ask for another attempt
  int trans_attempts = 0; // attempts made so far
  int ref_count = 0;
  Semaphore ref_lock{1, 0, SEM_DEFAULT};

 protected:
  virtual ~TransAction();
};
