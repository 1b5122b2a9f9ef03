// VnqDisplay: the job listings of the job query command: the column table,
// the category words of -f and -r, the listing driver with its standard
// table and summary line, the user-format table and the raw lines.
// Input:  the jobs of the resource manager's answer, the listing kind and,
//         for -f and -r, the user's category bits.
// Action: DisplayJobInfo builds the records of every job, prints long and
//         raw listings step by step, collects the standard table's lines
//         and prints them sorted by state (running first) and queue date,
//         then the summary line; the user-format table is printed in job
//         order after a header.
// Caveat: lines are built by appending and the table is sorted once
//         (n log n): a listing costs in proportion to the jobs it shows.
#pragma once

#include <string>
#include <vector>

#include "commands/common/DisplayRecord.h"
#include "commands/vnrq/VnqRecords.h"

class Job;

enum MajorDisplayOption { QRY_LONG = 1, QRY_STD = 2, QRY_FF = 4, QRY_RAW = 8, QRY_SUMMARY = 16 };
enum MinorDisplayOption { QRY_REGULAR = 1, QRY_WLMSTAT = 2, QRY_USER = 8, QRY_GROUP = 16, QRY_CLASSES = 32,
                          QRY_TOTAL = 64 };
enum QueryDaemonType { VNQ_QRY_RESD = 1 };
enum ShowTypes { SHOW_HEADER = 1, SHOW_SEPARATOR = 2, SHOW_INFO = 4, SHOW_SIZING = 8 };

enum DispSpecs {
  DSP_STD_STEP_ID, DSP_STD_OWNER, DSP_STD_QUEUE_DATE, DSP_STD_STATUS, DSP_STD_CLASS, DSP_STD_HOST_NAME,
  DSP_CAT_JOB_NAME, DSP_CAT_STEP_NAME, DSP_CAT_STEP_ID, DSP_CAT_OWNER, DSP_CAT_STATUS, DSP_CAT_QUEUE_DATE,
  DSP_CAT_DISPATCH_DATE, DSP_CAT_START_DATE, DSP_CAT_COMPLETION_DATE, DSP_CAT_HOLD_DATE,
  DSP_CAT_COMPLETION_CODE, DSP_CAT_VIRT_IM_SIZE, DSP_CAT_JOB_TYPE, DSP_CAT_NUM_HOSTS_ALLOC,
  DSP_CAT_NUM_USER_WIN_ALLOC, DSP_CAT_CLASS, DSP_CAT_VN_GROUP, DSP_CAT_UNIX_GROUP, DSP_CAT_ACCT_NUM,
  DSP_CAT_HOST_NAME, DSP_LAST
};

enum FormatSpecs {
  QRY_JOB_NAME = 1, QRY_STEP_NAME = 2, QRY_STEP_ID = 4, QRY_OWNER = 8, QRY_STATUS = 16, QRY_QUEUE_DATE = 32,
  QRY_DISPATCH_DATE = 64, QRY_START_DATE = 128, QRY_COMPLETION_DATE = 256, QRY_HOLD_DATE = 512,
  QRY_COMPLETION_CODE = 1024, QRY_VIRT_IM_SIZE = 2048, QRY_JOB_TYPE = 4096, QRY_NUM_HOSTS_ALLOC = 8192,
  QRY_NUM_USER_WIN_ALLOC = 16384, QRY_CLASS = 32768, QRY_VN_GROUP = 65536, QRY_UNIX_GROUP = 131072,
  QRY_ACCT_NUM = 262144, QRY_HOST_NAME = 524288
};

extern DISPLAY_RECORD dispRecs[DSP_LAST];

void init_default_disp_recs();
// 0 with the word's bit; -1 (bit -1) for an unknown word; -2 for a word
// whose bit is already among the first `count` of `list`.
int CheckUserFormat(const char* word, const std::vector<int>& list, int count, int& bit);
// Takes the "%word" category words under the cursor; 0, or -1 when a word
// was refused (after its message) or there were no words.
int GetUserFormatList(char*** cursor, std::vector<int>& list, int& count);

void DisplayJobInfo(Job** jobs, int job_count, const std::vector<int>& formats, int format_count, int kind,
                    int daemon_type, int medium);
// The same listing of records already made (freed here; the slots are
// left null).
void DisplayJobRecords(std::vector<VNQ_JOB*>& records, const std::vector<int>& formats, int format_count, int kind,
                       int daemon_type);
void DisplayStepStandard(int pass, VNQ_STEP* step, int daemon_type);
void DisplayQueryStatusLines();
void Display_F_Format(int pass, VNQ_STEP* step, const std::vector<int>& list, int count);
void Display_R_Format(VNQ_STEP* step, const std::vector<int>& list, int count);
// The long listing of one step (VnqLong.cpp).
void DisplayStepLong(int pass, VNQ_STEP* step, int daemon_type, Job* job);
