/*
 * Runs QUIC connections over a datagram transport and offers them as awaitable handles. Received
 * batches pass through the core to their connections, whose events process() and take_events()
 * copy into each ConnState; callers waiting on `changed` then look again. Going out, a driver
 * coroutine builds datagrams into one buffer and sends them in runs, either for the endpoint or
 * for one connection on its own executor. The endpoint's lock guards the core and the tables, a
 * ConnState's lock its connection; where both are needed the endpoint's comes first. No lock is
 * held across a co_await.
 */
#include "ruvo/quic/endpoint.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ruvo/quic/endpoint_impl.hpp"
#include "util/diag.hpp"

namespace ruvo::quic::io {

namespace {
// write_chunk waits while this many bytes of the stream are not yet sent.
// Counting what is in flight too would cap the stream at this much per
// round trip: on a long path, or while a loss is repaired, that is less
// than the window allows.  What is in flight is bounded by the window and
// flow control anyway.
constexpr std::uint64_t kChunkBackpressure = 1u << 20;
}

std::string StreamIoError::display() const {
  switch (kind) {
    case Kind::Reset: return fmt::format("stream reset by peer: error {}", code);
    case Kind::Stopped: return fmt::format("sending stopped by peer: error {}", code);
    case Kind::ConnectionLost: return fmt::format("connection lost: {}", reason ? reason->display() : "closed");
    case Kind::ClosedStream: return "closed stream";
    case Kind::FinishedEarly: return fmt::format("stream finished early ({} bytes read)", read);
  }
  return "stream error";
}

std::string ConnectError::display() const {
  // A setup error, raised before a connection existed, goes before a close reason. Both are empty
  // when the endpoint stopped during the handshake with no reason recorded, hence the last text.
  if (setup) return setup->display();
  if (reason) return reason->display();
  return "connection failed";
}

// Drains the connection's events into `st`; the connection's lock must be held. It leaves the core
// and the endpoint's tables alone, so a connection's own driver can call it without the endpoint's
// lock. True means those tables have to follow, through process(), because the connection closed,
// its local ids changed, or tokens or tickets wait to be stored.
bool take_events(ConnState& st, ruvo::quic::Connection& conn) {
  ruvo::quic::Connection* const c = &conn;
  // A report of our address is also a path event: a multipath connection
  // gives it as one right after; otherwise it is path 0's.
  std::optional<SocketAddr> observed;
  auto flush_observed = [&] {
    if (observed) publish_observed_address(st, *std::exchange(observed, std::nullopt));
  };
  while (auto e = c->poll_event()) {
    if (e->kind == Event::Kind::ObservedAddress) {
      flush_observed();
      observed = e->address;
      continue;
    }
    // The path event carries the held report itself, so that one is dropped; before another kind
    // of event it is published, which keeps the order. ObservedAddress followed by ObservedAddr
    // publishes once; followed by StreamOpened it publishes the address first.
    if (e->kind == Event::Kind::Path && e->path_event.kind == PathEvent::Kind::ObservedAddr) observed.reset();
    flush_observed();
    switch (e->kind) {
      case Event::Kind::HandshakeCompleted:
        st.handshake_done = true;
        st.resumed = c->is_resumed();
        st.alpn = c->alpn();
        st.peer_certs = c->peer_certificates();
        break;
      case Event::Kind::StreamOpened:
        (stream_is_uni(e->stream) ? st.incoming_uni : st.incoming_bi).push_back(e->stream);
        break;
      case Event::Kind::StreamStopped: st.stopped[e->stream] = e->code; break;
      case Event::Kind::StreamReset:
        // The code is kept because the connection may have freed the stream by the time it is
        // read; poll_read looks here. The cap bounds the entries of streams nobody reads.
        st.reset[e->stream] = e->code;
        if (st.reset.size() > ConnState::kMaxResetCodes) st.reset.erase(st.reset.begin());
        break;
      case Event::Kind::Closed:
        st.closed = c->close_reason();
        // Connection::stats answers from this once the connection has left the core.
        st.final_stats = c->path_stats();
        st.finish(st.closed.value_or(CloseReason{}), final_path_stats(*c));
        break;
      // Held here for now, since the endpoint's token store needs the endpoint's lock, which a
      // connection's own driver does not hold; process() moves them over.
      case Event::Kind::NewToken: st.tokens_in.push_back(std::move(e->token)); break;
      case Event::Kind::SessionTicket: st.sessions_in.push_back(std::move(e->token)); break;
      default: publish_path_event(st, *c, *e); break;
    }
  }
  flush_observed();
  publish_nat_events(st, *c);
  st.changed.notify_waiters();
  return c->is_closed() || c->local_cids_generation() != st.cids_synced || !st.tokens_in.empty() ||
         !st.sessions_in.empty();
}

// Registers a new core connection and picks its executor; the endpoint's lock must be held. The
// entry joins `conns` last, so that it is not counted in its own load.
std::shared_ptr<ConnState> EndpointShared::add(ConnHandle h) {
  auto st = std::make_shared<ConnState>();
  st->handle = h;
  st->stable_id = next_stable_id++;
  st->quic = core.connection(h);
  st->side = st->quic->side();
  if (!spread.empty()) {
    // The executor with the fewest connections, the first on a tie: a lone
    // connection stays where it costs least (the endpoint's own, first in
    // the usual list), and connections at once go to different threads.
    std::vector<std::size_t> load(spread.size());
    // Each slot must be below spread.size(), which spread_connections ensures by zeroing the slots
    // when it swaps the list. Loads of {2, 1, 1} choose slot 1.
    for (const auto& [other, o] : conns) ++load[o->spread_slot];
    st->spread_slot = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    const rt::Executor& ex = spread[st->spread_slot];
    // Without a sender `own` stays empty and the endpoint's driver serves the connection; that is
    // the case on the home context and when the transport gives none.
    if (!rt::same_context(ex, home)) st->sender = transport->create_sender();
    if (st->sender) st->own = ex;
  }
  conns[h] = st;
  return st;
}

// Brings the endpoint's tables up to date with a connection, under both locks. The caller needs
// its own shared_ptr to the ConnState: erasing the entry can drop the last other one, along with
// the mutex the caller holds.
void EndpointShared::process(ConnHandle h) {
  auto it = conns.find(h);
  Quic* c = core.connection(h);
  if (it == conns.end() || !c) return;
  ConnState& st = *it->second;
  take_events(st, *c);
  for (auto& t : st.tokens_in) keep(tokens, st.server_name, std::move(t));
  for (auto& t : st.sessions_in) keep(sessions, st.server_name, std::move(t));
  st.tokens_in.clear();
  st.sessions_in.clear();
  // Routes follow the connection's present ids, and recording the generation stops take_events
  // from asking for this again until they change.
  core.refresh(h);
  st.cids_synced = c->local_cids_generation();
  if (c->is_closed()) {
    if (!st.closed) st.closed = c->close_reason();
    st.final_stats = c->path_stats();
    st.finish(st.closed.value_or(CloseReason{}), final_path_stats(*c));
    st.gone = true;
    st.wake.notify_waiters();
    core.remove(h);
    conns.erase(it);
    conns_changed.notify_waiters();
  }
}


// Runs when the last Connection handle goes and closes what is still open with code 0. Stream
// handles hold the endpoint and the ConnState but not this, so they do not keep a connection open.
// process() needs both locks, and the wake has the driver send the close.
ConnRef::~ConnRef() {
  BothLocks lk(*ep, *st);
  if (auto* c = ep->conn(*st); c && !c->close_reason()) {
    c->close(0, "", ep->clock.now());
    ep->process(st->handle);
  }
  ep->wake_driver(*st);
}

namespace {

// Adds to the connection's error what `st` knows: the peer's code or the close reason. The
// connection's lock must be held. A code that is no longer recorded leaves `code` at its default.
StreamIoError stream_error(StreamError e, const ConnState& st, StreamId id) {
  StreamIoError out;
  switch (e) {
    case StreamError::Reset: {
      out.kind = StreamIoError::Kind::Reset;
      auto it = st.reset.find(id);
      if (it != st.reset.end()) out.code = it->second;
      break;
    }
    case StreamError::Stopped: {
      out.kind = StreamIoError::Kind::Stopped;
      auto it = st.stopped.find(id);
      if (it != st.stopped.end()) out.code = it->second;
      break;
    }
    case StreamError::Closed:
      out.kind = StreamIoError::Kind::ConnectionLost;
      out.reason = st.closed;
      break;
    default: out.kind = StreamIoError::Kind::ClosedStream; break;
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------ driver

namespace {

// Routes a received batch and hands each touched connection's events over
// once.  The endpoint's lock held; each datagram for a connection is
// handled under that connection's lock (kept while the next is for it too).
void take_batch(EndpointShared& s, const RecvBatch& batch, std::vector<ConnHandle>& touched) {
  Instant now = s.clock.now();
  touched.clear();
  std::unique_lock<std::mutex> held;
  ConnHandle held_for = 0;
  for (const auto& e : batch.entries) {
    // One entry may hold several datagrams received together, `stride` bytes apart with the last
    // one possibly shorter: 3000 bytes at stride 1200 are 1200, 1200 and 600. Stride 0 means a
    // single datagram.
    const std::size_t seg = e.stride > 0 ? e.stride : e.data.size();
    for (std::size_t off = 0; off < e.data.size(); off += seg) {
      auto dg = e.data.subspan(off, std::min(seg, e.data.size() - off));
      const auto to = s.core.route(dg);
      // A lock taken for the previous datagram is released before the next connection's is taken,
      // so this loop holds one at a time.
      if (!to || to->conn != held_for) {
        if (held.owns_lock()) held.unlock();
        held_for = 0;
        if (auto it = to ? s.conns.find(to->conn) : s.conns.end(); it != s.conns.end()) {
          held = std::unique_lock(it->second->mu);
          held_for = to->conn;
        }
      }
      // A connection's routes and reset tokens are refreshed once, by
      // process() below, not after each of its datagrams.
      const SocketAddr local = e.local.value_or(SocketAddr{});
      auto routed = to && to->by_id ? s.core.receive_routed(to->conn, dg, e.from, now, e.ecn, local)
                                    : s.core.handle_in_place(dg, e.from, now, e.ecn, local);
      switch (routed.kind) {
        case EndpointCore::Routed::Kind::Connection:
          // Drops direct repeats cheaply; sort and unique below catch the others. Handles 5, 5, 7,
          // 5 become 5, 7, 5 here and 5, 7 after.
          if (touched.empty() || touched.back() != routed.conn) touched.push_back(routed.conn);
          break;
        case EndpointCore::Routed::Kind::Incoming:
          if (s.closed) {
            s.core.ignore(routed.incoming);
          } else {
            s.incoming.emplace_back(routed.incoming, *s.core.incoming(routed.incoming));
            s.incoming_changed.notify_waiters();
          }
          break;
        default: break;
      }
    }
  }
  // The loop below locks the connections again, and std::mutex is not recursive.
  if (held.owns_lock()) held.unlock();
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (ConnHandle h : touched) {
    auto it = s.conns.find(h);
    if (it == s.conns.end()) continue;
    // Keeps the mutex alive while process() may erase the connection from the table; `lk` is
    // destroyed before `st`.
    const std::shared_ptr<ConnState> st = it->second;
    std::lock_guard lk(st->mu);
    s.process(h);
    // What came may open the window of a connection with a driver of its own.
    if (st->own) st->wake.notify_waiters();
  }
}

// Waits for batches until the transport fails. The endpoint then stops for good: both flags are
// set, the connections are ended, and accept() and the driver are woken so they can see it.
rt::awaitable<void> receive_loop(std::shared_ptr<EndpointShared> s) {
  RecvBatch batch;
  std::vector<ConnHandle> touched;
  for (;;) {
    auto r = co_await s->transport->recv(batch);
    std::lock_guard lk(s->mu);
    if (!r) {
      if (!s->closed) util::diag::warn("ruvo::quic", "socket receive failed; endpoint stops", {{"error", r.error().display()}});
      s->stopped = true;
      s->closed = true;
      end_all(*s, CloseReason(CloseReason::Kind::LocalApplication, 0, 0, "endpoint stopped"));
      s->incoming_changed.notify_waiters();
      s->wake.notify_waiters();
      co_return;
    }
    take_batch(*s, batch, touched);
    s->wake.notify_waiters();
  }
}

// Datagrams built per round of the driver before they go out; later rounds
// take the rest, after the receiver had its turn.  Connections share a round
// (each at least a few), starting from a different one each round.
constexpr std::size_t kDatagramsPerRound = 256;
constexpr std::size_t kMinDatagramsPerConnection = 16;
// Bytes in one offloaded send (the kernel's limit for a UDP message).
constexpr std::size_t kMaxRunBytes = 65000;

// A run of same-size datagrams to one address, built back to back in the
// driver's buffer.
struct Run {
  SocketAddr to;
  SocketAddr from;  // unspecified: any
  Ecn ecn = Ecn::NotEct;
  std::size_t offset = 0;
  std::size_t bytes = 0;
  // Size of the first datagram and upper bound for the rest. Just the last one may be shorter,
  // because a run is split at fixed steps of this size.
  std::size_t segment = 0;
  std::size_t count = 0;
  bool closed = false;  // a shorter datagram ended it
};

// Adds the datagram at [start, buf.size()) of `buf` to the runs.
void add_datagram(std::vector<Run>& runs, const SocketAddr& to, const SocketAddr& from, Ecn ecn, std::size_t start,
                  std::size_t len, std::size_t max_segments) {
  if (!runs.empty()) {
    Run& r = runs.back();
    // A datagram joins the last run only when it follows it directly in the buffer, matches its
    // addresses and ECN mark, and is no longer than its segment. Lengths 1200, 1200, 700, 1200
    // give a closed run of three and a new run.
    if (!r.closed && r.to == to && r.from == from && r.ecn == ecn && r.offset + r.bytes == start && r.count < max_segments &&
        len <= r.segment && r.bytes + len <= kMaxRunBytes) {
      r.bytes += len;
      ++r.count;
      if (len < r.segment) r.closed = true;
      return;
    }
  }
  runs.push_back({to, from, ecn, start, len, len, 1, false});
}

// Builds up to `share` datagrams of `c` into `buf` and the runs.
void build(ruvo::quic::Connection& c, Instant now, std::size_t share, std::size_t max_segments, Buffer& buf, std::vector<Run>& runs) {
  // Timers come first, since an expired one can give the connection something to send in this
  // round.
  if (auto t = c.next_timeout(); t && *t <= now) c.handle_timeout(now);
  for (std::size_t built = 0; built < share; ++built) {
    // poll_transmit_into appends to the buffer, so what it adds starts here. Offsets, not
    // pointers, are kept because the buffer may move as it grows.
    const std::size_t start = buf.size();
    Ecn ecn = Ecn::NotEct;
    SocketAddr from;
    auto to = c.poll_transmit_into(now, buf, &ecn, &from);
    if (!to) break;
    add_datagram(runs, *to, from, ecn, start, buf.size() - start, max_segments);
  }
}

void to_outgoing(const std::vector<Run>& runs, const Buffer& buf, std::vector<Outgoing>& out) {
  out.clear();
  for (const Run& r : runs) {
    std::optional<SocketAddr> src;
    if (r.from != SocketAddr{}) src = r.from;
    // The views point into `buf`, so it must stay unchanged until the send has finished. A segment
    // of 0 marks a lone datagram.
    out.push_back({r.to, ByteView(buf.data() + r.offset, r.bytes), r.count > 1 ? r.segment : 0, r.ecn, src});
  }
}

// Until woken, or until the deadline when there is one.
rt::awaitable<void> wait_for_work(rt::Notified ticket, rt::Clock clock, std::optional<Instant> deadline) {
  if (deadline) {
    co_await rt::select_biased(ticket.arm(), clock.at(*deadline));
  } else {
    co_await ticket.wait();
  }
}

// The endpoint's driver: its own timer and datagrams, and every connection
// without a driver of its own.
rt::awaitable<void> drive_loop(std::shared_ptr<EndpointShared> s) {
  Buffer buf;
  std::vector<Run> runs;
  std::vector<Outgoing> out;
  RecvBatch rbatch;
  std::vector<ConnHandle> touched;
  std::vector<std::shared_ptr<ConnState>> mine;  // the connections it drives, this round
  // Grows by one each round and is taken modulo the number of connections: with three of them and
  // first = 1 the order is 1, 2, 0.
  std::size_t first = 0;
  for (;;) {
    std::optional<Instant> deadline;
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(s->mu);
      if (s->stopped) co_return;
      // Taken first: a handle that wakes the driver while it builds (under
      // a connection's lock only) is not missed.
      ticket = s->wake.notified();
      const std::size_t max_segments = s->transport->max_transmit_segments();
      Instant now = s->clock.now();
      if (auto t = s->core.next_timeout(); t && *t <= now) {
        // What the core gives up on is touched under its own lock.
        std::vector<std::unique_lock<std::mutex>> locks;
        for (ConnHandle h : s->core.due_connections(now))
          if (auto it = s->conns.find(h); it != s->conns.end()) locks.emplace_back(it->second->mu);
        // The guards in `locks` are released at the end of this block, before the loop below locks
        // the same connections one by one.
        s->core.handle_timeout(now);
        // Attempts the core gave up on leave the queue too.
        std::erase_if(s->incoming, [&](const auto& i) { return s->core.incoming(i.first) == nullptr; });
      }
      mine.clear();
      for (const auto& [h, st] : s->conns)
        if (!st->own) mine.push_back(st);
      const std::size_t n = mine.size();
      // Example: 4 connections get 64 datagrams each; 32 get the minimum of 16, which lets the
      // round reach 512.
      const std::size_t share = n ? std::max(kMinDatagramsPerConnection, kDatagramsPerRound / n) : 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::shared_ptr<ConnState>& st = mine[(first + i) % n];
        std::lock_guard cl(st->mu);
        auto* c = s->conn(*st);
        if (!c) continue;
        build(*c, now, share, max_segments, buf, runs);
        // Runs after building and before sending, so ids announced in these datagrams are routed
        // before they leave. It may also remove the connection, which the deadline loop below
        // allows for.
        s->process(st->handle);
      }
      ++first;
      while (auto tx = s->core.poll_transmit()) {
        const std::size_t start = buf.size();
        buf.insert(buf.end(), tx->data.begin(), tx->data.end());
        // A limit of one segment keeps each of the core's own datagrams in a run by itself.
        add_datagram(runs, tx->remote, tx->local, tx->ecn, start, tx->data.size(), 1);
      }
      // Read after building, because building datagrams can move the timers. The earliest of the
      // core's and the connections' timeouts wins.
      deadline = s->core.next_timeout();
      for (const auto& st : mine) {
        std::lock_guard cl(st->mu);
        auto* c = s->conn(*st);
        auto t = c ? c->next_timeout() : std::nullopt;
        if (t && (!deadline || *t < *deadline)) deadline = t;
      }
    }
    if (!runs.empty()) {
      to_outgoing(runs, buf, out);
      auto r = co_await s->transport->send(out);
      runs.clear();
      buf.clear();
      // Take what arrived meanwhile (acknowledgements that open the window)
      // before building more, and let other tasks run.
      const bool got = s->transport->try_recv(rbatch);
      {
        std::lock_guard lk(s->mu);
        if (!r && !s->closed) util::diag::warn("ruvo::quic", "socket send failed", {{"error", r.error().display()}});
        if (got && !s->stopped) take_batch(*s, rbatch, touched);
      }
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      // Goes round again until a round builds nothing; waiting sooner could leave datagrams
      // behind, as the share may have cut a connection short.
      continue;
    }
    co_await wait_for_work(std::move(*ticket), s->clock, deadline);
  }
}

// The driver of a connection of its own: the same rounds as the
// endpoint's, on the connection's executor, under its lock alone but for
// what changes the core's tables.  The endpoint's strand receives for it.
rt::awaitable<void> conn_drive_loop(std::shared_ptr<EndpointShared> s, std::shared_ptr<ConnState> st,
                                    std::unique_ptr<DatagramSender> sender) {
  Buffer buf;
  std::vector<Run> runs;
  std::vector<Outgoing> out;
  const std::size_t max_segments = sender->max_transmit_segments();
  for (;;) {
    std::optional<Instant> deadline;
    std::optional<rt::Notified> ticket;
    bool to_core = false;
    {
      std::lock_guard cl(st->mu);
      auto* c = s->conn(*st);
      if (!c) co_return;
      ticket = st->wake.notified();
      build(*c, s->clock.now(), kDatagramsPerRound, max_segments, buf, runs);
      // Runs under the connection's lock alone. The endpoint's lock comes first in the order, so
      // it cannot be added here; the block below takes both afresh when the tables must change.
      to_core = take_events(*st, *c);
      deadline = c->next_timeout();
    }
    // New ids are routed before a datagram that announces them leaves.
    if (to_core) {
      BothLocks lk(*s, *st);
      // Looked up again, because the connection may have been removed while no lock was held.
      if (s->conn(*st)) s->process(st->handle);
    }
    if (!runs.empty()) {
      to_outgoing(runs, buf, out);
      auto r = co_await sender->send(out);
      runs.clear();
      buf.clear();
      if (!r && !s->closed) util::diag::warn("ruvo::quic", "socket send failed", {{"error", r.error().display()}});
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      continue;
    }
    co_await wait_for_work(std::move(*ticket), s->clock, deadline);
  }
}

}  // namespace

Endpoint::Inner::~Inner() {
  {
    // State first, then the wakes, so whoever wakes finds the endpoint stopped. Handles keep
    // `shared` alive beyond this destructor and still read these flags.
    std::lock_guard lk(shared->mu);
    shared->closed = true;
    shared->stopped = true;
    end_all(*shared, CloseReason(CloseReason::Kind::LocalApplication, 0, 0, "endpoint dropped"));
    shared->wake.notify_waiters();
    shared->incoming_changed.notify_waiters();
    shared->conns_changed.notify_waiters();
  }
  receiver.abort();
  driver.abort();
  // The transport is closed on the strand its tasks run on, not on the destroying thread; the
  // captured pointer keeps it alive until then.
  boost::asio::post(strand, [t = shared->transport] { t->close(); });
}

util::Result<Endpoint, TransportError> Endpoint::create(EndpointConfig cfg, std::optional<ServerConfig> server,
                                                         std::shared_ptr<DatagramTransport> transport,
                                                         rt::Executor ex, rt::Clock clock) {
  auto inner = std::make_shared<Inner>();
  inner->shared = std::make_shared<EndpointShared>(cfg, std::move(server), std::move(clock), std::move(transport), ex);
  // Both tasks on one strand: the socket is never used from two threads.
  inner->strand = boost::asio::make_strand(ex);
  rt::SpawnOptions opts;
  opts.own_strand = false;
  // The tasks hold `shared`, not `inner`, so dropping the last Endpoint still runs ~Inner, which
  // ends them.
  inner->receiver = rt::spawn(inner->strand, receive_loop(inner->shared), opts);
  inner->driver = rt::spawn(inner->strand, drive_loop(inner->shared), opts);
  return Endpoint(std::move(inner));
}

util::Result<Endpoint, TransportError> Endpoint::create(EndpointConfig cfg, std::optional<ServerConfig> server,
                                                         std::shared_ptr<PollSocket> socket, rt::Executor ex,
                                                         rt::Clock clock) {
  auto transport = poll_socket_transport(std::move(socket), clock);
  return create(cfg, std::move(server), std::move(transport), std::move(ex), std::move(clock));
}

void start_driver(const std::shared_ptr<EndpointShared>& ep, const std::shared_ptr<ConnState>& st) {
  if (!st->own) return;
  // It ends by itself once the connection is gone or the endpoint stopped.
  rt::SpawnOptions opts;
  // The sender moves into the task, so this is to be called once per connection.
  rt::spawn(*st->own, conn_drive_loop(ep, st, std::move(st->sender)), opts).detach();
}

void Endpoint::spread_connections(std::vector<rt::Executor> executors) const {
  std::lock_guard lk(inner_->shared->mu);
  // Old slots may lie beyond the new list and would index past the load counts in add(). Running
  // connections keep their executor; the new list applies to later ones.
  for (const auto& [h, st] : inner_->shared->conns) st->spread_slot = 0;
  inner_->shared->spread = std::move(executors);
}

SocketAddr Endpoint::local_addr() const { return inner_->shared->transport->local_addr(); }

std::size_t Endpoint::stored_tokens() const {
  std::lock_guard lk(inner_->shared->mu);
  std::size_t n = 0;
  for (const auto& [name, q] : inner_->shared->tokens) n += q.size();
  return n;
}

std::size_t Endpoint::stored_sessions() const {
  std::lock_guard lk(inner_->shared->mu);
  std::size_t n = 0;
  for (const auto& [name, q] : inner_->shared->sessions) n += q.size();
  return n;
}

EndpointStats Endpoint::stats() const {
  std::lock_guard lk(inner_->shared->mu);
  return inner_->shared->core.stats();
}

std::size_t Endpoint::connection_count() const {
  std::lock_guard lk(inner_->shared->mu);
  return inner_->shared->conns.size();
}

void Endpoint::set_server_config(std::optional<ServerConfig> server) const {
  std::lock_guard lk(inner_->shared->mu);
  inner_->shared->core.set_server_config(std::move(server));
}

namespace {

// Waits for the handshake of `st` (or its failure).
rt::awaitable<util::Result<void, ConnectError>> wait_handshake(std::shared_ptr<EndpointShared> ep,
                                                               std::shared_ptr<ConnState> st) {
  // Looks, takes a ticket and waits, in that order and with the first two under one lock, so a
  // change between look and wait is not lost. The other waiting loops of the handles follow the
  // same pattern.
  for (;;) {
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(st->mu);
      // A handshake that completed counts even if the close came with it:
      // the caller gets the peer's identity and sees the close reason.
      if (st->handshake_done) co_return util::Result<void, ConnectError>{};
      if (st->closed || ep->stopped) co_return std::unexpected(ConnectError{st->closed, std::nullopt});
      ticket = st->changed.notified();
    }
    co_await ticket->wait();
  }
}

}  // namespace

rt::awaitable<util::Result<Connection, ConnectError>> Endpoint::connect(ClientConfig cfg, SocketAddr remote) const {
  auto ep = inner_->shared;
  std::shared_ptr<ConnState> st;
  {
    std::lock_guard lk(ep->mu);
    if (ep->closed) co_return std::unexpected(ConnectError{std::nullopt, TransportError(ErrorCode::InternalError, "endpoint closed")});
    // A token or session of the caller's own goes before a stored one. They are looked up by
    // server name, the key process() stores them under.
    if (cfg.token.empty()) cfg.token = EndpointShared::take(ep->tokens, cfg.server_name);
    if (cfg.session.empty()) cfg.session = EndpointShared::take(ep->sessions, cfg.server_name);
    auto h = ep->core.connect(cfg, remote, ep->clock.now());
    if (!h) co_return std::unexpected(ConnectError{std::nullopt, h.error()});
    st = ep->add(*h);
    // Set before the endpoint's lock is released: process() needs that lock, so it cannot store a
    // token before the name is known.
    st->server_name = cfg.server_name;
    start_driver(ep, st);
    ep->wake_driver(*st);
  }
  // Made before the wait, so a failed or abandoned handshake closes the connection through
  // ~ConnRef.
  auto ref = std::make_shared<ConnRef>();
  ref->ep = ep;
  ref->st = st;
  auto r = co_await wait_handshake(ep, st);
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(ref));
}

