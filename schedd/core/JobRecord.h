// JobRecord: the spool record of a job stored for one of its steps.
// Input:  a step whose lock the caller holds (for reading or writing); a
//         job not yet in the daemon's trees.
// Action: a job's record holds all its steps, but a thread that changed one
//         step holds that step's lock only, and may not take its siblings'
//         (another thread may hold a sibling while it waits for this one).
//         So each step of a job of more than one step keeps the bytes it
//         adds to the record (VxStep::spool_bytes): the changed step is
//         encoded afresh under its lock, its siblings are written from what
//         they kept when they were last stored.  The job's record lock
//         (one of a few, picked by the job's address) orders the stores of
//         one job and guards the kept bytes.  A job of
//         one step is encoded and stored whole, as before.
// Caveat: prepareJob must run before the job is shared (the daemon calls
//         it as it inserts the job into its trees), so every step has kept
//         bytes before any record is stored for one of them.
#pragma once

#include <string>

class Job;
class JobQueue;
class Step;

namespace schedd {

namespace jobrecord {

// Keeps the spool bytes of each step of a job of more than one step.
void prepareJob(Job* job);
// Stores the record of `step`'s job, `step` encoded afresh; the answer of
// JobQueue::update.
int storeForStep(JobQueue& queue, Step* step);
// The record storeForStep would store, for a step of a job of one step
// (whose record nothing but its step's lock guards): its key and bytes.
// False when the job has more steps (storeForStep keeps their order) or
// cannot be encoded.
bool encodeSingle(JobQueue& queue, Step* step, std::string& key, std::string& bytes);

// While stores are held on a thread (holdStores(true)), storeForStep on
// that thread takes the record's place in the queue's order of writes and
// answers 0 at once; awaitHeldStores waits for the commit of every record
// so held (the caller holding no lock: stores of other threads that wait
// meanwhile commit with them, in one sync) and answers 0, or -1 when one
// of them could not be stored.  What is acknowledged after it answered 0
// is on disk.
void holdStores(bool on);
int awaitHeldStores();

}  // namespace jobrecord

}  // namespace schedd
