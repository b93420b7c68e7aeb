// The actor's record, run loop and command handlers.
#include "ruvo/socket/remote_map/remote_state.hpp"

#include <fmt/format.h>

namespace ruvo::socket::remote_map {

namespace diag = util::diag;
namespace rt = util::rt;

// Two-way choice: a value other than Available prints as Backup.
std::string_view path_status_text(QuicPathStatus s) { return s == QuicPathStatus::Available ? "Available" : "Backup"; }

// NoServiceConfigured gives a fixed text and ignores `errors`. Other kinds join the collected
// errors with "; ", so an empty list leaves nothing after the colon.
std::string AddressLookupResolveError::display() const {
  if (kind == Kind::NoServiceConfigured) return "No address lookup service configured";
  return fmt::format("Address lookup produced no results: {}", fmt::join(errors, "; "));
}

// Names the command and at most one small value from it, so a datagram batch is never formatted.
// handle_message uses the text as a span field.
std::string command_text(const RemoteStateCommand& c) {
  struct V {
    std::string operator()(const SendDatagram&) const { return "SendDatagram(..)"; }
    std::string operator()(const AddConnection& a) const {
      return fmt::format("AddConnection({})", a.conn ? a.conn->conn_id() : 0);
    }
    std::string operator()(const ResolveRemote&) const { return "ResolveRemote(..)"; }
    std::string operator()(const RemoteInfo&) const { return "RemoteInfo(Sender { .. })"; }
    std::string operator()(const NetworkChange& n) const {
      return fmt::format("NetworkChange {{ is_major: {} }}", n.is_major);
    }
  };
  return std::visit(V{}, c);
}

std::string HolepunchAttempt::to_text() const {
  return fmt::format("HolepunchAttempt {{ when: {}ns, local_candidates: {}, remote_candidates: {} }}",
                     when.time_since_epoch().count(), socket_addr_set_text(local_candidates),
                     socket_addr_set_text(remote_candidates));
}

// Members are initialised in the order the class declares them, not in the order listed here.
// address_book is declared before deps_, so it reads `deps` before the move; local_copy_ and
// forwarders_ come after it and must read deps_. Moving deps_ above address_book in the class
// would hand the book moved-from values.
RemoteStateActor::RemoteStateActor(const EndpointId& id, RemoteStateDeps deps)
    : endpoint_id(id),
      address_book(deps.metrics, deps.clock),
      deps_(std::move(deps)),
      local_copy_(deps_.local_direct_addrs.get()),
      forwarders_(deps_.executor),
      path_events_(rt::mpsc::channel<PathEvents>(kMergedEventsCapacity)),
      nat_events_(rt::mpsc::channel<NatEvents>(kMergedEventsCapacity)),
      closed_connections_(rt::mpsc::channel<Closes>(kMergedEventsCapacity)),
      no_lookup_(rt::mpsc::channel<AddressLookupResult>(1)) {}

// Besides returning the set it refreshes local_copy_, which on_send_datagram compares destinations
// with. A null value from the watcher gives an empty set.
SocketAddrSet RemoteStateActor::read_local_candidates() {
  local_copy_ = deps_.local_direct_addrs.get();
  return local_copy_ ? *local_copy_ : SocketAddrSet{};
}

// ---------------------------------------------------------------- run loop

rt::awaitable<RemoteStateActor::RunOutput> RemoteStateActor::run(std::unique_ptr<RemoteStateActor> self,
                                                                 rt::mpsc::Receiver<RemoteStateCommand> inbox,
                                                                 std::vector<RemoteStateCommand> initial,
                                                                 rt::CancellationToken token) {
  // `self` is a parameter of the coroutine, so its frame owns the actor and this reference holds
  // until the coroutine ends.
  auto& a = *self;
  const rt::Clock clock = a.deps_.clock;
  diag::trace(kRemoteStateTarget, "actor started");
  SendTasks send_tasks(a.deps_.executor);
  // Commands passed in at the start are handled in order before the inbox is first read, so they
  // keep their place ahead of newer ones.
  for (auto& c : initial) a.handle_message(std::move(c), send_tasks);
  initial.clear();
  Instant idle_deadline = clock.now() + kIdleTimeout;
  rt::Interval holepunch_interval = clock.interval(kHolepunchInterval);

  for (;;) {
    // The deadline moves at the top of each busy turn, not when work ends. If a turn starts at 80
    // s with one connection, the deadline is 140 s; if that connection closes at 90 s and nothing
    // new comes, the actor ends at 140 s, which is 50 s later.
    if (!a.connections.empty() || !inbox.is_empty() || a.address_book.has_pending_resolve())
      idle_deadline = clock.now() + kIdleTimeout;
    Instant now = clock.now();
    // The arm below needs a receiver even while no lookup runs, because the arms are built before
    // their conditions count. The reference is bound anew each turn since handlers may reset or
    // replace lookup_stream.
    auto& lookup_rx = a.lookup_stream ? *a.lookup_stream : a.no_lookup_.second;
    // When several arms are ready the lowest index wins. Cancellation comes first, and finished
    // sends are collected before the next command so that their slots are free for a new datagram.
    // The idle timer is last, so ready work goes ahead of it. value_or(now) only gives the
    // disabled timer arms a valid instant to be built from.
    auto r = co_await rt::select_biased(
        token.cancelled_arm(),                                                        // 0
        rt::when(!send_tasks.set().is_empty(), send_tasks.set().join_next_arm()),     // 1
        inbox.recv_arm(),                                                             // 2
        a.path_events_.second.recv_arm(),                                             // 3
        a.nat_events_.second.recv_arm(),                                              // 4
        a.closed_connections_.second.recv_arm(),                                      // 5
        a.deps_.local_direct_addrs.updated_arm(),                                     // 6
        rt::when(a.scheduled_open_path.has_value(), clock.at(a.scheduled_open_path.value_or(now))),  // 7
        rt::when(a.scheduled_holepunch.has_value(), clock.at(a.scheduled_holepunch.value_or(now))),  // 8
        rt::when(a.lookup_stream.has_value(), lookup_rx.recv_arm()),                  // 9
        holepunch_interval.tick_arm(),                                                // 10
        clock.at(idle_deadline));                                                     // 11
    bool leave = false;
    switch (r.index()) {
      case 0:
        diag::trace(kRemoteStateTarget, "actor cancelled");
        leave = true;
        break;
      // Joining already took the finished task out of the set, which is what lowers its length
      // below the limit. The result itself is not looked at.
      case 1:
        break;
      case 2: {
        auto& m = std::get<2>(r);
        // An empty receive means the inbox has closed, so no further command can come and the
        // actor ends.
        if (!m) {
          leave = true;
          break;
        }
        a.handle_message(std::move(*m), send_tasks);
        break;
      }
      case 3: {
        auto& e = std::get<3>(r);
        if (e) a.handle_path_event(e->first, std::move(e->second));
        break;
      }
      case 4: {
        auto& e = std::get<4>(r);
        if (e) {
          diag::trace(kRemoteStateTarget, "remote addrs updated, triggering holepunching",
                      {{"id", fmt::format("ConnId({})", e->first)},
                       {"evt", fmt::format("{}({})",
                                           e->second.kind == NatTraversalEvent::Kind::AddressAdded ? "AddressAdded"
                                                                                                  : "AddressRemoved",
                                           e->second.address.to_string())}});
          // Both kinds of event start the same round, and the event's contents go no further than
          // the trace. That is why the default event made for a lagged marker is good enough here.
          a.do_holepunching();
        }
        break;
      }
      case 5: {
        auto& e = std::get<5>(r);
        if (e) a.handle_connection_closed(e->first, e->second);
        break;
      }
      case 6:
        if (!std::get<6>(r)) {
          diag::trace(kRemoteStateTarget, "direct address watcher disconnected, shutting down");
          leave = true;
          break;
        }
        a.handle_local_addrs_update();
        diag::trace(kRemoteStateTarget, "local addrs updated, triggering holepunching");
        a.do_holepunching();
        break;
      case 7:
        a.run_scheduled_path_open();
        break;
      case 8:
        diag::trace(kRemoteStateTarget, "triggering scheduled holepunching");
        // Cleared before the round, so a new time set during it is kept. If it stayed set, the
        // past instant would make this arm ready again on each turn.
        a.scheduled_holepunch.reset();
        a.do_holepunching();
        break;
      case 9: {
        // An empty item means the lookup's channel has ended. It is passed on as nullopt so that
        // the handler drops the stream and its arm is switched off.
        auto& item = std::get<9>(r);
        if (item) a.handle_address_lookup_item(std::move(*item));
        else a.handle_address_lookup_item(std::nullopt);
        break;
      }
      case 10:
        a.check_connections_need_holepunch();
        break;
      case 11:
        // Checked again because the timer can also run out in a turn that began busy, for example
        // when a connection stays quiet for the full 60 s.
        if (a.connections.empty() && inbox.is_empty() && !a.address_book.has_pending_resolve()) {
          diag::trace(kRemoteStateTarget, "idle timeout expired and still idle: terminate actor");
          leave = true;
        } else {
          idle_deadline = clock.now() + kIdleTimeout;
        }
        break;
    }
    if (leave) break;
  }

  // Closing first: a send either landed before and comes back here, or
  // fails and stays with its sender.
  inbox.close();
  std::vector<RemoteStateCommand> left;
  // The length is read once, after the close, so it bounds the loop. What is taken out here was
  // never handled and goes back to the caller in arrival order.
  for (std::size_t n = inbox.len(); n > 0; --n) {
    auto m = inbox.try_recv();
    if (!m) break;
    left.push_back(std::move(*m));
  }
  diag::trace(kRemoteStateTarget, "actor terminating");
  co_return RunOutput(a.endpoint_id, std::move(left));
}

// ---------------------------------------------------------------- commands

void RemoteStateActor::handle_message(RemoteStateCommand cmd, SendTasks& send_tasks) {
  // The command's text must be made before the visit below, whose handlers move the payload out.
  // Send tasks started inside inherit this span.
  diag::Span span(diag::Level::Info, kRemoteStateTarget, "handle_message",
                  {{"msg", command_text(cmd)}, {"send_tasks", send_tasks.len()}});
  auto guard = span.enter();
  struct V {
    RemoteStateActor& a;
    SendTasks& t;
    void operator()(SendDatagram& c) { a.on_send_datagram(std::move(c), t); }
    void operator()(AddConnection& c) { a.on_add_connection(std::move(c)); }
    void operator()(ResolveRemote& c) { a.on_resolve_remote(std::move(c)); }
    void operator()(RemoteInfo& c) {
      // The snapshot lists each path in the address book, and in_use means its status is Open. A
      // relay is reported by its URL without the endpoint id. The last branch dereferences
      // custom_addr() without a test because IP and relay are ruled out by then.
      RemoteSnapshot snap{a.endpoint_id, {}};
      for (auto& [k, st] : a.address_book.paths()) {
        bool open = st.status.kind == PathStatus::Kind::Open;
        if (auto* ip = k.ip_addr()) snap.addrs.push_back({TransportAddress(*ip), open});
        else if (auto* r = k.relay_path()) snap.addrs.push_back({TransportAddress(r->url), open});
        else snap.addrs.push_back({TransportAddress(*k.custom_addr()), open});
      }
      (void)c.reply.send(std::move(snap));
    }
    void operator()(NetworkChange& c) { a.on_network_change(c.is_major); }
  };
  std::visit(V{*this, send_tasks}, cmd);
}

void RemoteStateActor::on_send_datagram(SendDatagram cmd, SendTasks& send_tasks) {
  boost::container::small_vector<NetworkPath, 8> dests;
  if (selected_path) {
    diag::trace(kRemoteStateTarget, "sending datagram to selected path", {{"addr", selected_path->to_text()}});
    dests.push_back(without_local(*selected_path));
  } else {
    // The level is tested first so that the path texts are not built for each datagram when nobody
    // reads them.
    if (diag::enabled(diag::Level::Trace, kRemoteStateTarget)) {
      std::vector<std::string> all;
      for (auto& [k, _] : address_book.paths()) all.push_back(k.to_text());
      diag::trace(kRemoteStateTarget, "sending datagram to all known paths",
                  {{"paths", fmt::format("[{}]", fmt::join(all, ", "))}});
    }
    if (address_book.paths().empty())
      diag::warn(kRemoteStateTarget, "Cannot send datagrams: No paths to remote endpoint known");
    for (auto& [k, _] : address_book.paths()) {
      if (auto* ip = k.ip_addr()) {
        // Compares with the copy taken at the last read_local_candidates call, not with the
        // watcher's present value. A null copy filters nothing out.
        bool own = false;
        if (local_copy_)
          for (auto& mine : *local_copy_)
            if (transports::socket_addr_eq(mine, *ip)) own = true;
        if (own) {
          diag::trace(kRemoteStateTarget, "not sending datagram to our own address",
                      {{"sockaddr", ruvo_base::socket_addr_to_text(*ip)}});
          continue;
        }
        dests.push_back(ip_path(*ip));
      } else if (auto* r = k.relay_path()) {
        dests.push_back(relay_path(r->url, r->endpoint_id));
      } else {
        dests.push_back(custom_path(*k.custom_addr()));
      }
    }
  }
  // Reached with an empty list when the book is empty or holds nothing but our own addresses. No
  // task slot is used then.
  if (dests.empty()) return;
  // Handlers may not wait, so a datagram over the limit is dropped, not queued. With 16 tasks
  // unfinished, the 17th datagram ends here.
  if (send_tasks.full()) {
    diag::debug(kRemoteStateTarget, "dropping datagram: send task limit reached");
    return;
  }
  // The task gets its own sender, batch and destinations, so it needs nothing from the actor while
  // it runs.
  send_tasks.add(datagram_send_task(deps_.clock, std::move(cmd.sender), std::move(cmd.batch), std::move(dests)));
}

void RemoteStateActor::start_forwarders(ConnId id, QuicConn& conn) {
  // These coroutine lambdas capture nothing and take all they need by value. Parameters are stored
  // in the coroutine frame, while captures would stay in the lambda object, which is gone once
  // this function returns. Each loop ends when its source ends or the merged channel closes.
  auto fwd_events = [](ConnId id, quic::io::PathEvents rx, rt::mpsc::Sender<PathEvents> tx) -> rt::awaitable<void> {
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) co_return;
      PathEvents out(id, std::move(*item));
      if (!co_await tx.send(std::move(out))) co_return;
    }
  };
  auto fwd_nat = [](ConnId id, quic::io::NatTraversalEvents rx, rt::mpsc::Sender<NatEvents> tx) -> rt::awaitable<void> {
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) co_return;
      // A lagged marker still says the remote's addresses changed.
      NatTraversalEvent ev = std::holds_alternative<NatTraversalEvent>(*item) ? std::get<NatTraversalEvent>(*item)
                                                                              : NatTraversalEvent{};
      NatEvents out(id, ev);
      if (!co_await tx.send(std::move(out))) co_return;
    }
  };
  // A connection closes once, so this one has no loop: it waits, forwards the id with the close
  // information and ends.
  auto fwd_close = [](ConnId id, quic::io::CloseFuture fut, rt::mpsc::Sender<Closes> tx) -> rt::awaitable<void> {
    auto info = co_await fut.wait();
    Closes out(id, std::move(info));
    (void)co_await tx.send(std::move(out));
  };
  // The streams are taken from `conn` here, before the task starts, so no forwarder holds a
  // reference to the connection. The actor tells the merged items apart by the id sent along.
  auto a = fwd_events(id, conn.path_events(), path_events_.first);
  forwarders_.spawn(std::move(a));
  auto b = fwd_nat(id, conn.nat_traversal_events(), nat_events_.first);
  forwarders_.spawn(std::move(b));
  auto c = fwd_close(id, conn.close_future(), closed_connections_.first);
  forwarders_.spawn(std::move(c));
}