rt::awaitable<std::optional<Incoming>> Endpoint::accept() const {
  auto ep = inner_->shared;
  for (;;) {
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(ep->mu);
      while (!ep->incoming.empty()) {
        auto [id, info] = ep->incoming.front();
        ep->incoming.pop_front();
        if (ep->core.incoming(id)) co_return Incoming(ep, id, info);  // else timed out meanwhile
      }
      if (ep->closed) co_return std::nullopt;
      ticket = ep->incoming_changed.notified();
    }
    co_await ticket->wait();
  }
}

void Endpoint::close(std::uint64_t code, std::string_view reason) const {
  auto& ep = inner_->shared;
  std::lock_guard lk(ep->mu);
  // Not `stopped`: the driver keeps running to send the close packets and serve the timers until
  // the connections are gone, which wait_idle() awaits.
  ep->closed = true;
  Instant now = ep->clock.now();
  const auto conns = ep->conns;  // process() may remove from it
  for (const auto& [h, st] : conns) {
    std::lock_guard cl(st->mu);
    if (auto* c = ep->conn(*st); c && !c->close_reason()) c->close(code, reason, now);
    ep->process(h);
    if (st->own) st->wake.notify_waiters();
  }
  for (auto& [id, info] : ep->incoming) ep->core.refuse(id);
  ep->incoming.clear();
  ep->incoming_changed.notify_waiters();
  ep->wake.notify_waiters();
}

