// Streams and flow control: opening and freeing streams, credit, received
// STREAM data, and the stream data a packet carries.
#include "ruvo/quic/connection_impl.hpp"

namespace ruvo::quic {

// Keeps a connection's streams and decides how many bytes each side may still send. A received
// STREAM frame is matched to its stream, perhaps opening it, then checked against final size and
// credit before its bytes are stored; reading them hands credit back. Outgoing data leaves through
// send_queue within both the stream's and the connection's limit. New limits for the peer are only
// flagged here as pending, and a stream is erased once both halves are done and no such flag is
// left.
void Connection::Impl::apply_initial_send_max(Stream& s) {
  if (!c.peer_params_ || !s.can_send || s.send_max != 0) return;
  const auto& p = *c.peer_params_;
  if (stream_is_uni(s.id)) {
    s.send_max = p.initial_max_stream_data_uni;
  } else if (stream_initiator(s.id) == c.side_) {
    // The peer names its limits from its own side, so a stream we opened is a remote one to it.
    s.send_max = p.initial_max_stream_data_bidi_remote;
  } else {
    s.send_max = p.initial_max_stream_data_bidi_local;
  }
}

Stream& Connection::Impl::create_stream(StreamId id) {
  Stream& s = streams[id];
  s.id = id;
  bool local = stream_initiator(id) == c.side_;
  bool uni = stream_is_uni(id);
  s.can_send = !uni || local;
  s.can_recv = !uni || !local;
  s.recv_window = cfg.initial_max_stream_data;
  s.recv_max = s.can_recv ? cfg.initial_max_stream_data : 0;
  apply_initial_send_max(s);
  return s;
}

// Null without an error means the stream existed and is gone, so the caller drops the frame; an
// error is a violation by the peer.
WireResult<Stream*> Connection::Impl::peer_stream(StreamId id, bool sending_frame, std::uint64_t ftype) {
  bool local = stream_initiator(id) == c.side_;
  bool uni = stream_is_uni(id);
  // Frames that carry data (or its end) need a receive side; frames about
  // our sending (MAX_STREAM_DATA, STOP_SENDING) need a send side.
  if (sending_frame ? (uni && !local) : (uni && local)) {
    return wire_error(ErrorCode::StreamStateError, "frame for the wrong direction", ftype);
  }
  auto it = streams.find(id);
  if (it != streams.end()) return &it->second;
  std::uint64_t idx = id >> 2;
  int d = uni ? 1 : 0;
  if (local) {
    if (idx >= local_opened[d]) return wire_error(ErrorCode::StreamStateError, "stream not opened", ftype);
    return static_cast<Stream*>(nullptr);
  }
  if (idx >= local_max_streams[d]) {
    return wire_error(ErrorCode::StreamLimitError, "stream limit exceeded", ftype);
  }
  if (idx < remote_opened[d]) return static_cast<Stream*>(nullptr);  // closed already
  Stream* last = nullptr;
  // Opening a stream opens the lower ones of its kind too. With remote_opened at 1, client stream
  // 12 has index 12 >> 2 = 3, so a server creates 4, 8 and 12.
  for (std::uint64_t i = remote_opened[d]; i <= idx; ++i) {
    StreamId sid = (i << 2) | (uni ? 2u : 0u) | (c.side_ == Side::Client ? 1u : 0u);
    last = &create_stream(sid);
    emit(Event{Event::Kind::StreamOpened, sid});
  }
  remote_opened[d] = idx + 1;
  return last;
}

void Connection::Impl::maybe_free_stream(StreamId id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  Stream& s = it->second;
  if (!s.send_done() || !s.recv_done()) return;
  // These frames are still owed for the stream and their flags live in it, so erasing now would
  // lose them.
  if (s.reset_pending || s.stop_pending || s.max_data_pending) return;
  bool local = stream_initiator(id) == c.side_;
  if (!local) {
    int d = stream_is_uni(id) ? 1 : 0;
    ++remote_closed[d];
    // Let the peer open one more in place of this one.
    local_max_streams[d] = remote_closed[d] + (d ? cfg.max_streams_uni : cfg.max_streams_bidi);
    max_streams_pending[d] = true;
  }
  streams.erase(it);
}

void Connection::Impl::release_credit(std::uint64_t n) {
  data_consumed += n;
  // Renews the window once less than half is left, not at each read. With 65536, consuming 32769
  // bytes leaves 32767, so the limit moves to 98305.
  if (local_max_data - data_consumed < cfg.initial_max_data / 2) {
    local_max_data = data_consumed + cfg.initial_max_data;
    max_data_pending = true;
  }
}

void Connection::Impl::on_stream_consumed(Stream& s, std::uint64_t n) {
  release_credit(n);
  if (!s.final_size && s.recv_max - s.recv.read_offset() < s.recv_window / 2) {
    s.recv_max = s.recv.read_offset() + s.recv_window;
    s.max_data_pending = true;
    ctl_streams.insert(s.id);
  }
}

WireResult<void> Connection::Impl::on_stream_frame(const StreamFrame& f, std::uint64_t ftype) {
  auto sr = peer_stream(f.stream_id, false, ftype);
  if (!sr) return std::unexpected(sr.error());
  Stream* s = *sr;
  if (!s) return {};
  std::uint64_t end = f.offset + f.data.size();
  if (s->final_size && (end > *s->final_size || (f.fin && end != *s->final_size))) {
    return wire_error(ErrorCode::FinalSizeError, "data beyond the final size", ftype);
  }
  if (f.fin && end < s->recv.max_offset()) {
    return wire_error(ErrorCode::FinalSizeError, "final size below data received", ftype);
  }
  if (end > s->recv_max) return wire_error(ErrorCode::FlowControlError, "stream flow control", ftype);
  if (s->peer_reset_code) return {};
  std::uint64_t before = s->recv.max_offset();
  // Only a rise of the highest offset uses connection credit, so resent bytes count once and a gap
  // counts at once. From 1000, a frame covering 500 to 1200 adds 200.
  if (end > before) {
    data_received += end - before;
    if (data_received > local_max_data) {
      return wire_error(ErrorCode::FlowControlError, "connection flow control", ftype);
    }
  }
  if (f.fin) s->final_size = end;
  if (s->stop_code) {
    // We asked the peer to stop: the data is counted, dropped, and its
    // flow-control credit given back at once.
    if (end > before) {
      s->recv.discard_to(end);
      release_credit(end - before);
    }
    return {};
  }
  bool was_readable = s->recv.readable() > 0;
  s->recv.insert(f.offset, f.data);
  // Signals when data becomes readable from nothing, and when the FIN comes with nothing readable
  // or with every byte before it in place, so the reader learns of the end.
  if ((!was_readable && s->recv.readable() > 0) || (f.fin && s->recv.readable() == 0 && !s->fin_read) ||
      (f.fin && s->recv.read_offset() + s->recv.readable() == end)) {
    emit(Event{Event::Kind::StreamReadable, s->id});
  }
  return {};
}

bool Connection::Impl::stream_data_pending() const {
  for (StreamId id : send_queue) {
    auto it = streams.find(id);
    if (it == streams.end()) continue;
    const Stream& s = it->second;
    if (s.reset_code) continue;
    if (s.send.has_pending(std::min(s.send_max, s.send.sent_offset() + (peer_max_data - data_sent)))) return true;
    if (s.fin_requested && !s.fin_sent && s.send.sent_offset() == s.send.end()) return true;
  }
  return false;
}

void Connection::Impl::write_streams(Buffer& dg, std::size_t end, SentPacket& sent, bool& eliciting) {
  // Counted beforehand because streams with more to send are queued again below, which could
  // otherwise keep the loop going.
  std::size_t rounds = send_queue.size();
  while (rounds-- > 0 && !send_queue.empty()) {
    std::size_t room = end > dg.size() ? end - dg.size() : 0;
    // Leaves at least 5 bytes beyond the 19 of hdr_max, so room - hdr_max below cannot wrap
    // around.
    if (room < 24) break;
    StreamId id = send_queue.front();
    send_queue.pop_front();
    auto it = streams.find(id);
    if (it == streams.end()) continue;
    Stream& s = it->second;
    s.in_send_queue = false;
    if (s.reset_code) continue;
    std::uint64_t conn_room = peer_max_data - data_sent;
    // Connection credit is counted from sent_offset, so bytes sent before can go again even when
    // conn_room is 0.
    std::uint64_t limit = std::min(s.send_max, s.send.sent_offset() + conn_room);
    std::size_t hdr_max = 1 + 8 + 8 + 2;
    auto next = s.send.next(room - hdr_max, limit);
    bool fin_only = !next && s.fin_requested && !s.fin_sent && s.send.sent_offset() == s.send.end();
    if (!next && !fin_only) {
      if (s.send.sent_offset() < s.send.end()) {
        // Blocked by flow control.
        if (s.send.sent_offset() >= s.send_max) s.writable_wanted = true;
        if (conn_room == 0) data_blocked_pending = true;
      }
      continue;
    }
    std::uint64_t off = next ? next->first : s.send.end();
    std::size_t len = next ? next->second : 0;
    bool fin = s.fin_requested && off + len == s.send.end();
    std::size_t hs = stream_frame_header_size(id, off, len, true);
    if (hs + len > room) len = room - hs;
    // A shortened frame no longer reaches the end, so its FIN has to wait for a later one.
    if (fin && off + len != s.send.end()) fin = false;
    Writer w(dg);
    write_stream_frame_header(w, id, off, len, fin, true);
    s.send.append_to(off, len, dg);
    std::uint64_t before = s.send.sent_offset();
    s.send.on_sent(off, len);
    // Resent bytes leave sent_offset where it was and so cost no connection credit; only new ones
    // do.
    if (s.send.sent_offset() > before) data_sent += s.send.sent_offset() - before;
    if (fin) s.fin_sent = true;
    record_frame(sent, SentFrame::Stream, 0, fin, id, off, len);
    eliciting = true;
    bool more = s.send.has_pending(std::min(s.send_max, s.send.sent_offset() + (peer_max_data - data_sent))) ||
                (s.fin_requested && !s.fin_sent);
    if (more) queue_send(s);
  }
}

}  // namespace ruvo::quic
