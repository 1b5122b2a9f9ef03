// Event: posting and waiting (see lib/thread/Event.h).  Each waiter sleeps
// on its own EventWaiter, which the poster fills with the code, so a woken
// waiter never touches the event again.
#include "lib/thread/Event.h"

#include <cerrno>
#include <ctime>

void Event::post_locked(int c) {
  code = c;
  posted = 1;
  while (EventWaiter* w = waiting.delete_first()) {
    w->mtx.lock();
    w->code = c;
    w->woken = 1;
    w->cnd.broadcast();
    w->mtx.unlock();
  }
}

void Event::do_post(int c) {
  event_sem.p();
  post_locked(c);
  event_sem.v();
}

int Event::post_once(int c) {
  event_sem.p();
  int fresh = !posted;
  if (fresh) post_locked(c);
  event_sem.v();
  return fresh;
}

void Event::post_ready() {
  event_sem.p();
  if (!posted) post_locked(0);
  event_sem.v();
}

void Event::reset() {
  event_sem.p();
  if (!posted) post_locked(0);
  posted = 0;
  event_sem.v();
}

int Event::isPosted() {
  event_sem.pr();
  int p = posted;
  event_sem.v();
  return p;
}

int Event::wait() {
  event_sem.p();
  if (posted) {
    int c = code;
    event_sem.v();
    return c;
  }
  EventWaiter w;
  waiting.insert_last(&w);
  event_sem.v();
  w.mtx.lock();
  while (!w.woken) w.cnd.wait(w.mtx);
  int c = w.code;
  w.mtx.unlock();
  return c;
}

int Event::timed_wait(int ms, int* out) {
  event_sem.p();
  if (posted) {
    if (out) *out = code;
    event_sem.v();
    return 0;
  }
  EventWaiter w;
  UiLink<EventWaiter>* link = nullptr;
  waiting.insert_last(&w, link);
  event_sem.v();
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  w.mtx.lock();
  int left = ms;
  while (!w.woken && left > 0) {
    w.cnd.timed_wait(w.mtx, left);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    left = ms - (int)spent;
  }
  bool woken = w.woken;
  w.mtx.unlock();
  if (!woken) {
    // Take our waiter off the list unless a poster got to it meanwhile.
    event_sem.p();
    UiLink<EventWaiter>* cur = nullptr;
    waiting.delete_elem(&w, cur);
    event_sem.v();
    w.mtx.lock();
    woken = w.woken;
    w.mtx.unlock();
  }
  if (woken) {
    if (out) *out = w.code;
    return 0;
  }
  return ETIMEDOUT;
}

Event::~Event() {
  event_sem.p();
  if (!posted) post_locked(-1);
  event_sem.v();
}