rt::awaitable<void> Endpoint::wait_idle() const {
  auto ep = inner_->shared;
  for (;;) {
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(ep->mu);
      if (ep->conns.empty() || ep->stopped) co_return;
      ticket = ep->conns_changed.notified();
    }
    co_await ticket->wait();
  }
}

// ------------------------------------------------------------------ incoming

rt::awaitable<util::Result<Connection, ConnectError>> Incoming::accept() {
  auto ep = ep_;
  std::shared_ptr<ConnState> st;
  {
    std::lock_guard lk(ep->mu);
    if (decided_) co_return std::unexpected(ConnectError{std::nullopt, TransportError(ErrorCode::InternalError, "already decided")});
    // Set even if the core then fails, so the destructor does not decide a second time. After this
    // block the coroutine uses its locals alone, so the Incoming may go while it waits.
    decided_ = true;
    auto h = ep->core.accept(id_, ep->clock.now());
    if (!h) co_return std::unexpected(ConnectError{std::nullopt, h.error()});
    st = ep->add(*h);
    {
      std::lock_guard cl(st->mu);
      ep->process(*h);
    }
    start_driver(ep, st);
    ep->wake_driver(*st);
  }
  auto ref = std::make_shared<ConnRef>();
  ref->ep = ep;
  ref->st = st;
  auto r = co_await wait_handshake(ep, st);
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(ref));
}

Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    // An undecided attempt held here would be lost, so it is ignored first. Marking `o` as decided
    // keeps its destructor from ignoring the attempt that moved.
    if (!decided_ && ep_) ignore();
    ep_ = std::move(o.ep_);
    id_ = o.id_;
    info_ = o.info_;
    decided_ = std::exchange(o.decided_, true);
  }
  return *this;
}

