// Closing, draining and the idle time-out, and the connection's timers.
#include "ruvo/quic/connection_impl.hpp"

namespace ruvo::quic {

// Keeps the first reason: once close_reason_ is set, a later call neither replaces it nor emits a
// second Closed event. fail, drain and terminate can therefore each call it as the state advances.
void Connection::Impl::enter_closed_reason(CloseReason r) {
  if (c.close_reason_) return;
  c.close_reason_ = std::move(r);
  emit(Event{Event::Kind::Closed});
}

void Connection::Impl::fail(const TransportError& e) {
  if (c.state_ == State::Closing || c.state_ == State::Draining || c.state_ == State::Closed) return;
  close_error = e;
  close_app = false;
  close_send_pending = true;
  c.state_ = State::Closing;
  // handle_timeout moves the connection to Closed once this passes; until then next_timeout
  // reports no other timer.
  close_deadline = now + three_pto();
  enter_closed_reason(CloseReason(CloseReason::Kind::LocalTransport, e.code, e.frame_type, e.reason));
}

// A peer that closes for an application reason before the handshake is done may have to send a
// transport close with ApplicationError instead. Recognising that case lets drain take the real
// reason if it follows.
bool Connection::Impl::masked_app_close() const {
  return c.state_ == State::Draining && c.close_reason_ &&
         c.close_reason_->kind == CloseReason::Kind::RemoteTransport &&
         c.close_reason_->code == static_cast<std::uint64_t>(ErrorCode::ApplicationError);
}

void Connection::Impl::drain(CloseReason r) {
  if (masked_app_close() && r.kind == CloseReason::Kind::RemoteApplication) {
    // Assigned directly because enter_closed_reason would keep the old reason. No second event is
    // emitted and the deadline stays as it was.
    c.close_reason_ = std::move(r);
    return;
  }
  // Closing is let through: a closing connection moves to Draining with a fresh deadline and drops
  // its pending close, while its first reason stays.
  if (c.state_ == State::Draining || c.state_ == State::Closed) return;
  c.state_ = State::Draining;
  close_deadline = now + three_pto();
  close_send_pending = false;
  enter_closed_reason(std::move(r));
}

void Connection::Impl::terminate(CloseReason r) {
  c.state_ = State::Closed;
  close_deadline.reset();
  enter_closed_reason(std::move(r));
}

void Connection::Impl::reset_idle() {
  idle_since = now;
  if (cfg.keep_alive_interval.count() > 0) keep_alive_at = now + cfg.keep_alive_interval;
}

std::optional<Instant> Connection::Impl::idle_deadline() const {
  if (!idle_since) return std::nullopt;
  const std::uint64_t local = cfg.max_idle_timeout_ms;
  const std::uint64_t peer = c.peer_params_ ? c.peer_params_->max_idle_timeout_ms : 0;
  // A zero means that side sets no limit, so min applies only when both are non-zero: 30000 and
  // 10000 give 10000, 30000 and 0 give 30000, and two zeros disable the time-out. The floor of
  // three_pto below keeps a short limit from ending the connection before lost packets can be
  // probed for.
  const std::uint64_t t = local && peer ? std::min(local, peer) : std::max(local, peer);
  if (t == 0) return std::nullopt;
  return *idle_since + std::max<Duration>(ms(t), three_pto());
}

std::optional<Instant> Connection::Impl::next_timeout() const {
  if (c.state_ == State::Closed) return std::nullopt;
  if (c.state_ == State::Closing || c.state_ == State::Draining) return close_deadline;
  std::optional<Instant> t;
  auto take = [&](std::optional<Instant> x) {
    if (x && (!t || *x < *t)) t = x;
  };
  take(idle_deadline());
  take(loss_timer());
  const Path& p = path0();
  for (SpaceIdx si : {kInitial, kHandshake, kApp}) {
    // Application data uses the space held in the path; the other two spaces belong to the
    // connection.
    const Space& sp = si == kApp ? p.space : spaces[si];
    if (sp.ack_needed) take(sp.ack_deadline);
  }
  take(pace_until);
  take(keep_alive_at);
  take(p.challenge_deadline);
  if (paths.size() > 1 || multipath()) take_path_timers(t);
  take(prev_remote_discard);
  take(nat.next_timeout());
  return t;
}

void Connection::Impl::handle_timeout(Instant t) {
  now = t;
  if (c.state_ == State::Closed) return;
  if (c.state_ == State::Closing || c.state_ == State::Draining) {
    // fail and drain both record a reason on the way into these states, which this dereference
    // relies on.
    if (close_deadline && now >= *close_deadline) terminate(*c.close_reason_);
    return;
  }
  if (const auto idle = idle_deadline(); idle && now >= *idle) {
    terminate(CloseReason(CloseReason::Kind::IdleTimeout));
    return;
  }
  Path& p = path0();
  for (SpaceIdx si : {kInitial, kHandshake, kApp}) {
    Space& sp = si == kApp ? p.space : spaces[si];
    if (sp.ack_deadline && now >= *sp.ack_deadline) {
      sp.ack_immediate = true;
      sp.ack_deadline.reset();
    }
  }
  bool loss_fired = false;
  for (SpaceIdx si : {kInitial, kHandshake, kApp}) {
    Space& sp = si == kApp ? p.space : spaces[si];
    if (sp.loss_time && now >= *sp.loss_time) {
      detect_lost(si, p);
      loss_fired = true;
    }
  }
  for (std::size_t i = 1; i < paths.size(); ++i) {
    Path& q = *paths[i];
    if (q.space.ack_deadline && now >= *q.space.ack_deadline) {
      q.space.ack_immediate = true;
      q.space.ack_deadline.reset();
    }
    if (!q.abandoned && q.space.loss_time && now >= *q.space.loss_time) {
      detect_lost(kApp, q);
      loss_fired = true;
    }
  }
  // If a loss deadline has just been handled, the probe time-out is left to a later call, since
  // detect_lost may already have found what to resend.
  if (!loss_fired) {
    if (auto pto = pto_time(); pto && now >= pto->time) on_pto();
  }
  if (pace_until && now >= *pace_until) pace_until.reset();
  if (keep_alive_at && now >= *keep_alive_at) {
    ping_pending = true;
    // Counted from now and not from the missed deadline, so a late call asks for one ping and not
    // a burst.
    keep_alive_at = now + cfg.keep_alive_interval;
  }
  if (paths.size() > 1 || multipath()) {
    handle_path_timers();
    // The state is checked again because handling the path timers may have closed the connection.
    if (c.state_ == State::Closed || c.state_ == State::Closing) return;
  }
  if (p.challenge_deadline && now >= *p.challenge_deadline) {
    // A challenge not yet sent is dropped too: left pending with nothing
    // to send, it keeps the connection sending packets that ask for an
    // acknowledgement, and two such peers answer each other without end.
    p.challenge.reset();
    p.challenge_pending = false;
    p.challenge_deadline.reset();
    Event e{Event::Kind::PathValidationFailed};
    e.path = p.id;
    emit(std::move(e));
  }
  if (auto t = nat.next_timeout(); t && now >= *t) nat.handle_timeout(now, has_ipv6_path());
  if (prev_remote_discard && now >= *prev_remote_discard) {
    prev_remote.reset();
    prev_remote_discard.reset();
  }
}

}  // namespace ruvo::quic
