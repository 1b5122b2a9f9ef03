// AnswerWindow: answers a connection's requests may leave for the end of
// the window of requests that came together.
// Input:  calls from the thread that serves one connection: the server
//         opens the window (openWindow) while it serves a connection whose
//         answers it can send later; a transaction that leaves work and
//         its answer for later registers what finishes them (atWindowEnd).
// Action: endWindow runs each registered function once, in the order
//         registered, and closes what waits; the server calls it when no
//         further request of the connection is here already, before a
//         request of another command, after kMaxWindow requests, and
//         before the connection ends, so that the answers still go out in
//         the order of their requests.
// Caveat: per thread.  Outside an open window (datagrams, a transaction run
//         by a test) windowOpen() is false and a transaction does its work
//         and answers at once.  endWindow runs without the control lock
//         held; what it runs takes what it needs.
#pragma once

namespace fwork {

constexpr int kMaxWindow = 64;

// Opens the window for a request of `command` (the command of the window
// when nothing waits yet); closeWindow ends it and keeps it closed.
void openWindow(int command);
void closeWindow();
// Whether the thread serves a window its transactions may leave work to.
bool windowOpen();
// The command of the requests in the window (-1: nothing waits).
int windowCommand();
// Runs fn at the end of the window (once, however often it is given).
void atWindowEnd(void (*fn)());
// How many requests the window holds work of.
int windowHeld();
void noteWindowRequest();
// Runs what waits and closes the window.
void endWindow();

}  // namespace fwork
