// zanfi-farm's notice. See notice.h.
//
// Everything goes through GLib's asynchronous calls on the default main
// context: the connection to the bus (made new for this notice, so that
// nothing else shares it and a bus that goes away never ends the program,
// as it would a shared one), each call to the service, and the signals it
// sends back. The end notice iterates that context itself until its answer
// is there or its time is up; then whatever is still under way is
// cancelled, so a bus that accepts and never answers costs the render
// three seconds, not its end.
//
// One call is under way at a time: the service sees the notices in the
// order they were made, and an update always knows the id it replaces.
#include "farm/notice.h"

#include <gio/gio.h>

#include <cstdlib>

// ---------------------------------------------------------------------------
// Types and state
// ---------------------------------------------------------------------------
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kCancelKey = "cancel";

// A call the service never answers is given up after this time, so that
// the notices after it still go out.
constexpr int kCallMilliseconds = 3000;
// The end notice's whole wait: the connection, the calls before it and its
// own answer.
constexpr guint kEndMilliseconds = 3000;
// Updates of a notice come no closer than this: a progress line can change
// many times a second, and a notification service shows each change.
constexpr gint64 kUpdateMicroseconds = gint64{2} * G_USEC_PER_SEC;

struct NoticeText {
  std::string summary;
  std::string body;
};

// One render's notice. It lives until the end notice is done and the last
// answer, connection or signal subscription that points at it has come back.
struct NoticeSession {
  int holds = 1;  // the state's own, and one for each thing under way that points here
  GCancellable* cancellable = nullptr;
  GDBusConnection* bus = nullptr;
  bool failed = false;    // no bus or no service: nothing more is tried
  bool busy = false;      // a call is under way
  bool finished = false;  // the end is done; answers still to come change nothing
  // The start notice.
  bool wantsStart = false;
  NoticeText start;
  std::string owner;  // the unique name of the service that owns kService
  bool askedCapabilities = false;
  bool actions = false;  // the service shows actions, so the notice has Cancel
  bool startSent = false;
  guint subscription = 0;
  FarmNoticeCancel cancel = nullptr;
  void* data = nullptr;
  // The notice on the screen and its updates.
  guint32 id = 0;       // the service's id for it; 0 before its answer or once closed
  bool closed = false;  // the user closed it: no more updates
  bool hasUpdate = false;
  NoticeText update;  // the newest text not shown yet
  gint64 lastSent = 0;
  guint timer = 0;  // sends `update` once kUpdateMicroseconds have passed
  // The end notice.
  bool ended = false;
  NoticeText end;
  bool endSent = false;
  bool endReturned = false;  // answered, refused or given up by GDBus
};

struct NoticeState {
  NoticeSession* session = nullptr;  // the render's notice, from its start to its end
};

NoticeState g_notice;

void Advance(NoticeSession* session);

}  // namespace

