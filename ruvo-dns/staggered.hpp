#pragma once
// Staggered lookups: one attempt at once and further attempts of the same
// query after jittered delays, all running side by side in the awaiting
// task; the first success wins and cancels the rest, and only when every
// attempt failed does the lookup fail, with every error in order of failure.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "ruvo-dns/endpoint_info.hpp"
#include "ruvo-dns/resolver.hpp"
#include "util/error.hpp"
#include "util/rt.hpp"

namespace ruvo_dns {

inline constexpr std::array<std::uint64_t, 6> DNS_STAGGERING_MS{200, 300, 600, 1000, 2000, 3000};
inline constexpr std::chrono::seconds DNS_TIMEOUT{3};

template <class E>
class StaggeredError : public util::Error {
 public:
  explicit StaggeredError(std::vector<E> errors, std::source_location loc = std::source_location::current())
      : Error("StaggeredError", "StaggeredError", text_of(errors), loc), errors_(std::move(errors)) {}
  const std::vector<E>& errors() const { return errors_; }

 private:
  static std::string text_of(const std::vector<E>& errors) {
    std::string t = "no calls succeeded: [";
    for (const auto& e : errors) t += e.display();
    return t + "]";
  }
  std::vector<E> errors_;
};

// A uniformly random 64-bit number per call; empty: the thread's generator
// (the cryptographic one of util/os, reseeded in a child after fork()).
using RandomSource = std::function<std::uint64_t()>;
std::uint64_t thread_random_u64();

// A delay of `d` ms moved uniformly within [0.8 d, 1.2 d) by `random`.  A
// band of zero width (d below 3 ms) leaves d as it is.
std::chrono::milliseconds add_jitter(std::uint64_t d, std::uint64_t random);

namespace detail {
template <class R>
util::rt::awaitable<R> after(util::rt::Clock clock, util::rt::Instant at, util::rt::awaitable<R> body) {
  co_await clock.sleep_until(at);
  co_return co_await std::move(body);
}
}  // namespace detail

// `make()` gives one attempt's future (awaitable<Result<T, E>>); it is
// called for every attempt before any runs.
template <class T, class E, class Make>
util::rt::awaitable<util::Result<T, StaggeredError<E>>> stagger_call(Make make, std::span<const std::uint64_t> delays,
                                                                     util::rt::Clock clock, RandomSource random = {}) {
  namespace rt = util::rt;
  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskSet<util::Result<T, E>> attempts(ex);
  rt::SpawnOptions opts;
  opts.own_strand = false;  // futures of this task, not tasks of their own
  const auto start = clock.now();
  std::vector<std::uint64_t> all{0};
  all.insert(all.end(), delays.begin(), delays.end());
  for (std::uint64_t d : all) {
    auto wait = add_jitter(d, random ? random() : thread_random_u64());
    attempts.spawn_on(ex, detail::after(clock, start + wait, make()), opts);
  }
  std::vector<E> errors;
  while (auto next = co_await attempts.join_next()) {
    if (!*next) util::panic("staggered attempt failed: " + next->error().panic_message());
    auto& r = **next;
    if (r) co_return std::move(*r);  // the set aborts the others as it goes
    errors.push_back(std::move(r.error()));
  }
  co_return util::unexpected(StaggeredError<E>(std::move(errors)));
}

using IpStaggered = util::Result<std::vector<IpAddr>, StaggeredError<DnsLookupError>>;

util::rt::awaitable<IpStaggered> lookup_ipv4_staggered(const DnsResolver& resolver, std::string host,
                                                       util::rt::Duration timeout, std::span<const std::uint64_t> delays,
                                                       RandomSource random = {});
util::rt::awaitable<IpStaggered> lookup_ipv6_staggered(const DnsResolver& resolver, std::string host,
                                                       util::rt::Duration timeout, std::span<const std::uint64_t> delays,
                                                       RandomSource random = {});
// Each attempt looks up both families at once: IPv4 then IPv6 addresses
// when both succeed, the other's when one fails, ResolveBoth when both do.
util::rt::awaitable<IpStaggered> lookup_ipv4_ipv6_staggered(const DnsResolver& resolver, std::string host,
                                                            util::rt::Duration timeout,
                                                            std::span<const std::uint64_t> delays,
                                                            RandomSource random = {});

// "_ruvo." + z-base-32 id + "." + origin (written as given).
std::string endpoint_txt_name(const EndpointId& id, std::string_view origin);

util::rt::awaitable<util::Result<EndpointInfo, StaggeredError<TxtLookupError>>> lookup_endpoint_staggered(
    const DnsResolver& resolver, EndpointId id, std::string origin, util::rt::Duration timeout,
    std::span<const std::uint64_t> delays, RandomSource random = {});

}  // namespace ruvo_dns
