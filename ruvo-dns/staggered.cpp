/*
 * Runs DNS lookups as staggered attempts: a copy of the resolver and the query go into a lambda,
 * which stagger_call invokes once for the immediate attempt and once for each delay. Address
 * lookups pass on the resolver's result or merge both families, while endpoint lookups fetch TXT
 * records and turn them into an EndpointInfo. Delays are timed on the clock the resolver supplies.
 * An attempt that fails, in the lookup or in parsing, leaves the outcome to the remaining ones.
 */
#include "ruvo-dns/staggered.hpp"

#include <limits>

#include "util/os.hpp"

namespace ruvo_dns {

namespace rt = util::rt;

std::uint64_t thread_random_u64() { return util::os::thread_rng_u64(); }

// Integer steps give the band: for d = 200, times40 is 8000, width 80 and base 160, so random = 85
// gives j = 5 and a delay of 165 ms. The largest result is 239, as the upper end is excluded.
std::chrono::milliseconds add_jitter(std::uint64_t d, std::uint64_t random) {
  // stagger_call passes 0 for the first attempt, which has to start without delay.
  if (d == 0) return std::chrono::milliseconds(0);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping, since a wrapped product would give a huge delay a far too
  // narrow band.
  std::uint64_t times40 = d > kMax / 40 ? kMax : d * 40;
  std::uint64_t width = times40 / 100;
  if (width == 0) return std::chrono::milliseconds(d);  // no band to draw from
  std::uint64_t base = d - std::min(d, times40 / 200);
  std::uint64_t j = random % width;
  std::uint64_t ms = base > kMax - j ? kMax : base + j;
  // Milliseconds are held in a signed 64-bit count.
  constexpr auto kRepMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kRepMax)));
}

namespace {

rt::awaitable<LookupResult<std::vector<IpAddr>>> both_families(DnsResolver resolver, std::string host,
                                                               rt::Duration timeout) {
  auto ex = co_await boost::asio::this_coro::executor;
  rt::SpawnOptions opts;
  opts.own_strand = false;
  // Both tasks are spawned before either is joined, so the queries overlap and their waiting times
  // do not add up.
  auto v4 = rt::spawn(ex, resolver.lookup_ipv4(host, timeout), opts);
  auto v6 = rt::spawn(ex, resolver.lookup_ipv6(host, timeout), opts);
  auto r4 = co_await v4.join();
  auto r6 = co_await v6.join();
  // The outer result belongs to the task, the inner one to the lookup: a DNS failure passes this
  // check and is handled below.
  if (!r4 || !r6) util::panic("address lookup task failed");
  if (*r4 && *r6) {
    auto out = std::move(**r4);
    out.insert(out.end(), (*r6)->begin(), (*r6)->end());
    co_return out;
  }
  // One family is enough for success, so stagger_call takes this attempt as the winner.
  if (*r4) co_return std::move(**r4);
  if (*r6) co_return std::move(**r6);
  co_return util::unexpected(DnsLookupError::resolve_both(std::move(r4->error()), std::move(r6->error())));
}

rt::awaitable<util::Result<EndpointInfo, TxtLookupError>> endpoint_attempt(DnsResolver resolver, EndpointId id,
                                                                           std::string name, rt::Duration timeout) {
  auto r = co_await resolver.lookup_txt(name, timeout);
  if (!r) co_return util::unexpected(TxtLookupError(TxtLookupKind::LookupFailed, r.error()));
  auto attrs = TxtAttributes::from_txt_lookup(name, *r);
  if (!attrs) co_return util::unexpected(TxtLookupError(TxtLookupKind::ParseError, attrs.error()));
  (void)id;
  co_return EndpointInfo::from_attrs(*attrs);
}

}  // namespace

rt::awaitable<IpStaggered> lookup_ipv4_staggered(const DnsResolver& resolver, std::string host, rt::Duration timeout,
                                                 std::span<const std::uint64_t> delays, RandomSource random) {
  // The lambda is used after this function returns, so it holds its own copy of the resolver. The
  // span owns nothing: its array must stay alive until stagger_call has read the delays.
  DnsResolver r = resolver;
  return stagger_call<std::vector<IpAddr>, DnsLookupError>([r, host, timeout] { return r.lookup_ipv4(host, timeout); },
                                                           delays, resolver.clock(), std::move(random));
}

rt::awaitable<IpStaggered> lookup_ipv6_staggered(const DnsResolver& resolver, std::string host, rt::Duration timeout,
                                                 std::span<const std::uint64_t> delays, RandomSource random) {
  DnsResolver r = resolver;
  return stagger_call<std::vector<IpAddr>, DnsLookupError>([r, host, timeout] { return r.lookup_ipv6(host, timeout); },
                                                           delays, resolver.clock(), std::move(random));
}

rt::awaitable<IpStaggered> lookup_ipv4_ipv6_staggered(const DnsResolver& resolver, std::string host,
                                                      rt::Duration timeout, std::span<const std::uint64_t> delays,
                                                      RandomSource random) {
  DnsResolver r = resolver;
  return stagger_call<std::vector<IpAddr>, DnsLookupError>([r, host, timeout] { return both_families(r, host, timeout); },
                                                           delays, resolver.clock(), std::move(random));
}

std::string endpoint_txt_name(const EndpointId& id, std::string_view origin) {
  return "_ruvo." + ruvo_base::public_key_to_z32(id) + "." + std::string(origin);
}

rt::awaitable<util::Result<EndpointInfo, StaggeredError<TxtLookupError>>> lookup_endpoint_staggered(
    const DnsResolver& resolver, EndpointId id, std::string origin, rt::Duration timeout,
    std::span<const std::uint64_t> delays, RandomSource random) {
  DnsResolver r = resolver;
  std::string name = endpoint_txt_name(id, origin);
  return stagger_call<EndpointInfo, TxtLookupError>([r, id, name, timeout] { return endpoint_attempt(r, id, name, timeout); },
                                                    delays, resolver.clock(), std::move(random));
}

}  // namespace ruvo_dns