// ---------------------------------------------------------------------------
// Internal functions
// ---------------------------------------------------------------------------
namespace {

void Release(NoticeSession* session) {
  if (--session->holds > 0) return;
  if (session->bus != nullptr) g_object_unref(session->bus);
  g_object_unref(session->cancellable);
  delete session;
}

void ReleaseData(gpointer data) { Release(static_cast<NoticeSession*>(data)); }

// One call to the bus or the service; `done` ends with EndCall.
void Call(NoticeSession* session, const char* destination, const char* path, const char* interface, const char* method,
          GVariant* parameters, const char* reply, GAsyncReadyCallback done) {
  session->busy = true;
  ++session->holds;
  // A service that is not running is not started for a notice: on a
  // desktop without one, D-Bus would otherwise activate whichever is
  // installed, or wait for one that never comes.
  g_dbus_connection_call(session->bus, destination, path, interface, method, parameters, G_VARIANT_TYPE(reply),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMilliseconds, session->cancellable, done, session);
}

// The answer of a call, or null when there was none; the session moves on
// afterwards.
GVariant* TakeAnswer(NoticeSession* session, GObject* source, GAsyncResult* result) {
  session->busy = false;
  return g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
}

void EndCall(NoticeSession* session, GVariant* answer) {
  if (answer != nullptr) g_variant_unref(answer);
  Advance(session);
  Release(session);
}

void OnConnected(GObject*, GAsyncResult* result, gpointer data) {
  auto* session = static_cast<NoticeSession*>(data);
  session->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (session->bus == nullptr) session->failed = true;
  Advance(session);
  Release(session);
}

void OnOwner(GObject* source, GAsyncResult* result, gpointer data) {
  auto* session = static_cast<NoticeSession*>(data);
  GVariant* answer = TakeAnswer(session, source, result);
  const gchar* owner = nullptr;
  if (answer != nullptr) g_variant_get(answer, "(&s)", &owner);
  if (owner != nullptr && *owner != '\0') {
    session->owner = owner;
  } else {
    session->failed = true;
  }
  EndCall(session, answer);
}

void OnCapabilities(GObject* source, GAsyncResult* result, gpointer data) {
  auto* session = static_cast<NoticeSession*>(data);
  GVariant* answer = TakeAnswer(session, source, result);
  session->askedCapabilities = true;
  if (answer != nullptr) {
    const gchar** capabilities = nullptr;
    g_variant_get(answer, "(^a&s)", &capabilities);
    session->actions = capabilities != nullptr && g_strv_contains(capabilities, "actions");
    g_free(capabilities);
  }
  EndCall(session, answer);
}

void OnNotified(GObject* source, GAsyncResult* result, gpointer data) {
  auto* session = static_cast<NoticeSession*>(data);
  GVariant* answer = TakeAnswer(session, source, result);
  if (session->endSent) {
    session->endReturned = true;
  } else if (answer != nullptr) {
    // The notice on the screen now: after a close it may be a new one.
    g_variant_get(answer, "(u)", &session->id);
  }
  EndCall(session, answer);
}

// ActionInvoked and NotificationClosed of the service's own; the
// subscription already names its unique name, and the sender is checked
// again here so that no one else's look-alike signal ends a render.
void OnSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
              GVariant* parameters, gpointer data) {
  auto* session = static_cast<NoticeSession*>(data);
  if (session->finished || session->ended || sender == nullptr || session->owner != sender) return;
  const std::string name = signal;
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    if (id == 0 || id != session->id || !session->actions || std::string(key) != kCancelKey) return;
    if (session->cancel != nullptr) session->cancel(session->data);
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Closed by the user (the progress notice never expires): showing it
    // again with the next update would fight them, and replacing an id that
    // is gone is left to each service. The end notice comes as a new one.
    if (id == 0 || id != session->id) return;
    session->id = 0;
    session->closed = true;
    session->hasUpdate = false;
  }
}

void SendNotice(NoticeSession* session, const NoticeText& text, bool withCancel, gint32 expire) {
  // D-Bus carries UTF-8 only, and an output's name is the bytes on disk.
  gchar* summary = g_utf8_make_valid(text.summary.c_str(), static_cast<gssize>(text.summary.size()));
  gchar* body = g_utf8_make_valid(text.body.c_str(), static_cast<gssize>(text.body.size()));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (withCancel) {
    g_variant_builder_add(&actions, "s", kCancelKey);
    g_variant_builder_add(&actions, "s", "Cancel");
  }
  session->lastSent = g_get_monotonic_time();
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  Call(session, kService, kPath, kService, "Notify",
       g_variant_new("(susssasa{sv}i)", "zanfi-farm", session->id, "zanfi", summary, body, &actions, nullptr, expire),
       "(u)", OnNotified);
  g_free(summary);
  g_free(body);
}

gboolean OnUpdateTime(gpointer data) {
  auto* session = static_cast<NoticeSession*>(data);
  session->timer = 0;
  Advance(session);
  return G_SOURCE_REMOVE;
}

