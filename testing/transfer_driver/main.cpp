// A headless driver of the transfer engine, for tests and benchmarks:
//   transfer_driver send <path>...        prints the ticket, serves until SIGTERM or SIGINT
//   transfer_driver receive <ticket> <folder> [--max-attempts N]
// Each event is one line on stdout; errors go to stderr with exit code 1.
// The configuration folder is PONTIVAX_CONFIG_DIR's.  Relays are off: the
// ticket holds the endpoint's direct addresses.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pontivax-core/transfer.hpp"

namespace {

namespace rt = util::rt;
namespace core = pontivax_core;

std::mutex out_mu;
void line(const std::string& s) {
  std::lock_guard lock(out_mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "error %s\n", why.c_str());
  return 1;
}

long long millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string send_line(const core::SendEvent& ev) {
  struct Text {
    std::string operator()(const core::SendImportProgress& p) const { return fmt::format("import {} {}", p.done, p.total); }
    std::string operator()(const core::SendReceiverConnected& c) const { return "connected " + c.peer; }
    std::string operator()(const core::SendReceiverDisconnected& c) const { return "disconnected " + c.peer; }
  };
  return std::visit(Text{}, ev);
}

std::string kind_text(core::ConnKind k) {
  switch (k) {
    case core::ConnKind::Direct: return "direct";
    case core::ConnKind::Relay: return "relay";
    default: return "none";
  }
}

std::string receive_line(const core::ReceiveEvent& ev) {
  struct Text {
    std::string operator()(const core::ReceiveConnecting& c) const { return fmt::format("connecting {}", c.attempt); }
    std::string operator()(const core::ReceivePathChanged& p) const {
      return fmt::format("path {} {}", kind_text(p.conn.kind), p.conn.rtt ? millis(*p.conn.rtt) : -1);
    }
    std::string operator()(const core::ReceiveStarted& s) const {
      return fmt::format("started {} {} {} {}", s.count, s.total, s.done, s.available);
    }
    std::string operator()(const core::ReceiveProgress& p) const {
      return fmt::format("progress {} {}", p.record.done, p.record.total);
    }
    std::string operator()(const core::ReceiveRetrying& r) const {
      return fmt::format("retrying {} {} {}", millis(r.delay), r.attempt, r.message);
    }
    std::string operator()(const core::ReceiveExporting& e) const {
      return fmt::format("exporting {} {}", e.index, e.count);
    }
  };
  return std::visit(Text{}, ev);
}

// Fires `token` on SIGTERM or SIGINT; the signals are blocked in every
// thread started after this, so only the watcher takes them.
void watch_signals(const rt::CancellationToken& token) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, token] {
    int sig = 0;
    sigwait(&set, &sig);
    token.cancel();
  }).detach();
}

int send(std::vector<core::Path> paths) {
  rt::CancellationToken stop;
  watch_signals(stop);
  rt::Runtime runtime;
  return runtime.block_on([&]() -> rt::awaitable<int> {
    core::SendOptions opts;
    opts.relay = core::RelayDisabled{};
    auto sharing = core::share_files(std::move(paths), std::move(opts), [](core::SendEvent ev) { line(send_line(ev)); });
    auto shared = co_await std::move(sharing);
    if (!shared) co_return fail(shared.error().display());
    line("ticket " + ruvo_tickets::share_ticket_to_text(shared->ticket));
    auto waiting = stop.cancelled();
    co_await std::move(waiting);
    auto ending = core::shutdown_share(std::move(*shared));
    co_await std::move(ending);
    line("stopped");
    co_return 0;
  }());
}

int receive(const std::string& ticket_text, core::Path dest, std::optional<std::uint32_t> max_attempts) {
  auto ticket = ruvo_tickets::share_ticket_from_text(ticket_text);
  if (!ticket) return fail(core::CoreError::invalid_ticket(ticket.error()).display());
  rt::CancellationToken cancel;
  watch_signals(cancel);
  rt::Runtime runtime;
  return runtime.block_on([&]() -> rt::awaitable<int> {
    core::ReceiveOptions opts;
    opts.relay = core::RelayDisabled{};
    opts.dest = std::move(dest);
    opts.max_attempts = max_attempts;
    auto receiving = core::receive_ticket(std::move(*ticket), std::move(opts), cancel,
                                          [](core::ReceiveEvent ev) { line(receive_line(ev)); });
    auto got = co_await std::move(receiving);
    if (!got) co_return fail(got.error().display());
    line(fmt::format("done {} {}", got->count, got->total));
    co_return 0;
  }());
}

int usage() {
  std::fprintf(stderr, "usage: transfer_driver send <path>... | receive <ticket> <folder> [--max-attempts N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "send") return send(std::vector<core::Path>(args.begin() + 1, args.end()));
  if ((args.size() == 3 || args.size() == 5) && args[0] == "receive") {
    std::optional<std::uint32_t> max;
    if (args.size() == 5) {
      if (args[3] != "--max-attempts") return usage();
      max = static_cast<std::uint32_t>(std::strtoul(args[4].c_str(), nullptr, 10));
    }
    return receive(args[1], args[2], max);
  }
  return usage();
}
