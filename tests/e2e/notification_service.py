"""A small desktop notification service for the end-to-end tests.

It owns org.freedesktop.Notifications on the session bus it is given (the
harness's private one) and records every call made to it, one JSON object a
line, to the file named by --log. A test starts it as a process of its own,
reads that file, and tells it to click a notice's action:

    python3 notification_service.py --log FILE [--no-actions]

- GetCapabilities lists "actions" (and "body"), or without it with
  --no-actions, as a service that shows no buttons answers.
- Notify answers a new id, or the id it replaces when that one is still
  shown; the record holds the app name, replaces_id, summary, body, the
  actions as [key, label] pairs, the id answered and the time it came
  (time.monotonic(), the clock the test reads too).
- CloseNotification closes a shown notice and says so with
  NotificationClosed(id, 3).
- SIGUSR1 invokes the action "cancel" on the newest notice that offers it:
  ActionInvoked(id, "cancel"), recorded as {"method": "ActionInvoked"}.

Once it owns the name it writes "ready" on its standard output. It ends on
SIGTERM or SIGINT, and when its standard input closes, so a test that dies
leaves no service behind.
"""
import argparse
import json
import signal
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities">
      <arg direction="out" type="as" name="capabilities"/>
    </method>
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/>
      <arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/>
      <arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/>
      <arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{sv}" name="hints"/>
      <arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u" name="id"/>
    </method>
    <method name="CloseNotification">
      <arg direction="in" type="u" name="id"/>
    </method>
    <method name="GetServerInformation">
      <arg direction="out" type="s" name="name"/>
      <arg direction="out" type="s" name="vendor"/>
      <arg direction="out" type="s" name="version"/>
      <arg direction="out" type="s" name="protocol_version"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>
"""
CLOSED_BY_CALL = 3


class Service:
    def __init__(self, log, actions):
        self.log = log
        self.actions = actions
        self.loop = GLib.MainLoop()
        self.connection = None
        self.shown = {}  # id -> the action keys of the notice shown under it
        self.newest = 0
        self.next_id = 1
        self.status = 0

    def record(self, entry):
        entry["time"] = time.monotonic()
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    def emit(self, signal_name, parameters):
        self.connection.emit_signal(None, PATH, NAME, signal_name, parameters)

    # -- the interface ------------------------------------------------------
    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "GetCapabilities":
            capabilities = ["body", "actions"] if self.actions else ["body"]
            self.record({"method": method, "sender": sender})
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
        elif method == "GetServerInformation":
            self.record({"method": method, "sender": sender})
            invocation.return_value(GLib.Variant("(ssss)", ("zanfi-test-notices", "zanfi", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces_id, app_icon, summary, body, actions, _hints, expire = parameters.unpack()
            if replaces_id != 0 and replaces_id in self.shown:
                notice_id = replaces_id
            else:
                notice_id = self.next_id
                self.next_id += 1
            pairs = [list(actions[i:i + 2]) for i in range(0, len(actions) - 1, 2)]
            self.shown[notice_id] = [key for key, _label in pairs]
            self.newest = notice_id
            self.record({"method": method, "sender": sender, "app_name": app_name, "replaces_id": replaces_id,
                         "app_icon": app_icon, "summary": summary, "body": body, "actions": pairs,
                         "expire_timeout": expire, "id": notice_id})
            invocation.return_value(GLib.Variant("(u)", (notice_id,)))
        elif method == "CloseNotification":
            (notice_id,) = parameters.unpack()
            self.record({"method": method, "sender": sender, "id": notice_id})
            invocation.return_value(None)
            if self.shown.pop(notice_id, None) is not None:
                self.emit("NotificationClosed", GLib.Variant("(uu)", (notice_id, CLOSED_BY_CALL)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    # -- what the test asks for ---------------------------------------------
    def invoke_cancel(self):
        """The newest notice that offers "cancel" has it clicked."""
        offering = [i for i, keys in self.shown.items() if "cancel" in keys]
        notice_id = max(offering) if offering else 0
        self.record({"method": "ActionInvoked", "id": notice_id, "action_key": "cancel"})
        if notice_id:
            self.emit("ActionInvoked", GLib.Variant("(us)", (notice_id, "cancel")))
        return GLib.SOURCE_CONTINUE

    def stop(self, status=0):
        self.status = status
        self.loop.quit()
        return GLib.SOURCE_REMOVE

    # -- the name -------------------------------------------------------------
    def on_bus(self, connection, _name):
        self.connection = connection
        info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
        connection.register_object(PATH, info, self.on_call, None, None)

    def on_name(self, _connection, _name):
        print("ready", flush=True)

    def on_name_lost(self, _connection, _name):
        # Another service holds the name, or the bus went away: the test
        # would read someone else's notices.
        print("notification_service: the name %s is not ours" % NAME, file=sys.stderr)
        self.stop(1)

    def run(self):
        owner = Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                 self.on_bus, self.on_name, self.on_name_lost)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, self.invoke_cancel)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, self.stop)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, self.stop)
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP | GLib.IOCondition.ERR,
                          lambda *_: self.stop())
        self.loop.run()
        Gio.bus_unown_name(owner)
        return self.status


def main():
    parser = argparse.ArgumentParser(description="a notification service for the tests")
    parser.add_argument("--log", required=True, help="file that gets one JSON line per call")
    parser.add_argument("--no-actions", action="store_true", help='leave "actions" out of the capabilities')
    options = parser.parse_args()
    with open(options.log, "a", encoding="utf-8") as log:
        return Service(log, not options.no_actions).run()


if __name__ == "__main__":
    sys.exit(main())
