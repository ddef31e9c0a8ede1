// zanfi-farm's notice: one desktop notification through the
// org.freedesktop.Notifications service on the session bus, shown when a
// render starts, kept up to date in place while it runs (with a Cancel
// action where the service offers actions), and replaced by the end notice.
//
// State: one render's notice at a time, kept in notice.cpp: its own
// connection to the session bus, the service's unique name, the notice's
// id, the newest text not yet shown. Every call goes out asynchronously on
// GLib's default main context, which the engine's loop iterates; only the
// end notice waits, and never more than a few seconds in all.
// Callers: the engines (`Notify = yes`: start, updates and end;
// `Notify = end`: the end alone).
#pragma once

#include <string>

// Called on the default main context when the user picks Cancel on the
// notice; the engine then ends the render as SIGTERM does.
using FarmNoticeCancel = void (*)(void* data);

// ---------------------------------------------------------------------------
// A render's notice
// ---------------------------------------------------------------------------
// Without DBUS_SESSION_BUS_ADDRESS, or with no notification service on that
// bus, each of these does nothing. None of them starts a bus or a service.
// Text that is not UTF-8 is shown with replacement characters.

// Shows the notice as the render starts, without waiting for the bus;
// `cancel` (may be null) is called once the user picks Cancel. A second
// start before the end is ignored.
void FarmNoticeStart(const std::string& summary, const std::string& body, FarmNoticeCancel cancel, void* data);

// Changes the notice's text in place, at most once every two seconds: a
// newer text that comes sooner waits, and only the newest is shown. Does
// nothing without a started notice, or once the user has closed it.
void FarmNoticeUpdate(const std::string& summary, const std::string& body);

// Shows the end notice in place of the started one (or as a new one),
// without a Cancel action, waiting at most three seconds in all for the bus
// and the service's answer; returns whatever happened. After it a new
// render's notice may start.
void FarmNoticeEnd(const std::string& summary, const std::string& body);

// The end notice alone, for a render that showed none before.
void FarmNoticeAlone(const std::string& summary, const std::string& body);
