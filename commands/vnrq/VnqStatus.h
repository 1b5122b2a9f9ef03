// VnqStatus: the texts the job listings make of a step: its state as a
// word or a short code, its identifier fitted to a column, and dates.
// Input:  a step record (state, flags, preemption id) and its job record.
// Action: GetStepStatus answers the long text (form 1) or the short code
//         and says whether the step is running-like or idle-like;
//         CreateIdString shortens host.job.step@schedd to a width unless -W
//         was given; CreateTimeString formats a local time.
#pragma once

#include <ctime>
#include <string>

#include "commands/vnrq/VnqRecords.h"

std::string GetStepStatus(int state, int flags, int form, int& running, int& idle, const std::string& psid);
std::string CreateIdString(const VNQ_STEP* step, int width, int host_max, int id_max);
// "%02d/%02d/%04d %02d:%02d" with form 1, else "%02d/%02d %02d:%02d".
std::string CreateTimeString(time_t t, int form);
