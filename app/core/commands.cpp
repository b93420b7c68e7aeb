/*
 * Turns the page's JSON commands into work on the transfer registry, the desktop layer and spawned
 * tasks. A handler checks the arguments it takes, locks the weak context, and answers with JSON or
 * an error text. Commands that start work also refuse a closed context, while listing, pausing and
 * removing go on as long as the context exists. Records and live receives are kept apart: removing
 * a record leaves its live entry in place until the run ends, and the duplicate checks rely on
 * that.
 */
#include "app/core/commands.hpp"

#include <system_error>

#include "app/core/app.hpp"
#include "app/core/handlers.hpp"
#include "app/shell/commands.hpp"
#include "pontivax-core/text.hpp"
#include "util/utf8.hpp"

namespace app_core {

namespace core = pontivax_core;
namespace fs = std::filesystem;
using app_shell::Reply;

namespace {

using Unexpected = std::unexpected<std::string>;

// Sets len to the bytes of the character at i even when the answer is false, so a caller can step
// by it either way. Bytes that do not decode count as a one-byte non-space, which keeps a scan
// moving over malformed text.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto cp = util::utf8_decode_front(s.substr(i));
  len = cp ? cp->len : 1;
  return cp && core::text::is_white_space(cp->cp);
}

// A path the system can take: a NUL would cut it short.
std::expected<Path, std::string> arg_path_text(std::string text, std::string_view name, std::string_view cmd) {
  if (text.find('\0') != std::string::npos) {
    return Unexpected("commande " + std::string(cmd) + " : argument « " + std::string(name) +
                      " » invalide (chemin attendu)");
  }
  return Path(std::move(text));
}

// The folder as two receives are compared: absolute, with links resolved
// as far as the folder exists.
Path dest_key_of(const Path& dest) {
  std::error_code ec;
  Path abs = fs::absolute(dest, ec);
  if (ec) abs = dest;
  Path canon = fs::weakly_canonical(abs, ec);
  // Normalising removes "." and "..", so a missing "/x/in/." becomes "/x/in/", and the step below
  // strips the trailing separator to give "/x/in". A bare root has no relative part and stays as
  // it is. If links cannot be resolved, the absolute form serves as the key.
  Path key = (ec ? abs : canon).lexically_normal();
  // "a/b/" and "a/b" are one folder.
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key;
}

// Another run on the same partial store: the same content into the same
// folder, whether its record is still listed or was removed meanwhile.
bool clashes(const Transfers::LiveReceives& live, std::uint64_t id, const LiveReceive& want) {
  // An entry under id itself does not count, so a caller can ask about its own transfer.
  // receive_start passes 0, as it has no id yet.
  for (const auto& [other, r] : live) {
    if (other != id && r == want) return true;
  }
  return false;
}

// Null both when the core is gone and when it is closing. The returned pointer keeps the context
// alive for as long as the handler holds it.
std::shared_ptr<Context> live(const std::weak_ptr<Context>& weak) {
  auto ctx = weak.lock();
  return ctx && !ctx->closed.load() ? ctx : nullptr;
}

// Reveals `item`, else opens `folder`, on the blocking pool; answers with
// the outcome.
util::rt::awaitable<void> open_in_file_manager(std::shared_ptr<Desktop> desktop, std::optional<Path> item,
                                               std::optional<Path> folder, app_shell::Responder respond) {
  // At least one of the two paths must be set, since folder is dereferenced when item is empty;
  // transfer_open answers null beforehand when it has neither. The job holds its own copies
  // because it runs on another thread.
  auto job = [desktop, item, folder]() -> util::IoResult<void> {
    return item ? desktop->reveal_item(*item) : desktop->open_path(*folder);
  };
  auto asking = util::rt::spawn_blocking(std::move(job));
  auto result = co_await std::move(asking);
  if (result) {
    respond(Json(nullptr));
  } else {
    respond(Unexpected(result.error().display()));
  }
}

}  // namespace

std::string ticket_candidate(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    while (i < text.size() && is_space_at(text, i, len)) i += len;
    std::size_t start = i;
    while (i < text.size() && !is_space_at(text, i, len)) i += len;
    // Trailing white space yields an empty last word, which fails the test below, so a text
    // without a match reaches the trimmed fallback.
    std::string_view word = text.substr(start, i - start);
    // The comparison is case-sensitive: in "Blobxyz puis blobq" the first word is passed over and
    // "blobq" is returned.
    if (word.size() >= 4 && word.starts_with("blob")) return std::string(word);
  }
  return std::string(core::text::trim_white_space(text));
}

std::optional<std::uint64_t> free_space_of(Desktop& desktop, const Path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  Path p = path;
  // Climbs one parent at a time: for "/d/there/not/yet" with only "/d/there" present, the third
  // look succeeds. A status error counts as not existing. A relative path runs out to an empty one
  // and ends the loop; a root is its own parent, which the break catches.
  while (!p.empty()) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (!ec && fs::exists(st)) {
      auto space = desktop.disk_space(p);
      if (!space) return std::nullopt;
      return space->available;
    }
    Path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  return std::nullopt;
}

