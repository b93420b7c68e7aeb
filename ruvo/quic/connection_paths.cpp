// Paths of a multipath connection: path ids and their connection ids,
// opening (client) and accepting (server) paths, validation, status,
// abandoning and discarding, idle time-outs and keep-alives, the multipath
// frames both ways, and the path operations of the public `Connection`.
#include <algorithm>

#include "ruvo/quic/connection_impl.hpp"

namespace ruvo::quic {

const char* path_status_name(PathStatus s) { return s == PathStatus::Available ? "Available" : "Backup"; }

const char* path_error_name(PathError e) {
  switch (e) {
    case PathError::MultipathNotNegotiated: return "multipath not negotiated";
    case PathError::ClosedPath: return "closed path";
    case PathError::LastOpenPath: return "could not close last open path";
  }
  return "?";
}

// The code is printed for the two kinds that carry one: our application's close code and the code
// the peer sent. In this code the other kinds are built with 0, so it is left out.
std::string PathAbandonReason::display() const {
  switch (kind) {
    case Kind::ApplicationClosed: return "application closed (code " + std::to_string(error_code) + ")";
    case Kind::ValidationFailed: return "validation failed";
    case Kind::TimedOut: return "timed out";
    case Kind::UnusableAfterNetworkChange: return "unusable after network change";
    case Kind::RemoteAbandoned: return "remote abandoned (code " + std::to_string(error_code) + ")";
  }
  return "?";
}

namespace {

// Either side can demote a path: our own status or the one the peer announced is enough. An unset
// remote status does not compare equal to Backup, so a path the peer has said nothing about counts
// as available.
bool is_backup(const Path& p) {
  return p.status == PathStatus::Backup || p.remote_status == PathStatus::Backup;
}

// Whether a path can carry data now: open, validated, and not failing.
bool usable(const Path& p) { return !p.abandoned && p.validated && (p.id == 0 || p.established) && p.pto_count < 2; }

// The id is stored in both the outer event and its payload. Callers add the fields that depend on
// the kind, such as status, reason or stats, before emitting.
Event path_event(PathEvent::Kind k, PathId id) {
  Event e{Event::Kind::Path};
  e.path = id;
  e.path_event.kind = k;
  e.path_event.id = id;
  return e;
}

}  // namespace

// ---------------------------------------------------------------- state

bool Connection::Impl::carries_app_data_among(const Path& p) const {
  // Unlike usable(), this leaves out the PTO count, so a path with probes outstanding may still
  // carry data. Path 0 has no Established step, hence the exception for it.
  if (p.abandoned || !p.validated || (p.id != 0 && !p.established)) return false;
  if (!is_backup(p)) return true;
  // A backup path carries data only while no available path can.
  return std::none_of(paths.begin(), paths.end(),
                      [&](const auto& q) { return q.get() != &p && usable(*q) && !is_backup(*q); });
}

// Abandoned paths stay in `paths` until they are discarded, so paths.size() would count too many
// for the limit and last-path checks.
std::size_t Connection::Impl::open_path_count() const {
  return static_cast<std::size_t>(std::count_if(paths.begin(), paths.end(), [](const auto& p) { return !p->abandoned; }));
}

// The longest probe timeout among the open paths, used by abandon_path to decide how long an
// abandoned path's state is kept.
Duration Connection::Impl::largest_pto() const {
  Duration d{0};
  for (const auto& p : paths) {
    // Path 0 counts even when abandoned. Its record is never erased, so the result does not fall
    // to zero when the last open path has just been marked abandoned.
    if (!p->abandoned || p->id == 0) d = std::max(d, pto_duration(*p, true));
  }
  return d;
}

// Tops up our connection ids for the path ids both sides allow, and can be called again at any
// time: a path id that already has enough is left as it is. It runs when either maximum rises and
// when the peer retires an id, and leaves the new ids in new_pending for write_path_frames.
void Connection::Impl::issue_path_cids() {
  if (!c.peer_params_) return;
  // A path id is usable only if both sides allow it. With a local maximum of 8 and a peer maximum
  // of 7, ids are issued up to path 7, and path 8 waits for the peer's MAX_PATH_ID.
  const PathId top = std::min(local_max_path_id, peer_max_path_id);
  const std::size_t want = std::min<std::size_t>(kCidsPerPath, c.peer_params_->active_connection_id_limit);
  // Path 0 is left out, as its ids are kept outside path_cids. The `id != 0` test ends the loop if
  // the increment wraps around at the largest PathId, where `id <= top` alone would hold forever.
  for (PathId id = std::max<PathId>(path_floor, 1); id <= top && id != 0; ++id) {
    // This test must come before operator[] below, which would create a fresh entry and bring a
    // spent path id back to life.
    if (id <= cids_issued_up_to && !path_cids.contains(id)) continue;  // discarded
    PathCids& pc = path_cids[id];
    if (pc.abandoned) continue;
    while (pc.local.size() < want) {
      Buffer b(cfg.cid_len);
      random_bytes(b);
      ConnectionId cid(b);
      // Sequence numbers count up separately for each path id and are not reused, so the peer can
      // tell a retransmitted id from a new one.
      const std::uint64_t seq = pc.next_local_seq++;
      pc.local[seq] = {cid, stateless_reset_token(reset_key, cid), id};
      pc.new_pending.insert(seq);
      path_cid_frames_queued = true;
      // path_of_dcid also remembers lookups that found nothing. Without a new generation, a
      // remembered miss could hide the id just added.
      ++cid_generation;
    }
    cids_issued_up_to = std::max(cids_issued_up_to, id);
  }
}

// Finds the path id that one of our connection ids was issued for, or nothing for ids outside
// path_cids, such as those of path 0. The scan is linear, so the last answer is memoised, a miss
// included. Code that adds or removes entries in `local` must bump cid_generation, or the memo
// goes stale.
std::optional<PathId> Connection::Impl::path_of_dcid(const ConnectionId& dcid) const {
  if (dcid_memo.generation == cid_generation && dcid_memo.cid == dcid) return dcid_memo.path;
  const auto found = [&]() -> std::optional<PathId> {
    for (const auto& [id, pc] : path_cids) {
      for (const auto& [seq, lc] : pc.local) {
        if (lc.cid == dcid) return id;
      }
    }
    return std::nullopt;
  }();
  dcid_memo = {dcid, found, cid_generation};
  return found;
}

// Creates the record for a path and appends it to `paths`, which holds pointers, so the returned
// reference survives later growth of the vector and ends when discard_path erases the path.
// Callers set `validated` and start the validation themselves.
Path& Connection::Impl::add_path(PathId id, const SocketAddr& remote, const SocketAddr& local) {
  auto p = std::make_unique<Path>(cfg.initial_rtt, cfg.congestion,
                                  std::min<std::uint64_t>(max_datagram, cfg.max_datagram_size));
  p->id = id;
  p->remote = remote;
  p->local = local;
  p->mtu = cfg.max_datagram_size;
  p->last_received = now;
  // Starts with the lowest sequence number the peer has given for this path id. on_path_frame
  // moves it on if the peer retires that id.
  if (auto pc = path_cids.find(id); pc != path_cids.end() && !pc->second.peer.empty()) {
    p->peer_cid_seq = pc->second.peer.begin()->first;
  }
  if (cfg.path_keep_alive_interval.count() > 0) p->keep_alive_at = now + cfg.path_keep_alive_interval;
  // A PATH_STATUS may overtake the packet that opens its path. extract() takes the stored one out
  // as it is applied, and its sequence number is kept so that an older status arriving later is
  // ignored.
  if (auto st = early_status.extract(id)) {
    p->remote_status_seq = st.mapped().sequence;
    p->remote_status = st.mapped().available ? PathStatus::Available : PathStatus::Backup;
    Event e = path_event(PathEvent::Kind::RemoteStatus, id);
    e.path_event.status = *p->remote_status;
    emit(std::move(e));
  }
  paths.push_back(std::move(p));
  return *paths.back();
}

// Maps a received packet to its path by destination id. On the server, the first packet sent to an
// unused path id's connection id opens that path. Null means that no path takes the packet.
Path* Connection::Impl::rx_path_for(const ConnectionId& dcid, const SocketAddr& from) {
  auto id = path_of_dcid(dcid);
  // Path 0's ids are not in path_cids, so an id that is not found there falls to path 0.
  if (!id) return &path0();
  // An abandoned path is still found here until it is discarded, so late packets reach its own
  // packet number space and do not open a new path.
  if (Path* p = find_path(*id)) return p;
  PathCids& pc = path_cids.at(*id);
  // Only the client opens paths, and a path id serves once.
  if (c.side_ != Side::Server || pc.used || pc.abandoned || !c.handshake_confirmed_) return nullptr;
  // The configured limit is forced into 1..kMaxPaths, so a setting of 0 still allows one path. The
  // path id is not marked used yet, so a later packet can open it once another path has gone.
  if (open_path_count() >= std::clamp<std::size_t>(cfg.max_concurrent_paths, 1, kMaxPaths)) return nullptr;
  pc.used = true;
  Path& p = add_path(*id, from, rx_local);
  // The client's address on it is unproven: the amplification limit holds
  // and no data goes until it answers.
  p.validated = false;
  start_validation(p);
  return &p;
}

// Reports Established once per path: a later validation of the same path finds `established` set
// and emits nothing. Path 0 exists from the start and has no such event.
void Connection::Impl::path_validated(Path& p) {
  if (p.id == 0 || p.established || p.abandoned) return;
  p.established = true;
  emit(path_event(PathEvent::Kind::Established, p.id));
}

// Closes a path at once for sending but keeps its record until discard_at. `why` goes to the
// application and `code` to the peer in PATH_ABANDON. The two can differ, as when we answer the
// peer's abandon with 0. Callers check beforehand that another path remains, except where a failed
// validation ends the path.
void Connection::Impl::abandon_path(Path& p, PathAbandonReason why, std::uint64_t code) {
  // Makes a second call harmless: one Abandoned event per path, and the code queued first stands.
  if (p.abandoned) return;
  p.abandoned = true;
  abandon_pending[p.id] = code;
  // What it had in flight goes again on the other paths.
  Space& sp = p.space;
  // Packets must be requeued before `sent` is cleared below, as that is the last record of what
  // they carried. The in-flight counts then go to zero, so that no loss timer or congestion state
  // waits for acknowledgements on this path.
  for (std::uint64_t pn = sp.sent.lowest(); pn < sp.sent.end(); ++pn) {
    if (const SentPacket* pkt = sp.sent.find(pn)) requeue(*pkt);
  }
  sp.sent.clear();
  sp.recently_lost.clear();
  sp.ack_eliciting_in_flight = 0;
  sp.loss_time.reset();
  sp.probes = 0;
  p.bytes_in_flight = 0;
  p.challenge.reset();
  p.challenge_pending = false;
  p.challenge_deadline.reset();
  p.responses.clear();
  p.ping_pending = false;
  p.status_pending = false;
  p.observed_pending.reset();
  if (p.id != 0) {
    // Our own ids in pc.local are kept, because path_of_dcid needs them to recognise late packets.
    // The flag stops issue_path_cids from adding more.
    PathCids& pc = path_cids[p.id];
    pc.abandoned = true;
    // The peer's ids for it count as retired.
    pc.peer.clear();
    pc.retire_pending.clear();
  }
  // Its state stays a while, so late packets are still recognised.
  p.discard_at = now + 3 * largest_pto();
  Event e = path_event(PathEvent::Kind::Abandoned, p.id);
  e.path_event.reason = why;
  emit(std::move(e));
}

// Starts from the path's running counters and fills in the values that live elsewhere: RTT,
// congestion window, bytes in flight, datagram size and ECN.
PathStats Connection::Impl::stats_of(const Path& p) const {
  PathStats s = p.stats;
  s.rtt = p.rtt.smoothed();
  s.min_rtt = p.rtt.min();
  s.cwnd = p.cc->window();
  s.bytes_in_flight = p.bytes_in_flight;
  s.max_datagram = std::min<std::size_t>(static_cast<std::size_t>(max_datagram), p.mtu);
  s.ecn = p.ecn == EcnState::Capable && cfg.ecn;
  return s;
}

// Ends the life of an abandoned path: reports its final statistics, forgets its ids and lets the
// peer use one more path id.
void Connection::Impl::discard_path(PathId id) {
  Path* p = find_path(id);
  if (!p) return;
  Event e = path_event(PathEvent::Kind::Discarded, id);
  // Taken as a copy before the path is erased, so the event stays valid however late the
  // application reads it.
  e.path_event.stats = std::make_shared<const PathStats>(stats_of(*p));
  emit(std::move(e));
  p->discard_at.reset();
  abandon_pending.erase(id);
  if (id == 0) return;  // path 0's record stays: the handshake spaces use it
  std::erase_if(paths, [&](const auto& q) { return q->id == id; });
  tx_rotation = 0;
  // With no entry left and the id not above cids_issued_up_to, the path id now reads as discarded
  // in issue_path_cids and on_path_frame, so it cannot come back.
  path_cids.erase(id);
  early_status.erase(id);
  // Without this the memo could still name the erased path id, and path_cids.at() in rx_path_for
  // would throw on the next late packet.
  ++cid_generation;
  while (path_floor <= cids_issued_up_to && !path_cids.contains(path_floor)) ++path_floor;
  // A path id gone makes room for the next one.
  if (local_max_path_id < kMaxPathId) {
    // If the maximum was 7 and path 1 is discarded, it becomes 8, so the number of path ids in
    // play stays the same while the ids themselves move on. MAX_PATH_ID tells the peer.
    ++local_max_path_id;
    max_path_id_pending = true;
    issue_path_cids();
  }
}

// ---------------------------------------------------------------- frames in

WireResult<void> Connection::Impl::on_path_frame(SpaceIdx si, const DecodedFrame& df) {
  const std::uint64_t t = df.type;
  const auto above_limit = [&](PathId id) -> WireResult<void> {
    if (id > local_max_path_id) return wire_error(ErrorCode::ProtocolViolation, "path id above our maximum", t);
    return {};
  };
  // The ids of a path id above 0 that is still known (not discarded).
  const auto cids_of = [&](PathId id) -> PathCids* {
    // Two cases are treated as discarded: an id below path_floor, and an id already issued that
    // has no entry. An id not issued yet gets an entry here, as the peer's ids may arrive before
    // ours are made. Callers check above_limit first, which bounds how many entries a peer can
    // create.
    if (id < path_floor || (id <= cids_issued_up_to && !path_cids.contains(id))) return nullptr;
    return &path_cids[id];
  };
  return std::visit(
      [&](const auto& f) -> WireResult<void> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, PathAckFrame>) {
          if (auto r = above_limit(f.path_id); !r) return r;
          Path* p = find_path(f.path_id);
          // An acknowledgement for a path already discarded, or not opened yet, is ignored without
          // an error.
          if (!p) return {};
          extension_frames_acked(f.path_id, f.ack);
          return on_ack(si, *p, f.ack);
        } else if constexpr (std::is_same_v<F, PathNewConnectionIdFrame>) {
          if (auto r = above_limit(f.path_id); !r) return r;
          if (f.path_id == 0) {
            auto r = on_new_cid(NewConnectionIdFrame{f.sequence, f.retire_prior_to, f.cid, f.reset_token});
            if (r) open_nat_paths();
            return r;
          }
          PathCids* pc = cids_of(f.path_id);
          if (!pc || pc->abandoned) return {};
          // A retransmitted frame is harmless, but the same sequence number with a different
          // connection id is a protocol violation.
          if (auto it = pc->peer.find(f.sequence); it != pc->peer.end()) {
            if (it->second.cid != f.cid) return wire_error(ErrorCode::ProtocolViolation, "sequence reused for another id", t);
            return {};
          }
          // Bounds the retirements waiting to be sent. With a limit of 4, the connection closes
          // when a new id arrives while 16 are still queued.
          if (pc->retire_pending.size() >= 4 * cfg.active_connection_id_limit) {
            return wire_error(ErrorCode::ConnectionIdLimitError, "too many ids to retire", t);
          }
          // Arrived after a frame that already retired its range, so it is not stored and goes
          // straight to be retired.
          if (f.sequence < pc->peer_retire_prior_to) {
            pc->retire_pending.insert(f.sequence);
            path_cid_frames_queued = true;
            return {};
          }
          pc->peer[f.sequence] = {f.cid, f.reset_token, f.path_id};
          // If we hold 0, 1 and 2 and receive sequence 3 with retire_prior_to 2, then 0 and 1 move
          // to retire_pending and 2 and 3 remain. A lower value than seen before changes nothing.
          if (f.retire_prior_to > pc->peer_retire_prior_to) {
            pc->peer_retire_prior_to = f.retire_prior_to;
            for (auto i = pc->peer.begin(); i != pc->peer.end();) {
              if (i->first < pc->peer_retire_prior_to) {
                pc->retire_pending.insert(i->first);
                path_cid_frames_queued = true;
                i = pc->peer.erase(i);
              } else {
                ++i;
              }
            }
          }
          // Checked after the retirements above, so a frame that replaces old ids is judged by
          // what remains and not by the brief overlap.
          if (pc->peer.size() > cfg.active_connection_id_limit) {
            return wire_error(ErrorCode::ConnectionIdLimitError, "too many connection ids for a path", t);
          }
          // If the id the path was sending to has just been retired, the path moves to the lowest
          // one left.
          if (Path* p = find_path(f.path_id); p && !pc->peer.contains(p->peer_cid_seq)) {
            p->peer_cid_seq = pc->peer.begin()->first;
          }
          open_nat_paths();
          return {};
        } else if constexpr (std::is_same_v<F, PathRetireConnectionIdFrame>) {
          if (auto r = above_limit(f.path_id); !r) return r;
          // Path 0's ids belong to the connection itself, so the frame is handed to the ordinary
          // RETIRE_CONNECTION_ID handling.
          if (f.path_id == 0) {
            bool non_probing = false;
            return on_frame(si, path0(),
                            DecodedFrame{frame_type::RetireConnectionId, RetireConnectionIdFrame{f.sequence}},
                            non_probing);
          }
          PathCids* pc = cids_of(f.path_id);
          if (!pc) return {};
          if (f.sequence >= pc->next_local_seq) return wire_error(ErrorCode::ProtocolViolation, "retiring an id never issued", t);
          auto lc = pc->local.find(f.sequence);
          // Already retired by an earlier copy of this frame.
          if (lc == pc->local.end()) return {};
          if (lc->second.cid == current_dcid) {
            return wire_error(ErrorCode::ProtocolViolation, "retiring the id this packet was sent to", t);
          }
          pc->local.erase(lc);
          ++cid_generation;
          // Replaces the retired id, so the peer keeps its full number of ids for an open path.
          if (!pc->abandoned) issue_path_cids();
          return {};
        } else if constexpr (std::is_same_v<F, PathAbandonFrame>) {
          if (auto r = above_limit(f.path_id); !r) return r;
          Path* p = find_path(f.path_id);
          if (!p) {
            // The path was never opened here. Marking its ids makes rx_path_for refuse to open it
            // and issue_path_cids stop supplying it.
            if (PathCids* pc = cids_of(f.path_id)) pc->abandoned = true;
            return {};
          }
          if (p->abandoned) return {};
          if (open_path_count() == 1) {
            // Nothing left to carry the connection.
            fail(TransportError(ErrorCode::NoError, "the last path was abandoned"));
            return {};
          }
          // The peer's code goes into the event, while our own PATH_ABANDON in reply carries 0.
          abandon_path(*p, {PathAbandonReason::Kind::RemoteAbandoned, f.error_code}, 0);
          return {};
        } else if constexpr (std::is_same_v<F, PathStatusFrame>) {
          if (auto r = above_limit(f.path_id); !r) return r;
          Path* p = find_path(f.path_id);
          if (!p) {
            // Before the path: kept for it (one per path id not used yet,
            // up to our limit).
            PathCids* pc = cids_of(f.path_id);
            if (!pc || pc->used || pc->abandoned) return {};
            // Holds one status per path id, the one with the highest sequence number, until
            // add_path takes it.
            auto [it, fresh] = early_status.try_emplace(f.path_id, f);
            if (!fresh && f.sequence > it->second.sequence) it->second = f;
            return {};
          }
          if (p->abandoned) return {};
          // Reordered or repeated: only a newer number counts.
          if (p->remote_status_seq && f.sequence <= *p->remote_status_seq) return {};
          p->remote_status_seq = f.sequence;
          p->remote_status = f.available ? PathStatus::Available : PathStatus::Backup;
          Event e = path_event(PathEvent::Kind::RemoteStatus, p->id);
          e.path_event.status = *p->remote_status;
          emit(std::move(e));
          return {};
        } else if constexpr (std::is_same_v<F, PathCidsBlockedFrame>) {
          if (auto r = above_limit(f.path_id); !r) return r;
          // For a path id already discarded the bound is UINT64_MAX, so a late frame about it
          // cannot be an error. Being blocked on exactly the next sequence number is legal, and
          // only a higher one is refused.
          const std::uint64_t next = f.path_id == 0 ? next_local_seq
                                                    : (cids_of(f.path_id) ? cids_of(f.path_id)->next_local_seq : UINT64_MAX);
          if (f.next_sequence > next) {
            return wire_error(ErrorCode::ProtocolViolation, "blocked on a connection id never to be issued", t);
          }
          return {};
        } else if constexpr (std::is_same_v<F, PathsBlockedFrame>) {
          return above_limit(f.maximum);
        } else if constexpr (std::is_same_v<F, MaxPathIdFrame>) {
          // With an initial maximum of 7 and a current one of 9, a value of 6 is an error, 8 is an
          // old frame and is ignored, and 10 raises the limit and issues ids for the new path ids.
          if (f.maximum < peer_ext.initial_max_path_id.value_or(0)) {
            return wire_error(ErrorCode::ProtocolViolation, "MAX_PATH_ID below the initial maximum", t);
          }
          if (f.maximum > peer_max_path_id) {
            peer_max_path_id = f.maximum;
            issue_path_cids();
          }
          open_nat_paths();
          return {};
        } else {
          return {};
        }
      },
      df.frame);
}