void RemoteStateActor::on_add_connection(AddConnection cmd) {
  auto [actor_side, conn_side] = path_watcher_new();
  deps_.metrics->num_conns_opened++;
  auto& conn = *cmd.conn;
  ConnId id = conn.conn_id();
  // A record under the same id has to go first, because emplace below leaves an existing entry as
  // it is.
  connections.erase(id);
  start_forwarders(id, conn);
  auto local = read_local_candidates();
  update_local_nat_candidates(conn, local);
  // The record holds a weak reference, so the actor does not keep the connection alive. `rec`
  // stays valid below because std::map does not move its elements.
  auto& rec = connections.emplace(id, ConnRecord{conn.downgrade(), std::move(actor_side), {}, false}).first->second;
  // A connection may arrive without path 0. Its record is still kept, and a path opened later is
  // reported through the path events.
  if (conn.has_path(0)) {
    auto first = handle_path_opened(id, rec, conn, 0);
    if (first && !is_relay(*first) && conn.side() == ConnSide::Client) {
      // The relay paths are copied out before any is opened, so open_path does not run inside a
      // loop over the address book.
      std::vector<NetworkPath> relays;
      for (auto& [k, _] : address_book.paths())
        if (auto* r = k.relay_path()) relays.push_back(relay_path(r->url, r->endpoint_id));
      for (auto& p : relays) open_path(id, rec, conn, p);
    }
  }
  // Hole punching and selection both run before the reply, so the requester gets its handle after
  // the new connection has been taken into account.
  do_holepunching();
  select_path();
  (void)cmd.reply.send(std::move(conn_side));
}