// The next step, when nothing is under way: the service's name and what
// it can show, the start notice, the newest update once its time has come,
// the end notice.
void Advance(NoticeSession* session) {
  if (session->finished || session->failed || session->bus == nullptr || session->busy) return;
  if (session->ended) {
    if (session->endSent) return;
    session->endSent = true;
    SendNotice(session, session->end, false, -1);
    return;
  }
  if (session->wantsStart) {
    if (session->owner.empty()) {
      Call(session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
           g_variant_new("(s)", kService), "(s)", OnOwner);
      return;
    }
    if (!session->askedCapabilities) {
      Call(session, kService, kPath, kService, "GetCapabilities", nullptr, "(as)", OnCapabilities);
      return;
    }
    if (!session->startSent) {
      session->startSent = true;
      // Subscribed before the notice goes out: the bus has the match rule
      // before the service can see the notice, so no click is missed.
      ++session->holds;
      session->subscription =
          g_dbus_connection_signal_subscribe(session->bus, session->owner.c_str(), kService, nullptr, kPath, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, session, ReleaseData);
      // It stays until the end notice replaces it or the user closes it:
      // it is kept up to date and carries Cancel.
      SendNotice(session, session->start, session->actions, 0);
      return;
    }
  }
  if (!session->hasUpdate || session->id == 0 || session->closed) return;
  const gint64 wait = session->lastSent + kUpdateMicroseconds - g_get_monotonic_time();
  if (wait > 0) {
    // GLib's timeouts never fire early, so rounding up keeps the spacing.
    if (session->timer == 0)
      session->timer = g_timeout_add(static_cast<guint>((wait + 999) / 1000), OnUpdateTime, session);
    return;
  }
  session->hasUpdate = false;
  // A service replaces the whole notice, its actions too: an update that
  // left Cancel out would take it away two seconds into the render.
  SendNotice(session, session->update, session->actions, 0);
}

// A new notice for this render, connecting to the bus; null without one.
NoticeSession* Begin() {
  // Without an address GIO would try to start a bus through X11: a render
  // run over ssh or on a cluster's login node has no session to notify.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return nullptr;
  auto* session = new NoticeSession;
  session->cancellable = g_cancellable_new();
  ++session->holds;
  g_dbus_connection_new_for_address(address,
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, session->cancellable, OnConnected, session);
  g_notice.session = session;
  return session;
}

gboolean OnEndTime(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Cancels whatever is still under way; its answers come back to a finished
// session, which the last of them frees.
void Finish(NoticeSession* session) {
  session->finished = true;
  g_notice.session = nullptr;
  if (session->timer != 0) g_source_remove(session->timer);
  session->timer = 0;
  if (session->subscription != 0) g_dbus_connection_signal_unsubscribe(session->bus, session->subscription);
  // Their answers come whenever the context is next iterated, or never,
  // as the program ends.
  g_cancellable_cancel(session->cancellable);
  Release(session);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------
void FarmNoticeStart(const std::string& summary, const std::string& body, FarmNoticeCancel cancel, void* data) {
  if (g_notice.session != nullptr) return;
  NoticeSession* session = Begin();
  if (session == nullptr) return;
  session->wantsStart = true;
  session->start = {summary, body};
  session->cancel = cancel;
  session->data = data;
}

void FarmNoticeUpdate(const std::string& summary, const std::string& body) {
  NoticeSession* session = g_notice.session;
  if (session == nullptr || session->closed || session->failed) return;
  session->hasUpdate = true;
  session->update = {summary, body};
  Advance(session);
}

void FarmNoticeEnd(const std::string& summary, const std::string& body) {
  NoticeSession* session = g_notice.session != nullptr ? g_notice.session : Begin();
  if (session == nullptr) return;
  session->ended = true;
  session->end = {summary, body};
  session->hasUpdate = false;
  if (session->timer != 0) g_source_remove(session->timer);
  session->timer = 0;
  Advance(session);
  bool late = false;
  const guint deadline = g_timeout_add(kEndMilliseconds, OnEndTime, &late);
  while (!late && !session->failed && !session->endReturned) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(deadline);
  Finish(session);
}

void FarmNoticeAlone(const std::string& summary, const std::string& body) { FarmNoticeEnd(summary, body); }