// ---------------------------------------------------------------- frames out

bool Connection::Impl::path_frames_pending(const Path& p) const {
  if (!multipath()) return false;
  if (max_path_id_pending || paths_blocked_pending) return true;
  if (std::any_of(abandon_pending.begin(), abandon_pending.end(), [&](const auto& a) { return a.first != p.id; })) {
    return true;
  }
  for (const auto& q : paths) {
    if (q->status_pending || (q->abandoned && q->space.ack_needed && q.get() != &p)) return true;
  }
  if (!path_cid_frames_queued) return false;
  for (const auto& [id, pc] : path_cids) {
    if (!pc.new_pending.empty() || !pc.retire_pending.empty()) return true;
  }
  // The flag may outlast the work, for example when a path is discarded with ids still queued.
  // Clearing it here spares later calls the scan of path_cids.
  path_cid_frames_queued = false;
  return false;
}

// Writes the queued multipath frames into a packet for `p`. `add` returns false when it does not
// take a frame. Each item is cleared only after it was taken, so an early return leaves the rest
// queued for a later packet.
void Connection::Impl::write_path_frames(Buffer&, std::size_t, Path& p, bool&,
                                         const std::function<bool(const Frame&, PathId)>& add) {
  // PATH_ABANDON goes on another path than the one abandoned.
  for (auto it = abandon_pending.begin(); it != abandon_pending.end();) {
    if (it->first == p.id) {
      ++it;
      continue;
    }
    if (!add(PathAbandonFrame{it->first, it->second}, p.id)) return;
    // Removed from the queue once written. If the packet is lost, path_frame_lost puts it back.
    it = abandon_pending.erase(it);
  }
  if (max_path_id_pending) {
    if (!add(MaxPathIdFrame{local_max_path_id}, p.id)) return;
    max_path_id_pending = false;
  }
  if (paths_blocked_pending) {
    if (!add(PathsBlockedFrame{peer_max_path_id}, p.id)) return;
    paths_blocked_pending = false;
  }
  // Late packets of an abandoned path are acknowledged on the others, so
  // the peer need not resend what already arrived.
  for (auto& q : paths) {
    Space& sp = q->space;
    if (!q->abandoned || !sp.ack_needed || sp.received.empty() || q.get() == &p) continue;
    PathAckFrame f{q->id, {}};
    // Ranges are stored in ascending order with an exclusive end, while the frame lists the
    // highest first with inclusive ends: a stored 5..9 goes out as 5 to 8.
    for (auto it = sp.received.ranges().rbegin(); it != sp.received.ranges().rend(); ++it) {
      f.ack.ranges.push_back({it->first, it->second - 1});
    }
    if (!add(f, p.id)) return;
    sp.ack_needed = false;
    sp.ack_immediate = false;
    sp.ack_deadline.reset();
  }
  for (auto& q : paths) {
    if (!q->status_pending) continue;
    if (!add(PathStatusFrame{q->status == PathStatus::Available, q->id, q->status_seq}, p.id)) return;
    // status_seq is always the number for the next frame, so the last one sent is status_seq - 1.
    // path_frame_lost relies on this.
    ++q->status_seq;
    q->status_pending = false;
  }
  if (!path_cid_frames_queued) return;
  for (auto& [id, pc] : path_cids) {
    for (auto it = pc.new_pending.begin(); it != pc.new_pending.end();) {
      // An id retired before it was ever announced is no longer in `local`, so it is dropped from
      // the queue without a frame.
      auto lc = pc.local.find(*it);
      if (lc != pc.local.end() &&
          !add(PathNewConnectionIdFrame{id, *it, 0, lc->second.cid, lc->second.token}, p.id)) {
        return;
      }
      it = pc.new_pending.erase(it);
    }
    for (auto it = pc.retire_pending.begin(); it != pc.retire_pending.end();) {
      if (!add(PathRetireConnectionIdFrame{id, *it}, p.id)) return;
      it = pc.retire_pending.erase(it);
    }
  }
  path_cid_frames_queued = false;  // all sent
}