void RemoteStateActor::on_resolve_remote(ResolveRemote cmd) {
  // The addresses go in before the request is queued, so the request meets a book that already
  // holds them.
  address_book.add_addressing_info(cmd.addrs, endpoint_id, Source::application());
  address_book.queue_resolve_request(std::move(cmd.reply));
  // A selected path makes a lookup needless, and a running lookup serves later requests too.
  if (!selected_path && !lookup_stream) {
    if (deps_.address_lookup) {
      lookup_stream.emplace(deps_.address_lookup->resolve(endpoint_id));
    } else {
      // No service: a lookup that fails at once.
      auto [tx, rx] = rt::mpsc::channel<AddressLookupResult>(1);
      (void)tx.try_send(AddressLookupResolveError{AddressLookupResolveError::Kind::NoServiceConfigured, {}});
      // The error travels the same way as a real result: the run loop receives it and
      // handle_address_lookup_item answers the waiting requests.
      lookup_stream.emplace(std::move(rx));
    }
  }
}

void RemoteStateActor::on_network_change(bool is_major) {
  for (auto& [id, rec] : connections) {
    // The weak reference is empty once the connection is gone. Its record may still be here until
    // the close event is handled.
    auto conn = rec.conn.lock();
    if (!conn) continue;
    for (auto& [pid, np] : rec.path_id_map) {
      // path_id_map can be behind the connection, which may have dropped a path whose event is
      // still on its way.
      if (!conn->has_path(pid)) continue;
      if (auto r = conn->ping_path(pid); !r)
        diag::warn(kRemoteStateTarget, "failed to ping path",
                   {{"err", r.error().display()}, {"path_id", pid}, {"addr", np.to_text()}});
    }
  }
  if (is_major) do_holepunching();
}

