// A headless driver of the transfer engine, for tests and benchmarks:
//   transfer_driver send [--bind IP:PORT] [--names FILE] <path>...
//       prints the ticket, serves until SIGTERM or SIGINT
//   transfer_driver receive <ticket> <folder> [--max-attempts N]
// --names (tests only) shares, instead of the collection of the chosen
// files, one named by FILE: a name per line in hex, line i naming the
// blob of shared file i modulo their count (files in name order).
// Each event is one line on stdout; errors go to stderr with exit code 1.
// The configuration folder is PONTIVAX_CONFIG_DIR's.  Relays are off: the
// ticket holds the endpoint's direct addresses.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pontivax-core/transfer.hpp"
#include "ruvo-blobs/api/collection.hpp"

namespace {

namespace rt = util::rt;
namespace core = pontivax_core;

// Held for a whole line, so events reported from different threads cannot mix their text.
std::mutex out_mu;
void line(const std::string& s) {
  std::lock_guard lock(out_mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line because the reader on the other end of a pipe waits for single lines, such as
  // the ticket, while this process keeps running.
  std::fflush(stdout);
}

// Returns the exit code, so both plain functions and the coroutines below can report and leave in
// one statement.
int fail(const std::string& why) {
  std::fprintf(stderr, "error %s\n", why.c_str());
  return 1;
}

// Rounds toward zero: 1.9 ms gives 1.
long long millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The visitor needs a call operator for every alternative of the event, so a new kind of event
// without one stops the build here instead of going unprinted.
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
    // An unknown round-trip time prints as -1, which keeps the number of fields fixed: "path relay
    // -1".
    std::string operator()(const core::ReceivePathChanged& p) const {
      return fmt::format("path {} {}", kind_text(p.conn.kind), p.conn.rtt ? millis(*p.conn.rtt) : -1);
    }
    std::string operator()(const core::ReceiveStarted& s) const {
      return fmt::format("started {} {} {} {}", s.count, s.total, s.done, s.available);
    }
    std::string operator()(const core::ReceiveProgress& p) const {
      return fmt::format("progress {} {}", p.record.done, p.record.total);
    }
    // The message comes last because it may contain spaces; a reader can split off the two numbers
    // and take the rest whole.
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
  // A new thread inherits this mask, which is why callers run this before they create the Runtime.
  // A thread started earlier could still take the signal and die by its default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The token is captured by value since the detached thread may outlive the caller's frame. It
  // waits for one signal only; a later one stays pending while the mask holds, so it does not cut
  // an orderly shutdown short.
  std::thread([set, token] {
    int sig = 0;
    sigwait(&set, &sig);
    token.cancel();
  }).detach();
}

struct SendArgs {
  std::vector<core::Path> paths;
  std::optional<ruvo_base::SocketAddr> bind;
  std::optional<std::string> names_file;
};

// The names of a --names file, each line in hex.
std::optional<std::vector<std::string>> read_names(const std::string& file) {
  // Hex lets a name hold bytes that a line of text cannot, such as a newline. For example,
  // "612f62" becomes "a/b", and an empty line becomes an empty name. One bad line refuses the
  // whole file.
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    if (l.size() % 2) return std::nullopt;
    std::string name;
    for (std::size_t i = 0; i < l.size(); i += 2) {
      // Cut to two characters so that strtol cannot run on into the next pair.
      const std::string byte = l.substr(i, 2);
      char* end = nullptr;
      const long v = std::strtol(byte.c_str(), &end, 16);
      // Both characters must be used up: for "6g" strtol stops after the 6, and the file is
      // refused.
      if (end != byte.c_str() + 2) return std::nullopt;
      name.push_back(static_cast<char>(v));
    }
    out.push_back(std::move(name));
  }
  return out;
}

// The collection a --names file describes, stored next to the share's own.
rt::awaitable<util::Result<ruvo_blobs::TempTag, std::string>> crafted_collection(const core::ShareSession& s,
                                                                                 std::vector<std::string> names) {
  using Out = util::Result<ruvo_blobs::TempTag, std::string>;
  // The modulo below would divide by zero without a file.
  if (s.share.files.empty()) co_return Out(util::unexpected(std::string("no file to name")));
  std::vector<std::pair<std::string, ruvo_blobs::Hash>> pairs;
  // With two shared files, five names point at files 0, 1, 0, 1, 0, so there can be more names
  // than blobs.
  for (std::size_t i = 0; i < names.size(); ++i)
    pairs.emplace_back(std::move(names[i]), s.share.files[i % s.share.files.size()].hash);
  auto storing =
      ruvo_blobs::api::collection_store(ruvo_blobs::Collection::from_pairs(std::move(pairs)), s.share.store);
  auto stored = co_await std::move(storing);
  if (!stored) co_return Out(util::unexpected(ruvo_blobs::api::error_text(stored.error())));
  co_return Out(std::move(*stored));
}

