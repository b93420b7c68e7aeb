/*
 * Keeps the computer from going idle through a logind inhibitor, and opens or reveals files
 * through the desktop. The inhibitor lasts as long as its descriptor is open: a detached thread
 * obtains it, a token closes it, and both meet in a mutex-guarded state so that either may finish
 * first. Revealing asks the file manager over D-Bus and falls back to opening the containing
 * folder. The bus calls block, for keep-awake on the worker thread and for revealing on the
 * caller's.
 */
#include "util/os_desktop.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "util/diag.hpp"
#include "util/os_file.hpp"

namespace util::os {

namespace {
constexpr std::string_view kTarget = "util::os";

// GLib expects the error pointer to be null when a call starts, so a holder may serve several
// calls only while none has failed.
struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

template <class T>
struct GObjectHolder {
  // Owns one reference. For the shared bus connection, dropping it leaves other users' references
  // intact.
  T* p = nullptr;
  ~GObjectHolder() {
    if (p) g_object_unref(p);
  }
};

// A private connection to `address`, or the shared one of `type`.
GDBusConnection* connect_bus(const std::optional<std::string>& address, GBusType type,
                             GErrorHolder& err) {
  if (address) {
    // A message bus needs both: authentication as a client, then the greeting that registers the
    // connection and gives it a name.
    auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    return g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr,
                                                  &err.e);
  }
  return g_bus_get_sync(type, nullptr, &err.e);
}
}  // namespace

// ---- keep-awake ----

struct KeepAwake::State {
  // Guards the three fields below, which the worker and the token's destructor both touch.
  std::mutex mu;
  std::condition_variable cv;
  // Set once the request has ended, whether or not it brought a descriptor.
  bool settled = false;
  // Tells a worker that is still waiting for logind that nobody will close its descriptor later.
  bool released = false;
  int fd = -1;
};

// Runs its release when the last shared owner goes. If the worker has not stored a descriptor yet,
// only the flag is left for it to find.
struct KeepAwake::Token {
  std::shared_ptr<State> state;
  ~Token() {
    std::lock_guard lock(state->mu);
    state->released = true;
    if (state->fd >= 0) {
      ::close(state->fd);
      state->fd = -1;
      diag::debug(kTarget, "keep-awake released");
    }
  }
};

namespace {
// Asks logind for an inhibitor; its descriptor, or -1 after a debug event.
int take_inhibitor(const KeepAwake::Options& o) {
  const KeepAwake::InhibitRequest req = KeepAwake::inhibit_request(o);
  GErrorHolder err;
  GObjectHolder<GDBusConnection> conn{connect_bus(o.bus_address, G_BUS_TYPE_SYSTEM, err)};
  if (!conn.p) {
    diag::debug(kTarget, "keep-awake unavailable: no system bus", {{"error", err.text()}});
    return -1;
  }
  // Holds the list's own copy of the descriptor. Unless it is released on return, that copy would
  // keep the inhibitor active after the token closed ours.
  GObjectHolder<GUnixFDList> fds;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      conn.p, "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", req.what.c_str(), req.who.c_str(), req.why.c_str(), req.mode.c_str()),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, o.timeout_ms, nullptr, &fds.p, nullptr,
      &err.e);
  if (!reply) {
    diag::debug(kTarget, "keep-awake unavailable: logind refused", {{"error", err.text()}});
    return -1;
  }
  // The reply carries a position in the descriptor list, not a usable descriptor number.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // g_unix_fd_list_get duplicates the descriptor, so the result outlives the list and the caller
  // has to close it.
  int fd = fds.p ? g_unix_fd_list_get(fds.p, index, &err.e) : -1;
  if (fd < 0) {
    diag::debug(kTarget, "keep-awake unavailable: no inhibitor descriptor",
                {{"error", err.text()}});
    return -1;
  }
  diag::debug(kTarget, "keep-awake inhibitor taken");
  return fd;
}
}  // namespace

