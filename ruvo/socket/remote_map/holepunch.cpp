// When the actor starts NAT traversal rounds, and the local candidates it
// keeps registered on every connection.
#include <fmt/format.h>

#include "ruvo/socket/remote_map/remote_state.hpp"

namespace ruvo::socket::remote_map {

namespace diag = util::diag;

namespace {
SocketAddrSet to_set(const std::vector<SocketAddr>& v) { return SocketAddrSet(v.begin(), v.end()); }

// The two failures that get a timed retry. After any other error the next attempt has to come from
// another trigger.
bool retried(const NatTraversalError& e) {
  return e.kind() == NatTraversalErrorKind::Paths || e.kind() == NatTraversalErrorKind::NotEnoughAddresses;
}

std::string duration_text(Duration d) {
  return fmt::format("{}ns", std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
}  // namespace

// Makes at most one attempt, on one connection, per call. It ends with a round recorded in
// last_hp, with a later try in scheduled_holepunch, or with neither when there is no client
// connection or the error is not one to retry.
void RemoteStateActor::do_holepunching() {
  if (connections.empty()) {
    diag::trace(kRemoteStateTarget, "not holepunching: no connections");
    return;
  }
  std::shared_ptr<QuicConn> conn;
  for (auto& [id, rec] : connections) {  // ascending ConnId
    auto c = rec.conn.lock();
    if (c && c->side() == ConnSide::Client) {
      conn = std::move(c);
      break;
    }
  }
  if (!conn) {
    diag::trace(kRemoteStateTarget, "not holepunching: no client connection");
    return;
  }
  auto remote = conn->nat_remote_addresses();
  if (!remote) {
    diag::warn(kRemoteStateTarget, "failed to get nat candidate addresses: " + remote.error().display());
    return;
  }
  SocketAddrSet remote_candidates = to_set(*remote);
  SocketAddrSet local_candidates = read_local_candidates();
  // Serves both the guard check and the retry time, so a retry delay counts from before the round
  // was tried.
  Instant now = deps_.clock.now();
  if (last_hp) {
    diag::trace(kRemoteStateTarget, "candidates to holepunch?",
                {{"last_hp", last_hp->to_text()},
                 {"local_candidates", socket_addr_set_text(local_candidates)},
                 {"remote_candidates", socket_addr_set_text(remote_candidates)}});
    // Identical candidates are held back until the guard ends, while a change on either side
    // passes at once. With a 5 s guard and a round at t, a call at t + 1 s schedules t + 5 s, and
    // a call at exactly t + 5 s goes ahead.
    Instant guard = last_hp->when + kHolepunchRepeatGuard;
    if (remote_candidates == last_hp->remote_candidates && local_candidates == last_hp->local_candidates &&
        now < guard) {
      diag::trace(kRemoteStateTarget, "not holepunching: no new addresses",
                  {{"scheduled_in", duration_text(guard - now)}});
      scheduled_holepunch = guard;
      return;
    }
  }
  diag::Span span(diag::Level::Info, kRemoteStateTarget, "do_holepunching");
  auto g = span.enter();
  // Counted before the outcome is known, so failed starts are included and calls stopped by the
  // guard are not.
  deps_.metrics->holepunch_attempts++;
  local_candidates = read_local_candidates();
  auto round = conn->nat_initiate_round();
  if (round) {
    SocketAddrSet probed = to_set(*round);
    diag::debug("ruvo::_events::qnt::init", "qnt::init",
                {{"remote", endpoint_id.fmt_short()},
                 {"local_candidates", socket_addr_set_text(local_candidates)},
                 {"remote_candidates", socket_addr_set_text(probed)}});
    // Stores the addresses the round returned, not those read earlier, and the next guard check
    // compares against them. Failed starts leave last_hp alone, so they do not arm the guard.
    last_hp = HolepunchAttempt{deps_.clock.now(), std::move(local_candidates), std::move(probed)};
    holepunch_failures = 0;
    return;
  }
  auto& e = round.error();
  diag::debug(kRemoteStateTarget, "failed to initiate NAT traversal: " + e.display());
  if (!retried(e)) {
    holepunch_failures = 0;
    return;
  }
  Duration delay = kHolepunchRetry;
  if (e.kind() == NatTraversalErrorKind::NotEnoughAddresses) {
    // Without local candidates nothing changes until the direct addresses
    // do (which triggers a round anyway): back off instead of polling.
    for (unsigned i = 0; i < holepunch_failures && delay < kHolepunchRetryMax; ++i) delay *= 2;
    // Doubling stops once the maximum is reached, so a long run of failures cannot overflow the
    // delay. From 100 ms with a 5 s maximum, five earlier failures give 3200 ms, and six give 6400
    // ms, cut to 5 s.
    if (delay > kHolepunchRetryMax) delay = kHolepunchRetryMax;
    ++holepunch_failures;
  } else {
    holepunch_failures = 0;
  }
  scheduled_holepunch = now + delay;
  diag::trace(kRemoteStateTarget, "holepunching retry", {{"scheduled_in", duration_text(delay)}});
}

void RemoteStateActor::check_connections_need_holepunch() {
  if (connections.empty()) return;
  bool all_good = true;
  for (auto& [id, rec] : connections) {
    auto conn = rec.conn.lock();
    if (!conn) {
      all_good = false;
      continue;
    }
    // Smallest round-trip time among the IP paths that have stats. Relay paths are skipped, so a
    // fast relay cannot hide the lack of a direct path.
    std::optional<Duration> best;
    for (auto& [pid, np] : rec.path_id_map) {
      if (!is_ip(np)) continue;
      auto st = conn->path_stats(pid);
      if (!st) continue;
      if (!best || st->rtt < *best) best = st->rtt;
    }
    // Exactly 10 ms still passes. One connection without a good IP path is enough to trigger,
    // whichever side it is on, though the round itself needs a client connection.
    if (!best || *best > std::chrono::milliseconds(10)) all_good = false;
  }
  if (all_good) return;
  diag::debug(kRemoteStateTarget, "connections are not good enough, triggering holepunching");
  do_holepunching();
}

// Only registers the candidates. Starting a round with them is a separate do_holepunching call.
void RemoteStateActor::handle_local_addrs_update() {
  auto set = read_local_candidates();
  for (auto& [id, rec] : connections) {
    auto conn = rec.conn.lock();
    if (conn) update_local_nat_candidates(*conn, set);
  }
}

void RemoteStateActor::update_local_nat_candidates(QuicConn& conn, const SocketAddrSet& set) {
  auto current = conn.nat_local_addresses();
  if (!current) {
    diag::warn(kRemoteStateTarget, "failed to get local nat candidates: " + current.error().display());
    return;
  }
  // This copy is a snapshot, so the loops may change the connection's own set while iterating. A
  // failed add or remove is logged and the remaining addresses are still handled.
  SocketAddrSet have = to_set(*current);
  for (auto& a : set) {
    if (have.contains(a)) continue;
    if (auto r = conn.nat_add_local_address(a); !r)
      diag::warn(kRemoteStateTarget, "failed adding local addr: " + r.error().display());
  }
  for (auto& a : have) {
    if (set.contains(a)) continue;
    if (auto r = conn.nat_remove_local_address(a); !r)
      diag::warn(kRemoteStateTarget, "failed removing local addr: " + r.error().display());
  }
  diag::trace(kRemoteStateTarget, "updated local QNT addresses", {{"direct_addrs", socket_addr_set_text(set)}});
}

}  // namespace ruvo::socket::remote_map
