// CmdMessage: how the commands print their messages and lines.
// Input:  a message catalog set and number, the default text (a printf
//         format, positional conversions such as "%1$s" allowed) and its
//         values.
// Action: cmdOut prints on standard output (listings, help, notices),
//         cmdErr on standard error (errors, the usage after an error).
//         No catalog is installed with this system, so the default text is
//         the text printed; set and number name the message for a future
//         catalog.
// Caveat: standard output is buffered; cmdErr flushes it first so that the
//         two streams keep their order on a terminal.
#pragma once

#include <string>

void cmdOut(int set, int number, const char* format, ...) __attribute__((format(printf, 3, 4)));
void cmdErr(int set, int number, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A finished line of a listing ("%1$s\n", set 17, number 6).
void cmdLine(const std::string& line);
// One option of an extended help: its text, then a blank line.
void cmdHelpItem(int set, int number, const char* text);
// The head of an extended help's options: "Options:" and the options every
// command has (-?, -H and -v).
void cmdHelpOptions();
// A text formatted like printf.
std::string cmdFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
