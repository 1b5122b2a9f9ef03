// TransAction: reference counting and the attempt loop.
#include "lib/trans/TransAction.h"

#include <cstdlib>

#include "lib/thread/ControlLock.h"
#include "lib/log/dprintfx.h"

// The count starts at 0, not 1: a holder must call get_ref before any rel_ref, since a release on
// a fresh object reaches -1 and aborts.
TransAction::TransAction(int) {}

TransAction::~TransAction() = default;

int TransAction::enableRoute(Element*) { return 1; }
int TransAction::remoteVersion() { return 231; }
void TransAction::set_thread_control() {
  if (without_control)
    fwork::loseControl();
  else
    fwork::gainControl();
}
void* TransAction::specificationVector() { return nullptr; }
unsigned TransAction::routeFlag() { return 0; }
void TransAction::log_trans_start() {}
void TransAction::log_trans_end() {}

int TransAction::get_ref(const char*) {
  ref_lock.p();
  int n = ++ref_count;
  ref_lock.v();
  return n;
}

int TransAction::rel_ref(const char*) {
  ref_lock.p();
  int left = --ref_count;
  // The lock is a member of this object, so it must be released before the delete below. From here
  // on only the local copy is used, as the object may be gone by the return.
  ref_lock.v();
  if (left < 0) {
    dprintfx(D_ALWAYS, "%s: reference count of transaction %p is %d. Aborting.\n",
             __PRETTY_FUNCTION__, static_cast<void*>(this), left);
    abort();
  }
  if (left == 0) delete this;
  return left;
}

int TransAction::display_ref() {
  ref_lock.p();
  int n = ref_count;
  ref_lock.v();
  return n;
}

int TransAction::reExecute() {
  TransAction* previous = fwork::setCurrentTransaction(this);
  set_thread_control();
  log_trans_start();
  // Set before do_command, so a command that says nothing about it finishes after one attempt;
  // clearing it inside makes execute call again.
  trans_done = 1;
  do_command();
  ++trans_attempts;
  log_trans_end();
  fwork::setCurrentTransaction(previous);
  return trans_done;
}

void TransAction::execute() {
  while (reExecute() == 0) {
  }
}
