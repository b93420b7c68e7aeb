// The keep-awake guard against a stand-in for logind: a private D-Bus
// server that answers the bus's Hello and logind's Inhibit, handing out one
// end of a pipe as the inhibitor.  The other end tells when every copy of
// the descriptor is closed, which is when logind would lift the inhibitor.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include "util/diag.hpp"
#include "util/os_desktop.hpp"

namespace util::os {
namespace {

namespace fs = std::filesystem;

// GDBus uses these signatures to check and route the calls. The "h" that Inhibit returns is an
// index into the descriptors sent with the reply. The order of the interfaces matters:
// on_connection picks them as interfaces[0] and interfaces[1].
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.DBus">
    <method name="Hello"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
</node>)";

// The server and its GLib main loop run on thread_, while the test thread calls the public
// methods. mu_ guards started_, request_ and read_end_, and cv_ announces their changes; held_ and
// connections_ are touched only on the server thread, so grant_held() queues its work on ctx_
// instead of taking the lock.
class FakeLogind {
 public:
  // Hold leaves the call unanswered until grant_held(), so a test can drop its guard in between.
  enum class Answer { Grant, Refuse, Hold };

  // Returns once the server is listening, so a client may connect to address() straight away. The
  // socket lives in a fresh mkdtemp folder, which keeps simultaneous runs apart.
  explicit FakeLogind(Answer answer) : answer_(answer) {
    std::string tmpl = (fs::temp_directory_path() / "pontivax-bus-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    address_ = "unix:path=" + (dir_ / "bus").string();
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }

  ~FakeLogind() {
    // That thread owns ctx_ since the push in run(), so the callback is queued there. A quit
    // requested before g_main_loop_run begins therefore still takes effect once the loop turns.
    g_main_context_invoke(ctx_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    if (read_end_ >= 0) ::close(read_end_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const std::string& address() const { return address_; }

  struct Request {
    std::string what, who, why, mode;
  };
  // Waits for the Inhibit call.
  Request request() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return request_.has_value(); });
    return *request_;
  }

  // A held call is answered now with a descriptor.
  void grant_held() {
    // on_call publishes request_ before it stores held_, so request() may return first. This
    // callback runs on the same thread as on_call and so after it, when held_ is set.
    g_main_context_invoke(ctx_, [](gpointer self) -> gboolean {
      auto* f = static_cast<FakeLogind*>(self);
      f->grant(f->held_);
      f->held_ = nullptr;
      return G_SOURCE_REMOVE;
    }, this);
  }

  // Whether every copy of the handed-out descriptor is closed within
  // `timeout_ms`.
  bool released_within(int timeout_ms) {
    int fd;
    {
      std::unique_lock lock(mu_);
      // After grant_held() the grant may still be queued, so the descriptor gets up to ten seconds
      // to appear; timeout_ms counts only from then.
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return read_end_ >= 0; })) return false;
      fd = read_end_;
    }
    pollfd p{fd, POLLIN, 0};
    // This class writes nothing to the pipe, so the poll ends early when the last write end
    // closes. That is reported as POLLHUP even though only POLLIN was asked for. A timeout gives n
    // == 0 and so false.
    int n = ::poll(&p, 1, timeout_ms);
    return n == 1 && (p.revents & POLLHUP);
  }

 private:
  void run() {
    ctx_ = g_main_context_new();
    // Must come before the server is created: GDBus delivers the signal and the method calls to
    // the context that was the thread default at creation or registration. The push also makes
    // this thread the owner of ctx_.
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    gchar* guid = g_dbus_generate_guid();
    server_ = g_dbus_server_new_sync(address_.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr, nullptr);
    g_free(guid);
    if (!server_) std::abort();
    g_signal_connect(server_, "new-connection", G_CALLBACK(&FakeLogind::on_connection), this);
    g_dbus_server_start(server_);
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (held_) g_object_unref(held_);
    g_dbus_server_stop(server_);
    for (auto* c : connections_) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_object_unref(server_);
    g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  static gboolean on_connection(GDBusServer*, GDBusConnection* conn, gpointer self) {
    auto* f = static_cast<FakeLogind*>(self);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/DBus", f->info_->interfaces[0], &vtable, f,
                                      nullptr, nullptr);
    g_dbus_connection_register_object(conn, "/org/freedesktop/login1", f->info_->interfaces[1], &vtable, f,
                                      nullptr, nullptr);
    // The reference keeps the connection alive until run() closes and releases it. GDBus holds
    // back incoming messages until this handler returns, so both objects are registered before
    // Hello is handled.
    f->connections_.push_back(G_DBUS_CONNECTION(g_object_ref(conn)));
    return TRUE;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* f = static_cast<FakeLogind*>(self);
    if (g_strcmp0(method, "Hello") == 0) {
      // A message-bus client starts with Hello and needs a unique name back before it makes other
      // calls.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", ":1.7"));
      return;
    }
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    {
      std::lock_guard lock(f->mu_);
      f->request_ = Request{what, who, why, mode};
    }
    f->cv_.notify_all();
    switch (f->answer_) {
      case Answer::Grant:
        f->grant(inv);
        break;
      case Answer::Refuse:
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "inhibiting refused");
        break;
      case Answer::Hold:
        f->held_ = G_DBUS_METHOD_INVOCATION(g_object_ref(inv));
        break;
    }
  }

  // Answers with the write end of a new pipe and keeps the read end.
  void grant(GDBusMethodInvocation* inv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    GUnixFDList* list = g_unix_fd_list_new();
    g_unix_fd_list_append(list, fds[1], nullptr);  // a copy
    ::close(fds[1]);
    {
      std::lock_guard lock(mu_);
      read_end_ = fds[0];
    }
    cv_.notify_all();
    // The 0 is the index of the descriptor in list. Releasing list afterwards lets this side's
    // copy go once the message is sent; a copy kept here would hold the pipe open and hide the
    // client's release.
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  Answer answer_;
  fs::path dir_;
  std::string address_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GDBusServer* server_ = nullptr;
  std::vector<GDBusConnection*> connections_;
  GDBusMethodInvocation* held_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::optional<Request> request_;
  int read_end_ = -1;
};