// Queues again what a lost multipath frame carried, if it still matters. True means the frame was
// one of ours and is dealt with, even when nothing is resent; false leaves it to the caller.
bool Connection::Impl::path_frame_lost(const Frame& frame) {
  return std::visit(
      [&](const auto& f) -> bool {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, PathAbandonFrame>) {
          // discard_at is set only between abandoning and discarding. Testing it also covers path
          // 0, whose record stays after the discard.
          if (const Path* q = find_path(f.path_id); q && q->discard_at) abandon_pending[f.path_id] = f.error_code;
          return true;
        } else if constexpr (std::is_same_v<F, PathStatusFrame>) {
          // Only the latest status is worth sending again.
          if (Path* q = find_path(f.path_id); q && !q->abandoned && f.sequence + 1 == q->status_seq) {
            q->status_pending = true;
          }
          return true;
        } else if constexpr (std::is_same_v<F, MaxPathIdFrame>) {
          // If the maximum has risen since, the higher value was queued at that time and replaces
          // this one.
          if (f.maximum == local_max_path_id) max_path_id_pending = true;
          return true;
        } else if constexpr (std::is_same_v<F, PathNewConnectionIdFrame>) {
          // Not announced again if the id has been retired, or its path discarded, in the
          // meantime.
          if (auto pc = path_cids.find(f.path_id); pc != path_cids.end() && pc->second.local.contains(f.sequence)) {
            pc->second.new_pending.insert(f.sequence);
            path_cid_frames_queued = true;
          }
          return true;
        } else if constexpr (std::is_same_v<F, PathRetireConnectionIdFrame>) {
          if (auto pc = path_cids.find(f.path_id); pc != path_cids.end()) {
            pc->second.retire_pending.insert(f.sequence);
            path_cid_frames_queued = true;
          }
          return true;
        } else if constexpr (std::is_same_v<F, PathsBlockedFrame> || std::is_same_v<F, PathCidsBlockedFrame> ||
                             std::is_same_v<F, PathAckFrame>) {
          // These are not repeated as they were: an acknowledgement describes a past moment, and a
          // blocked frame is queued anew by the next open_path that hits the peer's limit.
          return true;
        } else {
          return false;
        }
      },
      frame);
}