int send(SendArgs args) {
  std::optional<std::vector<std::string>> names;
  // Read before any thread or share exists, so a bad file fails at once. Without --names, names
  // stays empty and the ticket is left as it is.
  if (args.names_file && !(names = read_names(*args.names_file))) return fail("unreadable names file");
  rt::CancellationToken stop;
  // Must come before the Runtime, whose threads have to inherit the blocked signals.
  watch_signals(stop);
  rt::Runtime runtime;
  // The coroutine reaches the locals through the lambda's captures. The lambda is a temporary that
  // lives until block_on returns, so the captures stay valid across each suspension.
  return runtime.block_on([&]() -> rt::awaitable<int> {
    core::SendOptions opts;
    opts.relay = core::RelayDisabled{};
    opts.bind_addr = args.bind;
    auto sharing =
        core::share_files(std::move(args.paths), std::move(opts), [](core::SendEvent ev) { line(send_line(ev)); });
    auto shared = co_await std::move(sharing);
    if (!shared) co_return fail(shared.error().display());
    // A copy, so changing the hash below leaves the session's own ticket alone.
    ruvo_tickets::ShareTicket ticket = shared->ticket;
    // Declared outside the if so that the tag on the crafted collection is held for as long as the
    // share is served.
    std::optional<ruvo_blobs::TempTag> crafted;
    if (names) {
      auto storing = crafted_collection(*shared, std::move(*names));
      auto stored = co_await std::move(storing);
      if (!stored) co_return fail(stored.error());
      // Only the hash changes; the rest of the ticket still leads to this endpoint.
      ticket.hash = stored->hash();
      crafted.emplace(std::move(*stored));
    }
    // Printed only once the crafted collection is stored, since a receiver may connect as soon as
    // it has this line.
    line("ticket " + ruvo_tickets::share_ticket_to_text(ticket));
    auto waiting = stop.cancelled();
    co_await std::move(waiting);
    // The tag came from the share's store, so it is let go before the session that holds the store
    // is shut down.
    crafted.reset();
    auto ending = core::shutdown_share(std::move(*shared));
    co_await std::move(ending);
    // Tells the reader that the shutdown has finished, not merely that the signal arrived.
    line("stopped");
    co_return 0;
  }());
}

int receive(const std::string& ticket_text, core::Path dest, std::optional<std::uint32_t> max_attempts) {
  auto ticket = ruvo_tickets::share_ticket_from_text(ticket_text);
  // A malformed ticket ends here, before the signal watcher or the runtime starts.
  if (!ticket) return fail(core::CoreError::invalid_ticket(ticket.error()).display());
  rt::CancellationToken cancel;
  watch_signals(cancel);
  rt::Runtime runtime;
  return runtime.block_on([&]() -> rt::awaitable<int> {
    core::ReceiveOptions opts;
    opts.relay = core::RelayDisabled{};
    opts.dest = std::move(dest);
    opts.max_attempts = max_attempts;
    // A signal does not end the process directly: it fires cancel, and the result of
    // receive_ticket then decides between the "done" line and an error.
    auto receiving = core::receive_ticket(std::move(*ticket), std::move(opts), cancel,
                                          [](core::ReceiveEvent ev) { line(receive_line(ev)); });
    auto got = co_await std::move(receiving);
    if (!got) co_return fail(got.error().display());
    line(fmt::format("done {} {}", got->count, got->total));
    co_return 0;
  }());
}

// Status 2 separates a wrong command line from a failed transfer, which gives 1.
int usage() {
  std::fprintf(stderr,
               "usage: transfer_driver send [--bind IP:PORT] [--names FILE] <path>... | "
               "receive <ticket> <folder> [--max-attempts N]\n");
  return 2;
}

std::optional<ruvo_base::SocketAddr> parse_addr(const std::string& text) {
  // The last colon splits off the port, so an IPv6 address keeps its own: "::1:4433" gives "::1"
  // and 4433.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) return std::nullopt;
  return ruvo_base::SocketAddr(ip, static_cast<std::uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10)));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "send") {
    SendArgs send_args;
    std::size_t i = 1;
    // Options come in pairs before the paths. In "send --bind A f1 f2" i goes from 1 to 3, and
    // args[3] and args[4] are the paths.
    for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
      if (args[i] == "--bind") {
        if (!(send_args.bind = parse_addr(args[i + 1]))) return usage();
      } else if (args[i] == "--names") {
        send_args.names_file = args[i + 1];
      } else {
        return usage();
      }
    }
    // Options alone, as in "send --names F", leave no path to share.
    if (i == args.size()) return usage();
    send_args.paths.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return send(std::move(send_args));
  }
  // Three arguments, or five with the option and its number; max stays unset in the short form.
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
