// AnswerWindow: see AnswerWindow.h.
#include "lib/trans/AnswerWindow.h"

#include <vector>

namespace fwork {

namespace {

struct Window {
  bool open = false;
  int command = -1;
  int held = 0;
  std::vector<void (*)()> ends;
};

thread_local Window t_window;

}  // namespace

void openWindow(int command) {
  t_window.open = true;
  // Only an empty window takes a new command: once work is registered under command 5,
  // openWindow(7) leaves windowCommand() at 5 until endWindow has run.
  if (t_window.ends.empty()) t_window.command = command;
}

bool windowOpen() { return t_window.open; }

int windowCommand() { return t_window.ends.empty() ? -1 : t_window.command; }

void atWindowEnd(void (*fn)()) {
  for (auto f : t_window.ends)
    if (f == fn) return;
  t_window.ends.push_back(fn);
}

int windowHeld() { return t_window.held; }

void noteWindowRequest() {
  // Counts a request only when work is already registered, so the first one must call atWindowEnd
  // before this.
  if (!t_window.ends.empty()) ++t_window.held;
}

void endWindow() {
  // What runs may open no window of its own: it answers at once.
  std::vector<void (*)()> ends;
  // Moving the list out first means a function that registers another does not change the vector
  // being walked.
  ends.swap(t_window.ends);
  const bool was_open = t_window.open;
  t_window.open = false;
  for (auto fn : ends) fn();
  t_window.open = was_open;
  t_window.command = -1;
  t_window.held = 0;
}

void closeWindow() {
  endWindow();
  t_window.open = false;
}

}  // namespace fwork