// ---------------------------------------------------------------- timers

namespace {

// The path's own setting wins over the configured one, and zero or a negative value turns the
// time-out off.
std::optional<Duration> idle_timeout_of(const Path& p, const TransportConfig& cfg) {
  Duration d = p.idle_timeout.value_or(cfg.path_idle_timeout);
  if (d.count() <= 0) return std::nullopt;
  return d;
}

}  // namespace

// Lowers `t` to the earliest path deadline, leaving it alone if it is already earlier. An
// abandoned path contributes only its discard time, since its other timers no longer mean
// anything.
void Connection::Impl::take_path_timers(std::optional<Instant>& t) const {
  auto take = [&](std::optional<Instant> x) {
    if (x && (!t || *x < *t)) t = x;
  };
  for (const auto& p : paths) {
    take(p->discard_at);
    if (p->abandoned) continue;
    if (auto d = idle_timeout_of(*p, cfg)) take(p->last_received + *d);
    take(p->keep_alive_at);
    if (p->id != 0) {
      take(p->challenge_deadline);
      if (p->space.ack_needed) take(p->space.ack_deadline);
    }
  }
}

// Acts on the path deadlines that are due. Each path is checked in order: discard, failed
// validation, idle or failing, then keep-alive.
void Connection::Impl::handle_path_timers() {
  // Works from a copy of the ids, because discard_path erases from `paths` and would invalidate an
  // iterator over it. Each id is looked up again in its turn.
  std::vector<PathId> ids;
  for (const auto& p : paths) ids.push_back(p->id);
  for (PathId id : ids) {
    Path* pp = find_path(id);
    if (!pp) continue;
    Path& p = *pp;
    if (p.discard_at && now >= *p.discard_at) {
      discard_path(id);
      continue;
    }
    if (p.abandoned) continue;
    const bool others = std::any_of(paths.begin(), paths.end(),
                                    [&](const auto& q) { return q.get() != &p && !q->abandoned; });
    if (p.id != 0 && p.challenge_deadline && now >= *p.challenge_deadline) {
      p.challenge.reset();
      p.challenge_pending = false;
      p.challenge_deadline.reset();
      // Only a path that was never proven, or whose proof was withdrawn, is given up here. A
      // validated path merely forgets the unanswered challenge.
      if (!p.validated) {
        abandon_path(p, {PathAbandonReason::Kind::ValidationFailed, 0}, 0);
        continue;
      }
    }
    // Nothing heard for its idle time-out, or lost to PTOs while another
    // path works: given up.  The last path is the connection's to time out.
    const auto idle = idle_timeout_of(p, cfg);
    const bool silent = idle && now >= p.last_received + *idle;
    // Repeated PTOs alone are not enough: some other path must be usable, or an outage that hits
    // every path would cost paths that may recover.
    const bool failing = p.pto_count >= kPathFailurePtos &&
                         std::any_of(paths.begin(), paths.end(), [&](const auto& q) { return q.get() != &p && usable(*q); });
    if (others && multipath() && (silent || failing)) {
      // A new path that never answered failed its validation.
      const bool never_valid = p.id != 0 && !p.established;
      abandon_path(p, {never_valid ? PathAbandonReason::Kind::ValidationFailed : PathAbandonReason::Kind::TimedOut, 0},
                   abandon_code::PathUnstableOrPoor);
      continue;
    }
    if (p.keep_alive_at && now >= *p.keep_alive_at) {
      p.ping_pending = true;
      // Counted from now and not from the missed deadline, so a late call sends one ping and not a
      // burst.
      p.keep_alive_at = now + cfg.path_keep_alive_interval;
    }
  }
  // A failed validation can abandon the last open path, since that step above does not ask whether
  // others remain.
  if (multipath() && open_path_count() == 0 && c.state_ == State::Established) {
    fail(TransportError(ErrorCode::NoError, "no path left"));
  }
}