Incoming::~Incoming() {
  if (!decided_ && ep_) ignore();
}

bool Incoming::retry() {
  std::lock_guard lk(ep_->mu);
  if (decided_) return false;
  bool ok = ep_->core.retry(id_, ep_->clock.now());
  // After a failed retry the attempt stays undecided, and the caller can still accept or refuse
  // it.
  if (ok) decided_ = true;
  ep_->wake.notify_waiters();
  return ok;
}

void Incoming::refuse() {
  std::lock_guard lk(ep_->mu);
  if (decided_) return;
  decided_ = true;
  ep_->core.refuse(id_);
  ep_->wake.notify_waiters();
}

void Incoming::ignore() {
  std::lock_guard lk(ep_->mu);
  if (decided_) return;
  decided_ = true;
  // No wake, unlike refuse(): ignoring leaves the driver nothing to send.
  ep_->core.ignore(id_);
}

// ------------------------------------------------------------------ connection

std::uint64_t Connection::stable_id() const { return ref_->st->stable_id; }
Side Connection::side() const { return ref_->st->side; }

std::string Connection::alpn() const {
  std::lock_guard lk(ref_->st->mu);
  return ref_->st->alpn;
}

bool Connection::resumed() const {
  std::lock_guard lk(ref_->st->mu);
  return ref_->st->resumed;
}

