// zanfi-farm's notice. See notice.h.
#include "farm/notice.h"

#include <gio/gio.h>

#include <cstdlib>

namespace {

// The answer of a notification service is a number only; a service that
// does not answer within this time is left behind.
constexpr int kCallMilliseconds = 3000;

}  // namespace

void FarmNotify(const std::string& summary, const std::string& body) {
  // Without an address GIO would try to start a bus through X11: a render
  // run over ssh or on a cluster's login node has no session to notify.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  // D-Bus carries UTF-8 only, and an output's name is the bytes on disk.
  gchar* title = g_utf8_make_valid(summary.c_str(), static_cast<gssize>(summary.size()));
  gchar* text = g_utf8_make_valid(body.c_str(), static_cast<gssize>(body.size()));
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "zanfi-farm", 0U, "zanfi", title, text, nullptr, nullptr, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMilliseconds, nullptr, nullptr);
  if (answer != nullptr) g_variant_unref(answer);
  g_free(title);
  g_free(text);
  g_object_unref(bus);
}
