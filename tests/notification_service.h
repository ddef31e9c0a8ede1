// A notification service of the test's own, on a session bus of its own:
// a dbus-daemon started with a configuration written here (a socket in a
// new folder, no service activation), and org.freedesktop.Notifications
// served from a thread with a main context of its own. It records every
// Notify call, answers ids as a desktop's service does, advertises
// "actions" when asked to, sends ActionInvoked and NotificationClosed on
// demand, and can be made silent: calls then get no answer until Stop.
#pragma once

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct NoticeCall {
  std::string sender;  // the caller's unique name on the bus
  std::string summary;
  std::string body;
  guint32 replaces = 0;
  std::vector<std::string> actions;  // key, label, key, label...
  gint32 expire = 0;
  guint32 id = 0;   // the id answered (none while silent)
  gint64 time = 0;  // g_get_monotonic_time() as the call arrived
};

class NotificationService {
 public:
  explicit NotificationService(bool actions = false) : actions_(actions) {}
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;
  ~NotificationService() { Stop(); }

  // false when there is no dbus-daemon to run a bus with, or it does not
  // come up; Stop tidies up either way.
  bool Start() {
    gchar* daemon = g_find_program_in_path("dbus-daemon");
    if (daemon == nullptr) return false;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zanfi-bus.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      g_free(daemon);
      return false;
    }
    folder_ = pattern;
    const std::string config = folder_ + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << folder_
                          << "/bus</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string option = "--config-file=" + config;
    const char* argv[] = {daemon, option.c_str(), "--nofork", "--print-address=1", nullptr};
    // Its complaints about resource limits are no concern of the test's.
    bus_ = g_subprocess_newv(
        argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
        nullptr);
    g_free(daemon);
    if (bus_ == nullptr) return false;
    GDataInputStream* output = g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus_));
    gchar* line = g_data_input_stream_read_line(output, nullptr, nullptr, nullptr);
    g_object_unref(output);
    if (line == nullptr) return false;
    address_ = line;
    g_free(line);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock<std::mutex> hold(lock_);
    return ready_.wait_for(hold, std::chrono::seconds(10), [this] { return owned_ || gone_; }) && owned_;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (GDBusMethodInvocation* invocation : unanswered_)
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "stopped");
      unanswered_.clear();
    }
    // Through the service's own context, so that a loop not running yet
    // still ends once it runs.
    if (loop_ != nullptr)
      g_main_context_invoke(
          context_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    if (thread_.joinable()) thread_.join();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
    if (bus_ != nullptr) {
      g_subprocess_force_exit(bus_);
      g_subprocess_wait(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (!folder_.empty()) {
      for (const char* name : {"/bus", "/bus.conf"}) g_remove((folder_ + name).c_str());
      g_rmdir(folder_.c_str());
      folder_.clear();
    }
  }

  const std::string& Address() const { return address_; }

  // Calls from now on get no answer.
  void SetSilent(bool silent) {
    std::lock_guard<std::mutex> hold(lock_);
    silent_ = silent;
  }

  // The next Notify that replaces a notice finds it closed by the user
  // first: NotificationClosed goes out before the answer.
  void CloseBeforeNextReplace() {
    std::lock_guard<std::mutex> hold(lock_);
    closeBeforeReplace_ = true;
  }

  std::vector<NoticeCall> Notices() {
    std::lock_guard<std::mutex> hold(lock_);
    return notices_;
  }

  int CapabilityCalls() {
    std::lock_guard<std::mutex> hold(lock_);
    return capabilityCalls_;
  }

  // Returns once the bus has passed on everything the service has sent so
  // far (the answers to the calls recorded): the bus handles a
  // connection's messages in the order they came.
  bool Sync() {
    std::lock_guard<std::mutex> hold(lock_);
    if (connection_ == nullptr) return false;
    return RoundTrip(connection_);
  }

  // The user picked the action `key` on notice `id`: sent to every
  // listener, as a desktop's service sends it.
  void Invoke(guint32 id, const std::string& key) { Emit("ActionInvoked", g_variant_new("(us)", id, key.c_str())); }

  // Notice `id` went away; reason 2 is the user's close.
  void Close(guint32 id, guint32 reason = 2) { Emit("NotificationClosed", g_variant_new("(uu)", id, reason)); }

  // ActionInvoked as the service would send it, from another connection
  // to the same bus, straight to `destination`. Returns once the bus has
  // passed it on: it is then ahead of anything the service sends later.
  bool Impersonate(const std::string& destination, guint32 id, const std::string& key) {
    GDBusConnection* other = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (other == nullptr) return false;
    bool sent = g_dbus_connection_emit_signal(other, destination.c_str(), kPath, kName, "ActionInvoked",
                                              g_variant_new("(us)", id, key.c_str()), nullptr) != FALSE;
    sent = sent && RoundTrip(other);
    g_dbus_connection_close_sync(other, nullptr, nullptr);
    g_object_unref(other);
    return sent;
  }

 private:
  static constexpr const char* kName = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
      "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
      "</interface></node>";

  // A call to the bus itself: its answer comes once the bus has handled
  // everything the connection sent before it.
  static bool RoundTrip(GDBusConnection* connection) {
    GVariant* answer = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                   G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (answer == nullptr) return false;
    g_variant_unref(answer);
    return true;
  }

  void Emit(const char* signal, GVariant* parameters) {
    std::lock_guard<std::mutex> hold(lock_);
    if (connection_ == nullptr) {
      g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kName, signal, parameters, nullptr);
  }

  // Called on the service's thread; the lock keeps the records whole for
  // the test's thread.
  static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    std::lock_guard<std::mutex> hold(self->lock_);
    GVariant* answer = nullptr;
    if (std::string(method) == "Notify") {
      NoticeCall call;
      call.time = g_get_monotonic_time();
      call.sender = sender != nullptr ? sender : "";
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      GVariantIter* actions = nullptr;
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", nullptr, &call.replaces, nullptr, &summary, &body, &actions,
                    nullptr, &call.expire);
      call.summary = summary;
      call.body = body;
      const gchar* word = nullptr;
      while (g_variant_iter_next(actions, "&s", &word)) call.actions.emplace_back(word);
      g_variant_iter_free(actions);
      if (!self->silent_) call.id = call.replaces != 0 ? call.replaces : self->next_++;
      if (self->closeBeforeReplace_ && call.replaces != 0) {
        self->closeBeforeReplace_ = false;
        g_dbus_connection_emit_signal(self->connection_, nullptr, kPath, kName, "NotificationClosed",
                                      g_variant_new("(uu)", call.replaces, 2U), nullptr);
      }
      self->notices_.push_back(call);
      answer = g_variant_new("(u)", call.id);
    } else if (std::string(method) == "GetCapabilities") {
      ++self->capabilityCalls_;
      const gchar* plain[] = {"body", nullptr};
      const gchar* withActions[] = {"actions", "body", nullptr};
      answer = g_variant_new("(^as)", self->actions_ ? withActions : plain);
    }
    if (self->silent_) {
      if (answer != nullptr) g_variant_unref(g_variant_ref_sink(answer));
      self->unanswered_.push_back(invocation);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, answer);
  }

  static void OnName(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->owned_ = true;
    self->ready_.notify_all();
  }

  void Serve() {
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection != nullptr) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        connection_ = connection;
      }
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      const GDBusInterfaceVTable table = {OnCall, nullptr, nullptr, {nullptr}};
      const guint object =
          g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &table, this, nullptr, nullptr);
      const guint name =
          g_bus_own_name_on_connection(connection, kName, G_BUS_NAME_OWNER_FLAGS_NONE, OnName, nullptr, this, nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(name);
      g_dbus_connection_unregister_object(connection, object);
      g_dbus_node_info_unref(node);
      {
        std::lock_guard<std::mutex> hold(lock_);
        connection_ = nullptr;
      }
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    } else {
      std::lock_guard<std::mutex> hold(lock_);
      gone_ = true;
      ready_.notify_all();
    }
    g_main_context_pop_thread_default(context_);
  }

  const bool actions_;
  GSubprocess* bus_ = nullptr;
  std::string folder_;
  std::string address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex lock_;
  std::condition_variable ready_;
  bool owned_ = false;
  bool gone_ = false;  // no connection to the bus: the service never came up
  bool silent_ = false;
  bool closeBeforeReplace_ = false;
  GDBusConnection* connection_ = nullptr;
  guint32 next_ = 41;
  int capabilityCalls_ = 0;
  std::vector<NoticeCall> notices_;
  std::vector<GDBusMethodInvocation*> unanswered_;
};