std::vector<Buffer> Connection::peer_certificates() const {
  std::lock_guard lk(ref_->st->mu);
  return ref_->st->peer_certs;
}

SocketAddr Connection::remote_address() const {
  std::lock_guard lk(ref_->st->mu);
  auto* c = ref_->ep->conn(*ref_->st);
  return c ? c->remote_address() : SocketAddr{};
}

PathStats Connection::stats() const {
  std::lock_guard lk(ref_->st->mu);
  auto* c = ref_->ep->conn(*ref_->st);
  return c ? c->path_stats() : ref_->st->final_stats;
}

WeakConnection Connection::downgrade() const {
  WeakConnection w;
  w.ref_ = ref_;
  w.id_ = ref_->st->stable_id;
  return w;
}

std::optional<Connection> WeakConnection::upgrade() const {
  // Fails once the last ConnRef is gone, even while streams still hold the ConnState.
  auto r = ref_.lock();
  if (!r) return std::nullopt;
  return Connection(std::move(r));
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  auto& ep = ref_->ep;
  BothLocks lk(*ep, *ref_->st);
  if (auto* c = ep->conn(*ref_->st); c && !c->close_reason()) {
    c->close(code, reason, ep->clock.now());
    ep->process(ref_->st->handle);
  }
  ep->wake_driver(*ref_->st);
}

