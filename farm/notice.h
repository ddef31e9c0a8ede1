// zanfi-farm's notice at the end of a render: one desktop notification
// through the org.freedesktop.Notifications service on the session bus.
//
// State: none. Callers: the local engine.
#pragma once

#include <string>

// Shows the notice where a session bus and a notification service are
// there; otherwise does nothing. Never starts a bus or a service, and
// waits at most a few seconds for the answer.
void FarmNotify(const std::string& summary, const std::string& body);
