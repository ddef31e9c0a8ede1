// zanfi-farm --list: the renders of one logs folder, newest first, one line
// each, read from their folders' own files alone (the state, the records,
// the lock, the waiting mark), so that each costs about what --status does.
//
// State: none. Callers: farm/main.cpp.
#pragma once

#include <string>

// Lists the renders in `logs` (absolute), each folder judged as every
// option that takes a render's folder judges it: one that cannot be read
// so is left out. Lines on standard output; 0, or 2 when `logs` cannot be
// opened, once the reason is said.
int FarmList(const std::string& logs);