rt::Executor Connection::executor() const { return ref_->st->own.value_or(ref_->ep->home); }

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lk(ref_->st->mu);
  return ref_->st->closed;
}

rt::awaitable<CloseReason> Connection::closed() const {
  // Copies the endpoint and the state but not `ref_`, so waiting for the close does not itself
  // keep the connection open.
  auto ep = ref_->ep;
  auto st = ref_->st;
  for (;;) {
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(st->mu);
      if (st->closed) co_return *st->closed;
      if (ep->stopped) co_return CloseReason(CloseReason::Kind::LocalApplication, 0, 0, "endpoint stopped");
      ticket = st->changed.notified();
    }
    co_await ticket->wait();
  }
}

namespace {

rt::awaitable<util::Result<StreamId, StreamIoError>> open_stream(std::shared_ptr<EndpointShared> ep,
                                                               std::shared_ptr<ConnState> st, Dir dir) {
  for (;;) {
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(st->mu);
      auto* c = ep->conn(*st);
      if (!c || c->close_reason()) co_return std::unexpected(ep->lost(*st));
      // Nothing comes back while the peer's stream limit is reached; the loop then waits for a
      // change and tries again.
      if (auto id = c->open_stream(dir)) {
        ep->wake_driver(*st);
        co_return *id;
      }
      ticket = st->changed.notified();
    }
    co_await ticket->wait();
  }
}