TEST(KeepAwakeGuard, HoldsTheInhibitorUntilTheLastCopyGoes) {
  FakeLogind logind(FakeLogind::Answer::Grant);
  std::optional<KeepAwake> guard = KeepAwake::start({.why = "réception", .bus_address = logind.address()});
  EXPECT_TRUE(guard->wait_settled());
  auto req = logind.request();
  EXPECT_EQ(req.what, "idle");
  EXPECT_EQ(req.who, "PONTIVAX");
  EXPECT_EQ(req.why, "réception");
  EXPECT_EQ(req.mode, "block");

  std::optional<KeepAwake> copy = *guard;
  guard.reset();
  EXPECT_FALSE(logind.released_within(300)) << "a copy still holds the guard";
  copy.reset();
  EXPECT_TRUE(logind.released_within(10000));
}

TEST(KeepAwakeGuard, ReleasedBeforeLogindAnswersDropsTheLateInhibitor) {
  FakeLogind logind(FakeLogind::Answer::Hold);
  {
    KeepAwake guard = KeepAwake::start({.bus_address = logind.address()});
    logind.request();  // the call is waiting for its answer
  }
  // The guard is already gone, so the hang-up awaited below can come only if the code behind it
  // closes a descriptor that arrives this late.
  logind.grant_held();
  EXPECT_TRUE(logind.released_within(10000));
}

TEST(KeepAwakeGuard, RefusedIsANoOpWithADebugEvent) {
  diag::ScopedCapture cap;
  FakeLogind logind(FakeLogind::Answer::Refuse);
  KeepAwake guard = KeepAwake::start({.bus_address = logind.address()});
  EXPECT_FALSE(guard.wait_settled());
  auto ev = cap->find("keep-awake unavailable: logind refused");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->level, diag::Level::Debug);
  ASSERT_NE(ev->field("error"), nullptr);
  EXPECT_NE(ev->field("error")->find("inhibiting refused"), std::string::npos);
}

}  // namespace
}  // namespace util::os