void RemoteStateActor::handle_address_lookup_item(std::optional<AddressLookupResult> item) {
  if (!item) {
    // The stream ended without an error, so requests still waiting are settled without one before
    // the lookup is dropped.
    address_book.resolve_pending_requests(std::nullopt);
    lookup_stream.reset();
    return;
  }
  if (auto* err = std::get_if<AddressLookupResolveError>(&*item)) {
    if (err->kind == AddressLookupResolveError::Kind::NoServiceConfigured)
      diag::trace(kRemoteStateTarget, "Address Lookup not configured");
    else
      diag::debug(kRemoteStateTarget, "Address Lookup failed: " + err->display());
    address_book.resolve_pending_requests(*err);
    lookup_stream.reset();
    return;
  }
  auto& it = std::get<AddressLookupItem>(*item);
  // An item for another endpoint is dropped, but the lookup goes on and may still bring the right
  // one.
  if (it.endpoint_id != endpoint_id) {
    diag::warn(kRemoteStateTarget, "Address Lookup emitted item for wrong remote endpoint",
               {{"item", it.endpoint_id.fmt_short()}});
    return;
  }
  // The provenance is stored as the source of these addresses. The stream stays open, since more
  // items can follow.
  address_book.add_addressing_info(it.addrs, endpoint_id, Source::address_lookup(it.provenance));
}