Path default_dest(Desktop& desktop) {
  if (auto d = desktop.downloads_dir()) return *d / "PONTIVAX";
  if (auto h = desktop.home_dir()) return *h / "PONTIVAX";
  return Path(".") / "PONTIVAX";
}

void register_core_commands(app_shell::CommandRegistry& registry, std::weak_ptr<Context> weak) {
  registry.add("app_info", [weak](const Json&) -> Reply {
    auto ctx = live(weak);
    if (!ctx) return Unexpected(kClosing);
    // Creates the identity when none exists yet, so this query may write to the configuration
    // folder. A key that cannot be loaded is answered as an error.
    auto key = core::load_or_create_secret_key(ctx->engine_env);
    if (!key) return Unexpected(key.error().display());
    AppInfo info;
    info.nodeId = key->public_key().to_hex();
    info.host = util::os::host_name(ctx->env);
    info.version = kVersion;
    info.defaultDest = path_text(default_dest(*ctx->desktop));
    auto config = core::config_dir(ctx->engine_env);
    info.configDir = config ? path_text(*config) : std::string();
    return to_json(info);
  });

  registry.add("list_transfers", [weak](const Json&) -> Reply {
    // The closed flag is not checked: the list stays readable while the program ends, and is empty
    // once the context is gone.
    auto ctx = weak.lock();
    if (!ctx) return Json::array();
    return to_json(ctx->transfers->snapshot());
  });

  registry.add("free_space", [weak](const Json& args) -> Reply {
    auto path = app_shell::arg_string(args, "path", "free_space");
    if (!path) return Unexpected(path.error());
    auto ctx = weak.lock();
    if (!ctx) return Json(nullptr);
    auto space = free_space_of(*ctx->desktop, Path(*path));
    return space ? Json(*space) : Json(nullptr);
  });

  registry.add("send_start", [weak](const Json& args) -> Reply {
    auto texts = app_shell::arg_strings(args, "paths", "send_start");
    if (!texts) return Unexpected(texts.error());
    std::vector<Path> paths;
    for (auto& t : *texts) {
      auto p = arg_path_text(std::move(t), "paths", "send_start");
      if (!p) return Unexpected(p.error());
      paths.push_back(std::move(*p));
    }
    if (paths.empty()) return Unexpected(kNoFileChosen);
    auto ctx = live(weak);
    if (!ctx) return Unexpected(kClosing);
    auto& reg = *ctx->transfers;
    // One path gives its file name, several give a count: three paths are listed as "3 éléments".
    std::string name = paths.size() == 1 ? file_name_text(paths.front()) : items_text(paths.size());
    std::uint64_t id = reg.next_id();
    Transfer t = new_transfer(id, "out", std::move(name), state::kPreparing, reg.clock().system_now());
    t.view.peer = kWaitingForReceiver;
    // Inserted and announced before the task is spawned, so the task can find its record by id and
    // the first list sent shows it preparing.
    reg.insert(std::move(t));
    reg.emit_transfers(Emit::Forced);
    ctx->spawn(run_send(ctx, id, std::move(paths)));
    return Json(id);
  });

  registry.add("receive_start", [weak](const Json& args) -> Reply {
    auto text = app_shell::arg_string(args, "ticket", "receive_start");
    if (!text) return Unexpected(text.error());
    auto dest_text = app_shell::arg_string(args, "dest", "receive_start");
    if (!dest_text) return Unexpected(dest_text.error());
    auto dest = arg_path_text(*dest_text, "dest", "receive_start");
    if (!dest) return Unexpected(dest.error());
    auto ticket = ruvo_tickets::share_ticket_from_text(ticket_candidate(*text));
    if (!ticket) return Unexpected(kBadTicket);
    auto ctx = live(weak);
    if (!ctx) return Unexpected(kClosing);
    auto& reg = *ctx->transfers;

    std::string hash = ticket->hash.to_hex();
    Path key = dest_key_of(*dest);
    // The id is drawn only once the receive is accepted.
    std::uint64_t id = 0;
    Transfer t = new_transfer(id, "in", "Réception " + hash.substr(0, 8), state::kWaiting, reg.clock().system_now());
    t.view.hash = hash;
    t.view.dest = *dest_text;
    t.view.peer = "Connexion…";
    t.dest_path = std::move(*dest);
    t.dest_key = key;
    t.share_ticket = std::move(*ticket);
    // Holds its own copies of the hash and the folder key, since t is moved into the records
    // before this is stored.
    LiveReceive want{hash, key};
    bool refused = false;
    // The check and both insertions share one locked section, so two requests for the same content
    // and folder cannot both pass. A refused request leaves the records and the live receives as
    // they were.
    reg.locked([&](Transfers::Records& records, Transfers::LiveReceives& live) {
      refused = clashes(live, 0, want);
      if (refused) return;
      id = reg.next_id();
      t.view.id = id;
      records.emplace(id, std::move(t));
      live.emplace(id, want);
    });
    if (refused) return Unexpected(kAlreadyReceiving);
    reg.emit_transfers(Emit::Forced);
    // If the task is not accepted, no run will ever give up the live entry, so it is released
    // here; otherwise the folder would stay refused.
    if (!ctx->spawn(run_receive(ctx, id))) reg.end_receive(id);
    return Json(id);
  });

  registry.add("transfer_pause", [weak](const Json& args) -> Reply {
    auto id = app_shell::arg_u64(args, "id", "transfer_pause");
    if (!id) return Unexpected(id.error());
    auto ctx = weak.lock();
    if (!ctx) return Json(nullptr);
    std::optional<util::rt::CancellationToken> token;
    // The token is copied out and cancelled after the callback, not inside it. A missing record,
    // or one without a token, leads only to the emission.
    ctx->transfers->with(*id, [&](Transfer& t) { token = t.cancel_token; });
    if (token) token->cancel();
    ctx->transfers->emit_transfers(Emit::Forced);
    return Json(nullptr);
  });

  registry.add("transfer_resume", [weak](const Json& args) -> Reply {
    auto id = app_shell::arg_u64(args, "id", "transfer_resume");
    if (!id) return Unexpected(id.error());
    auto ctx = live(weak);
    if (!ctx) return Json(nullptr);
    bool start = false;
    ctx->transfers->locked([&](Transfers::Records& records, Transfers::LiveReceives& live) {
      auto it = records.find(*id);
      if (it == records.end()) return;
      Transfer& t = it->second;
      // Only a receive that stopped in error or on pause can run again; a send, or a receive that
      // is waiting or done, is left alone without an error.
      if (t.view.dir != "in" || (t.view.state != state::kError && t.view.state != state::kPaused)) return;
      // Not while a run of this receive, or of the same ticket into the
      // same folder, is still going: both would work on one partial store.
      if (live.contains(*id)) return;
      LiveReceive want{t.view.hash.value_or(""), t.dest_key.value_or(Path())};
      if (clashes(live, *id, want)) return;
      // Claimed in the same locked section as the checks, so two quick resumes start one run: the
      // second finds the id already live.
      live.emplace(*id, std::move(want));
      start = true;
    });
    if (start && !ctx->spawn(run_receive(ctx, *id))) ctx->transfers->end_receive(*id);
    return Json(nullptr);
  });

  registry.add("transfer_remove", [weak](const Json& args) -> Reply {
    auto id = app_shell::arg_u64(args, "id", "transfer_remove");
    if (!id) return Unexpected(id.error());
    auto ctx = weak.lock();
    if (!ctx) return Json(nullptr);
    // Taking the record out first means the next list no longer shows it. Its live entry is not
    // touched, as the run may still be using the folder.
    auto taken = ctx->transfers->take(*id);
    if (taken) {
      if (taken->cancel_token) taken->cancel_token->cancel();
      if (taken->share) {
        auto session = std::move(*taken->share);
        taken->share.reset();
        ctx->spawn_shutdown_share(std::move(session));
      }
      taken.reset();  // a keep-awake guard ends here
    }
    ctx->transfers->emit_transfers(Emit::Forced);
    return Json(nullptr);
  });

  // The file manager may take a while to answer: asked off the caller's
  // thread, answered when it has.
  registry.add_async("transfer_open", [weak](const Json& args, app_shell::Responder respond) {
    auto id = app_shell::arg_u64(args, "id", "transfer_open");
    if (!id) return respond(Unexpected(id.error()));
    auto ctx = live(weak);
    if (!ctx) return respond(Unexpected(kClosing));
    bool found = false;
    std::optional<Path> open_path;
    std::optional<Path> dest;
    // The paths are copied out because the record may be removed while the file manager is being
    // asked.
    ctx->transfers->with(*id, [&](Transfer& t) {
      found = true;
      if (t.view.openPath) open_path = Path(*t.view.openPath);
      if (t.dest_path) {
        dest = t.dest_path;
      } else if (t.view.dest) {
        dest = Path(*t.view.dest);
      }
    });
    if (!found) return respond(Unexpected(kTransferNotFound));
    // A send being shared can have neither path; that is a null answer, not an error.
    if (!open_path && !dest) return respond(Json(nullptr));
    auto desktop = ctx->desktop;
    auto task = open_in_file_manager(std::move(desktop), std::move(open_path), std::move(dest), respond);
    // A task that was not accepted will never answer, so the handler does; each way through this
    // command responds once.
    if (!ctx->spawn(std::move(task))) respond(Unexpected(kClosing));
  });
}

}  // namespace app_core
