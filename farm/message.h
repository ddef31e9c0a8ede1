// zanfi-farm's voice: every line it says to the user on standard error,
// with the program's name before it, as GNU tools say theirs, and the one
// progress line that a terminal keeps in place beneath them.
//
// State: whether the progress line is on the terminal now, kept in
// message.cpp, so that a message never lands in the middle of it.
// Callers: every part of zanfi-farm that speaks to the user.
#pragma once

#include <string>

// The exit statuses zanfi-farm's own lines end with.
constexpr int kFarmExitDone = 0;      // every chunk done, or submitted
constexpr int kFarmExitFailed = 1;    // done, with failures
constexpr int kFarmExitUsage = 2;     // wrong use or a folder that cannot be used: nothing done
constexpr int kFarmExitUnderWay = 3;  // --status: something runs or waits to run
constexpr int kFarmExitLeft = 4;      // --status: nothing failed, but some chunk was cancelled or never started

// "zanfi-farm: TEXT" on one line of standard error; a text that is a line
// of ours already (it starts with "zanfi-farm: ") is said as it is. A line
// break inside the text is kept out of it: one message, one line.
void FarmSay(const std::string& text);
// FarmSay, then `status`, for the many places that refuse and return.
int FarmRefuse(int status, const std::string& text);

// The progress line: rewritten in place (back to its start, the text, the
// rest cleared) until FarmProgressClear or the next FarmSay, which clears
// it first.
void FarmProgressShow(const std::string& line);
void FarmProgressClear();