// ---------------------------------------------------------------- Connection

bool Connection::is_multipath() const { return impl_->multipath(); }

std::vector<PathId> Connection::path_ids() const {
  std::vector<PathId> out;
  for (const auto& p : impl_->paths) {
    if (!p->abandoned) out.push_back(p->id);
  }
  return out;
}

std::optional<FourTuple> Connection::path_four_tuple(PathId id) const {
  const Path* p = impl_->find_path(id);
  if (!p || p->abandoned) return std::nullopt;
  return FourTuple{p->remote, p->local};
}

std::optional<PathStatus> Connection::path_status(PathId id) const {
  const Path* p = impl_->find_path(id);
  if (!p || p->abandoned) return std::nullopt;
  return p->status;
}

std::optional<PathStatus> Connection::path_remote_status(PathId id) const {
  const Path* p = impl_->find_path(id);
  if (!p || p->abandoned) return std::nullopt;
  return p->remote_status;
}

// Client only. Returns the existing path for the same addresses, or takes the next path id and
// starts its validation. The new path carries no data until the peer answers, which is reported by
// the Established event.
util::Result<OpenedPath, OpenPathError> Connection::open_path(const FourTuple& addr, PathStatus status, Instant now) {
  Impl& m = *impl_;
  m.now = now;
  using K = OpenPathErrorKind;
  auto refuse = [](K k) { return util::unexpected(OpenPathError(k)); };
  if (is_closing() || is_closed()) return refuse(K::EndpointStopping);
  if (!m.multipath()) return refuse(K::MultipathNotNegotiated);
  if (side_ == Side::Server) return refuse(K::ServerSideNotAllowed);
  if (addr.remote.port == 0) return refuse(K::InvalidRemoteAddress);
  // Both sides of the comparison are brought to canonical form, so two spellings of one address do
  // not open two paths.
  const SocketAddr want = nat_canonical_addr(addr.remote);
  for (const auto& p : m.paths) {
    if (p->abandoned || nat_canonical_addr(p->remote) != want) continue;
    // Local addresses are compared only when both are known. A port of 0 means unspecified, and
    // then the remote address alone decides.
    if (addr.local.port != 0 && p->local.port != 0 && nat_canonical_addr(p->local) != nat_canonical_addr(addr.local)) {
      continue;
    }
    // Found before the handshake and limit checks, so asking for an address already in use
    // succeeds even when no new path could be opened.
    return OpenedPath{p->id, false};
  }
  if (!is_handshake_confirmed()) return refuse(K::MaxPathIdReached);
  if (m.open_path_count() >= std::clamp<std::size_t>(m.cfg.max_concurrent_paths, 1, kMaxPaths)) {
    return refuse(K::MaxPathIdReached);
  }
  const PathId id = m.next_path_id;
  if (id > m.local_max_path_id || id > m.peer_max_path_id || id == 0) {
    // PATHS_BLOCKED is sent only when the peer's maximum is in the way. With next id 8 and both
    // maxima at 7 it is queued; if only our own maximum is too low, the peer cannot help.
    if (id > m.peer_max_path_id) m.paths_blocked_pending = true;
    return refuse(K::MaxPathIdReached);
  }
  auto pc = m.path_cids.find(id);
  // Both directions are needed: an id of the peer's to send to and one of ours for the answers to
  // arrive on.
  if (pc == m.path_cids.end() || pc->second.peer.empty() || pc->second.local.empty()) {
    return refuse(K::RemoteCidsExhausted);
  }
  // The id is spent only after every refusal is behind us, so a refused call leaves no gap in the
  // path ids.
  ++m.next_path_id;
  pc->second.used = true;
  Path& p = m.add_path(id, addr.remote, addr.local);
  p.validated = false;
  p.status = status;
  // Available is what the peer assumes without a word.
  p.status_pending = status == PathStatus::Backup;
  m.start_validation(p);
  return OpenedPath{id, true};
}

