/*
 * Builds the Context that commands and transfer tasks share, and later takes it down. The
 * constructor starts the runtime first, because the context carries its executor, then clears the
 * send stores left in the configuration folder. Commands get the context through a weak pointer,
 * so a registry that outlives the core does not keep it alive. Shutdown marks the context closed,
 * cancels or stops what the registry holds, waits for the tracked tasks, and only then stops the
 * runtime.
 */
#include "app/core/app.hpp"

#include <mutex>

#include "app/core/commands.hpp"
#include "app/core/context.hpp"
#include "util/diag.hpp"
#include "util/rt.hpp"

namespace app_core {

namespace core = pontivax_core;
namespace rt = util::rt;

struct AppCore::Impl {
  explicit Impl(rt::RuntimeOptions opts) : runtime(std::move(opts)) {}

  rt::Runtime runtime;
  std::shared_ptr<Context> ctx;
  std::mutex shutdown_mu;
  bool shut = false;
};

namespace {

constexpr std::size_t kDefaultThreads = 4;

// With a folder given, the returned lookup answers PONTIVAX_CONFIG_DIR with it and passes other
// names on to env, so the engine's own rule finds the chosen folder.
util::os::Getenv pinned_env(util::os::Getenv env, std::optional<Path> config) {
  if (!config) return env;
  return [env = std::move(env), dir = config->string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "PONTIVAX_CONFIG_DIR") return dir;
    return env(name);
  };
}

}  // namespace

AppCore::AppCore(AppOptions options, std::shared_ptr<Emitter> emitter) {
  rt::RuntimeOptions ro;
  ro.threads = options.threads ? options.threads : kDefaultThreads;
  ro.name = rt::numbered_names("app-worker");
  impl_ = std::make_shared<Impl>(std::move(ro));

  auto ctx = std::make_shared<Context>();
  ctx->transfers = Transfers::create(std::move(emitter), options.clock);
  ctx->desktop = options.desktop ? std::move(options.desktop) : system_desktop();
  // Copied, because the next line moves it away. The host name is read from this plain
  // environment, the engine's folder from the pinned one.
  ctx->env = options.env;
  ctx->engine_env = pinned_env(std::move(options.env), std::move(options.config_dir));
  ctx->relay = std::move(options.relay);
  ctx->bind_addr = options.bind_addr;
  ctx->executor = impl_->runtime.executor();
  impl_->ctx = ctx;

  // No share outlives the program that served it.
  if (auto config = core::config_dir(ctx->engine_env)) {
    auto removed = core::remove_leftover_send_stores(*config);
    if (!removed) {
      util::diag::warn("app_core", "left-over share stores not removed: " + removed.error().display());
    }
  }
}

AppCore::~AppCore() { shutdown(); }

void AppCore::register_commands(app_shell::CommandRegistry& registry) { register_core_commands(registry, impl_->ctx); }

std::shared_ptr<Transfers> AppCore::transfers() const { return impl_->ctx->transfers; }

std::optional<Path> AppCore::config_dir() const {
  auto dir = core::config_dir(impl_->ctx->engine_env);
  if (!dir) return std::nullopt;
  return *dir;
}

core::CoreResult<ruvo_base::PublicKey> AppCore::load_identity() const {
  auto key = core::load_or_create_secret_key(impl_->ctx->engine_env);
  if (!key) return util::unexpected(key.error());
  return key->public_key();
}

void AppCore::shutdown(std::chrono::milliseconds limit) {
  std::lock_guard lock(impl_->shutdown_mu);
  if (impl_->shut) return;
  impl_->shut = true;
  auto& ctx = *impl_->ctx;
  // Set before the registry is emptied, so a start command that checks it from here on answers an
  // error instead of adding a transfer.
  ctx.closed.store(true);
  for (auto& t : ctx.transfers->take_all()) {
    if (t.cancel_token) t.cancel_token->cancel();
    if (t.share) {
      auto session = std::move(*t.share);
      t.share.reset();
      ctx.spawn_shutdown_share(std::move(session));
    }
  }
  ctx.tracker.close();
  auto tracker = ctx.tracker;
  // Captures nothing: the tracker and the limit are parameters, so they live in the coroutine's
  // frame while it is suspended.
  auto waiting = [](rt::TaskTracker tracker, rt::Duration limit) -> rt::awaitable<void> {
    auto wait = tracker.wait();
    auto ended = co_await rt::Clock{}.timeout(limit, std::move(wait));
    if (!ended) util::diag::warn("app_core", "transfers still running at the end", {{"count", tracker.len()}});
  };
  impl_->runtime.block_on(waiting(tracker, limit));
  impl_->runtime.shutdown();
}

}  // namespace app_core