KeepAwake::InhibitRequest KeepAwake::inhibit_request(const Options& options) {
  // Covers idleness only; a suspend the user asks for is not held back.
  return {"idle", "PONTIVAX", options.why, "block"};
}

KeepAwake KeepAwake::start(Options options) {
  auto state = std::make_shared<State>();
  try {
    // The thread captures the state by shared pointer, so it stays valid even if the KeepAwake
    // object is gone before logind answers. Detaching lets start() return without waiting for the
    // bus.
    std::thread([state, options = std::move(options)] {
      int fd = take_inhibitor(options);
      std::lock_guard lock(state->mu);
      // The token has already run its destructor, so the descriptor must be closed here or it
      // would stay open until the process ends.
      if (state->released) {
        if (fd >= 0) ::close(fd);
      } else {
        state->fd = fd;
      }
      // Set on failure too, otherwise wait_settled() would block for good.
      state->settled = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    util::panic("failed to spawn thread");
  }
  return KeepAwake(std::shared_ptr<Token>(new Token{state}));
}

bool KeepAwake::wait_settled() const {
  if (!token_) return false;
  auto& s = *token_->state;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.settled; });
  // Tells whether an inhibitor is held, not merely that the request has ended.
  return s.fd >= 0;
}

// ---- opener ----

namespace {
IoResult<std::string> file_uri(const std::filesystem::path& p) {
  std::error_code ec;
  // g_filename_to_uri accepts absolute paths only.
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return unexpected(IoError::from_errno(ec.value()));
  auto info = symlink_info(abs);
  if (!info) return unexpected(info.error());
  // Reports an absent path as ENOENT here, before any desktop service is asked to open it.
  if (!*info) return unexpected(IoError::from_errno(ENOENT));
  GErrorHolder err;
  gchar* uri = g_filename_to_uri(abs.c_str(), nullptr, &err.e);
  if (!uri) return unexpected(IoError(IoKind::InvalidInput, err.text()));
  std::string out = uri;
  g_free(uri);
  return out;
}

IoResult<void> launch_default(const std::string& uri) {
  GErrorHolder err;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err.e)) {
    return unexpected(IoError(IoKind::Other, err.text()));
  }
  return {};
}

// Failure is a plain false with a debug event, because the caller has another way to show the
// item.
bool show_items(const std::string& uri, const OpenerOptions& o) {
  GErrorHolder err;
  GObjectHolder<GDBusConnection> conn{connect_bus(o.session_bus_address, G_BUS_TYPE_SESSION, err)};
  if (conn.p) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    // g_variant_new consumes the builder and the call consumes the resulting tuple, so neither is
    // freed here. Only the reply is ours to release.
    GVariant* reply = g_dbus_connection_call_sync(
        conn.p, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, o.timeout_ms, nullptr, &err.e);
    if (reply) {
      g_variant_unref(reply);
      return true;
    }
  }
  diag::debug(kTarget, "no file manager showed the item, opening its folder",
              {{"error", err.text()}});
  return false;
}
}  // namespace

IoResult<void> reveal_item(const std::filesystem::path& item, const OpenerOptions& options) {
  // Converting first makes a missing item an error instead of opening its folder.
  auto uri = file_uri(item);
  if (!uri) return unexpected(uri.error());
  if (show_items(*uri, options)) return {};
  std::error_code ec;
  // For /data/out/a.pdf this opens /data/out, without the item selected.
  auto folder = std::filesystem::absolute(item, ec).parent_path();
  return open_path(folder);
}

IoResult<void> open_path(const std::filesystem::path& path) {
  auto uri = file_uri(path);
  if (!uri) return unexpected(uri.error());
  return launch_default(*uri);
}

// Unlike open_path, this makes no existence check and passes the text on as given, so it also
// takes addresses that are not files.
IoResult<void> open_uri(const std::string& uri) { return launch_default(uri); }

}  // namespace util::os