rt::awaitable<util::Result<StreamId, StreamIoError>> accept_stream(std::shared_ptr<EndpointShared> ep,
                                                                 std::shared_ptr<ConnState> st, Dir dir) {
  for (;;) {
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(st->mu);
      auto& q = dir == Dir::Uni ? st->incoming_uni : st->incoming_bi;
      // The queue goes first, so streams opened before a close can still be accepted after it.
      if (!q.empty()) {
        StreamId id = q.front();
        q.pop_front();
        co_return id;
      }
      if (st->closed || st->gone || ep->stopped) co_return std::unexpected(ep->lost(*st));
      ticket = st->changed.notified();
    }
    co_await ticket->wait();
  }
}

}  // namespace

rt::awaitable<util::Result<std::pair<SendStream, RecvStream>, StreamIoError>> Connection::open_bi() const {
  // Holding the ConnRef keeps the connection open while this waits for a stream, even if the
  // caller's handle goes.
  auto r = ref_;
  auto id = co_await open_stream(r->ep, r->st, Dir::Bi);
  if (!id) co_return std::unexpected(id.error());
  co_return std::pair{SendStream(r->ep, r->st, *id), RecvStream(r->ep, r->st, *id)};
}

rt::awaitable<util::Result<SendStream, StreamIoError>> Connection::open_uni() const {
  auto r = ref_;
  auto id = co_await open_stream(r->ep, r->st, Dir::Uni);
  if (!id) co_return std::unexpected(id.error());
  co_return SendStream(r->ep, r->st, *id);
}

rt::awaitable<util::Result<std::pair<SendStream, RecvStream>, StreamIoError>> Connection::accept_bi() const {
  auto r = ref_;
  auto id = co_await accept_stream(r->ep, r->st, Dir::Bi);
  if (!id) co_return std::unexpected(id.error());
  co_return std::pair{SendStream(r->ep, r->st, *id), RecvStream(r->ep, r->st, *id)};
}

rt::awaitable<util::Result<RecvStream, StreamIoError>> Connection::accept_uni() const {
  auto r = ref_;
  auto id = co_await accept_stream(r->ep, r->st, Dir::Uni);
  if (!id) co_return std::unexpected(id.error());
  co_return RecvStream(r->ep, r->st, *id);
}

// ------------------------------------------------------------------ streams

rt::awaitable<util::Result<void, StreamIoError>> SendStream::write_all(ByteView data) const {
  auto ep = ep_;
  auto st = st_;
  std::size_t at = 0;
  // `data` must stay valid until this returns, as it is read again after each wait. Empty data
  // succeeds at once without looking at the connection.
  while (at < data.size()) {
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(st->mu);
      auto* c = ep->conn(*st);
      if (!c) co_return std::unexpected(ep->lost(*st));
      // The connection may take less than offered: if it takes 1200 of 3000 bytes, the other 1800
      // are offered after the next change.
      auto n = c->write(id_, data.subspan(at));
      if (n) {
        at += *n;
        ep->wake_driver(*st);
        if (at == data.size()) break;
      } else if (n.error() != StreamError::Blocked) {
        co_return std::unexpected(stream_error(n.error(), *st, id_));
      }
      ticket = st->changed.notified();
    }
    co_await ticket->wait();
  }
  co_return util::Result<void, StreamIoError>{};
}

rt::awaitable<util::Result<void, StreamIoError>> SendStream::write_chunk(util::Bytes chunk) const {
  std::vector<util::Bytes> one;
  one.push_back(std::move(chunk));
  co_return co_await write_chunks(std::move(one));
}

rt::awaitable<util::Result<void, StreamIoError>> SendStream::write_chunks(std::vector<util::Bytes> chunks) const {
  auto ep = ep_;
  auto st = st_;
  for (;;) {
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(st->mu);
      auto* c = ep->conn(*st);
      if (!c) co_return std::unexpected(ep->lost(*st));
      // The limit is checked once for the whole call, so the chunks go in together and can carry
      // the unsent amount past it. At 1048575 bytes they are taken, at 1048576 the call waits.
      if (c->stream_send_unsent(id_) < kChunkBackpressure) {
        for (auto& chunk : chunks) {
          auto r = c->write_chunk(id_, std::move(chunk));
          if (!r) {
            // Chunks before the failing one are already queued, so the driver is woken all the
            // same.
            ep->wake_driver(*st);
            co_return std::unexpected(stream_error(r.error(), *st, id_));
          }
        }
        ep->wake_driver(*st);
        co_return util::Result<void, StreamIoError>{};
      }
      ticket = st->changed.notified();
    }
    co_await ticket->wait();
  }
}

util::Result<void, StreamIoError> SendStream::finish() const {
  std::lock_guard lk(st_->mu);
  auto* c = ep_->conn(*st_);
  if (!c) return std::unexpected(ep_->lost(*st_));
  auto r = c->finish(id_);
  ep_->wake_driver(*st_);
  if (!r) return std::unexpected(stream_error(r.error(), *st_, id_));
  return {};
}