// ---------------------------------------------------------------- send tasks

rt::awaitable<void> datagram_send_task(rt::Clock clock, std::shared_ptr<DatagramSender> sender,
                                       DatagramBatch batch, boost::container::small_vector<NetworkPath, 8> dests) {
  // One deadline for the whole task: the destinations share the 3 s and do not get 3 s each.
  Instant deadline = clock.now() + kSendTimeout;
  auto ex = co_await boost::asio::this_coro::executor;
  // The sends share one read-only batch, and each holds a reference, so it lives as long as the
  // last of them.
  auto shared_batch = std::make_shared<const DatagramBatch>(std::move(batch));
  rt::TaskSet<void> sends(ex);
  auto one = [](std::shared_ptr<DatagramSender> s, std::shared_ptr<const DatagramBatch> b,
                NetworkPath dst) -> rt::awaitable<void> {
    auto r = co_await s->send(dst, *b);
    // A failed send is logged and ends by itself; the sends to other destinations carry on.
    if (!r) {
      std::string err = fmt::format("failed to send datagram to {}: {}", dst.to_text(), r.error().display());
      diag::debug(kRemoteStateTarget, "failed to send datagram: " + err, {{"target", dst.to_text()}});
    }
  };
  for (auto& d : dests) {
    auto aw = one(sender, shared_batch, d);
    sends.spawn(std::move(aw), {.span = diag::Span::current(), .token = {}, .own_strand = false});
  }
  for (;;) {
    // Joining comes first, so sends that finished right at the deadline are still collected before
    // the timeout is taken.
    auto r = co_await rt::select_biased(sends.join_next_arm(), clock.at(deadline));
    if (r.index() == 0) {
      if (!std::get<0>(r)) co_return;  // every send finished
      continue;
    }
    // Unfinished sends are dropped with the set.
    diag::debug(kRemoteStateTarget, "Datagram send timed out");
    co_return;
  }
}

}  // namespace ruvo::socket::remote_map