// The application's code goes both into the local Abandoned event and to the peer. The last open
// path is refused, as closing it would leave the connection nothing to run on.
util::Result<void, PathError> Connection::close_path(PathId id, std::uint64_t error_code, Instant now) {
  Impl& m = *impl_;
  m.now = now;
  if (!m.multipath()) return util::unexpected(PathError::MultipathNotNegotiated);
  Path* p = m.find_path(id);
  if (!p || p->abandoned) return util::unexpected(PathError::ClosedPath);
  if (m.open_path_count() == 1) return util::unexpected(PathError::LastOpenPath);
  m.abandon_path(*p, {PathAbandonReason::Kind::ApplicationClosed, error_code}, error_code);
  return {};
}

util::Result<void, PathError> Connection::set_path_status(PathId id, PathStatus status) {
  Impl& m = *impl_;
  if (!m.multipath()) return util::unexpected(PathError::MultipathNotNegotiated);
  Path* p = m.find_path(id);
  if (!p || p->abandoned) return util::unexpected(PathError::ClosedPath);
  // Setting the same status again sends no frame and uses no sequence number.
  if (p->status == status) return {};
  p->status = status;
  p->status_pending = true;
  return {};
}

// Only marks the ping; it goes out with the path's next transmission.
util::Result<void, PathError> Connection::ping_path(PathId id) {
  Path* p = impl_->find_path(id);
  if (!p || p->abandoned) return util::unexpected(PathError::ClosedPath);
  p->ping_pending = true;
  return {};
}

// nullopt returns the path to the configured time-out, while a zero duration turns the time-out
// off for this path.
util::Result<void, PathError> Connection::set_path_idle_timeout(PathId id, std::optional<Duration> timeout) {
  Path* p = impl_->find_path(id);
  if (!p || p->abandoned) return util::unexpected(PathError::ClosedPath);
  p->idle_timeout = timeout;
  return {};
}

void Connection::network_change(const PathHint& survives, Instant now) {
  Impl& m = *impl_;
  m.now = now;
  for (auto& p : m.paths) {
    if (p->abandoned) continue;
    // The open count is read afresh for each path, because every abandon lowers it. With two paths
    // and neither surviving, the first is abandoned and the second is kept and pinged. An empty
    // `survives` abandons nothing.
    if (m.multipath() && survives && !survives(FourTuple{p->remote, p->local}) && m.open_path_count() > 1) {
      m.abandon_path(*p, {PathAbandonReason::Kind::UnusableAfterNetworkChange, 0}, abandon_code::PathUnstableOrPoor);
      continue;
    }
    // What is left is probed at once: a rebinding shows in the answer.
    p->ping_pending = true;
  }
  ping();
}

}  // namespace ruvo::quic