util::Result<void, StreamIoError> SendStream::reset(std::uint64_t code) const {
  std::lock_guard lk(st_->mu);
  auto* c = ep_->conn(*st_);
  if (!c) return std::unexpected(ep_->lost(*st_));
  auto r = c->reset(id_, code);
  ep_->wake_driver(*st_);
  if (!r) return std::unexpected(stream_error(r.error(), *st_, id_));
  return {};
}

rt::awaitable<util::Result<std::optional<std::uint64_t>, StreamIoError>> SendStream::stopped() const {
  auto ep = ep_;
  auto st = st_;
  for (;;) {
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(st->mu);
      // Looked up before the connection, so a stop code is still reported after the connection has
      // gone.
      if (auto it = st->stopped.find(id_); it != st->stopped.end()) {
        co_return std::optional<std::uint64_t>(it->second);
      }
      auto* c = ep->conn(*st);
      if (!c || c->close_reason()) co_return std::unexpected(ep->lost(*st));
      // Finished and all acknowledged: the stream is gone from the connection.
      if (c->stream_send_buffered(id_) == 0 && !c->write(id_, {}).has_value()) {
        co_return std::optional<std::uint64_t>{};
      }
      ticket = st->changed.notified();
    }
    co_await ticket->wait();
  }
}

// The result has three layers: an outer nullopt means nothing to read yet, an error ends the read,
// and an inner nullopt is the end of the stream. `ticket`, when given, is filled just in the first
// case.
std::optional<util::Result<std::optional<util::Bytes>, StreamIoError>> RecvStream::poll_read(
    std::size_t max, std::optional<rt::Notified>* ticket) const {
  std::lock_guard lk(st_->mu);
  auto* c = ep_->conn(*st_);
  if (!c) return std::unexpected(ep_->lost(*st_));
  auto r = c->read(id_, max);
  if (r) {
    // Only a read that gave the peer more credit (or ended the stream) has
    // the driver send something; waking it for every read would cost a
    // driver round per packet read.
    if (r->has_update) ep_->wake_driver(*st_);
    // Data that comes with the end is returned as data; the end shows at the next read.
    if (r->data.empty() && r->fin) return std::optional<util::Bytes>{};
    return std::optional<util::Bytes>(std::move(r->data));
  }
  if (r.error() == StreamError::UnknownStream) {
    // Freed: read to the end before, or reset by the peer.
    if (auto it = st_->reset.find(id_); it != st_->reset.end()) {
      auto e = stream_error(StreamError::Reset, *st_, id_);
      // A reset is reported once: a later read of this stream finds no code and gets the end of
      // the stream.
      st_->reset.erase(it);
      return std::unexpected(e);
    }
    return std::optional<util::Bytes>{};
  }
  if (r.error() != StreamError::Blocked) return std::unexpected(stream_error(r.error(), *st_, id_));
  // Taken under the same lock as the blocked read, so data arriving right after it still wakes the
  // reader.
  if (ticket) ticket->emplace(st_->changed.notified());
  return std::nullopt;
}

std::optional<util::Result<std::optional<util::Bytes>, StreamIoError>> RecvStream::try_read_chunk(std::size_t max) const {
  return poll_read(max, nullptr);
}

rt::awaitable<util::Result<std::optional<util::Bytes>, StreamIoError>> RecvStream::read_chunk(std::size_t max) const {
  const RecvStream self = *this;  // the caller's handle may go while this waits
  for (;;) {
    std::optional<rt::Notified> ticket;
    if (auto r = self.poll_read(max, &ticket)) co_return std::move(*r);
    co_await ticket->wait();
  }
}

rt::awaitable<util::Result<std::optional<std::size_t>, StreamIoError>> RecvStream::read(std::span<std::uint8_t> out) const {
  auto r = co_await read_chunk(out.size());
  if (!r) co_return std::unexpected(r.error());
  if (!*r) co_return std::optional<std::size_t>{};
  std::copy((*r)->begin(), (*r)->end(), out.begin());
  co_return std::optional<std::size_t>((*r)->size());
}

rt::awaitable<util::Result<void, StreamIoError>> RecvStream::read_exact(std::span<std::uint8_t> out) const {
  std::size_t at = 0;
  // Each read asks for just what is missing, so nothing beyond `out` is taken from the stream. If
  // it ends first, `read` tells how many bytes are valid: 10 wanted and 4 received give 4.
  while (at < out.size()) {
    auto r = co_await read_chunk(out.size() - at);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) {
      StreamIoError e;
      e.kind = StreamIoError::Kind::FinishedEarly;
      e.read = at;
      co_return std::unexpected(e);
    }
    std::copy((*r)->begin(), (*r)->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += (*r)->size();
  }
  co_return util::Result<void, StreamIoError>{};
}

rt::awaitable<util::Result<Buffer, StreamIoError>> RecvStream::read_to_end(std::size_t limit) const {
  Buffer all;
  for (;;) {
    auto r = co_await read_chunk(65536);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return all;
    // Checked before appending, so `all` does not pass the limit; exactly `limit` bytes are fine.
    // What was gathered is dropped with the error.
    if (all.size() + (*r)->size() > limit) {
      StreamIoError e;
      e.kind = StreamIoError::Kind::ClosedStream;
      co_return std::unexpected(e);
    }
    all.insert(all.end(), (*r)->begin(), (*r)->end());
  }
}

util::Result<void, StreamIoError> RecvStream::stop(std::uint64_t code) const {
  std::lock_guard lk(st_->mu);
  auto* c = ep_->conn(*st_);
  if (!c) return std::unexpected(ep_->lost(*st_));
  auto r = c->stop(id_, code);
  ep_->wake_driver(*st_);
  if (!r) return std::unexpected(stream_error(r.error(), *st_, id_));
  return {};
}

}  // namespace ruvo::quic::io
