/*
 * Converts transport parameters between a struct and their wire form, a run of entries made of a
 * varint id, a varint length and a value. Encoding leaves out values the receiver would assume
 * anyway. Decoding starts from a default-constructed struct, so absent entries keep their
 * defaults, and it rejects the whole block at the first malformed, repeated or forbidden entry.
 * Unrecognised entries survive a round trip through the unknown list, except for the reserved ids
 * used as grease.
 */
#include "ruvo/quic/transport_params.hpp"

#include <algorithm>
#include <cstring>

namespace ruvo::quic {

namespace {

void put_int(Writer& w, std::uint64_t id, std::uint64_t v) {
  w.varint(id);
  // The length prefix is the encoded size of the value: 16383 takes two bytes, 16384 takes four.
  w.varint(varint_size(v));
  w.varint(v);
}

void put_bytes(Writer& w, std::uint64_t id, ByteView v) {
  w.varint(id);
  w.varint(v.size());
  w.bytes(v);
}

// Gives each decoding failure the same error code, so only the text tells them apart.
std::unexpected<TransportError> tp_error(std::string why) {
  return wire_error(ErrorCode::TransportParameterError, std::move(why));
}

}  // namespace

Buffer encode_transport_params(const TransportParams& p, std::optional<std::uint64_t> grease) {
  // A default-constructed copy serves as the reference for fields whose default is not zero; the
  // other integers are omitted when zero.
  TransportParams d;
  Buffer out;
  Writer w(out);
  if (p.original_destination_connection_id) {
    put_bytes(w, tp_id::OriginalDestinationConnectionId, p.original_destination_connection_id->view());
  }
  if (p.max_idle_timeout_ms) put_int(w, tp_id::MaxIdleTimeout, p.max_idle_timeout_ms);
  if (p.stateless_reset_token) put_bytes(w, tp_id::StatelessResetToken, *p.stateless_reset_token);
  if (p.max_udp_payload_size != d.max_udp_payload_size) {
    put_int(w, tp_id::MaxUdpPayloadSize, p.max_udp_payload_size);
  }
  if (p.initial_max_data) put_int(w, tp_id::InitialMaxData, p.initial_max_data);
  if (p.initial_max_stream_data_bidi_local) {
    put_int(w, tp_id::InitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local);
  }
  if (p.initial_max_stream_data_bidi_remote) {
    put_int(w, tp_id::InitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote);
  }
  if (p.initial_max_stream_data_uni) {
    put_int(w, tp_id::InitialMaxStreamDataUni, p.initial_max_stream_data_uni);
  }
  if (p.initial_max_streams_bidi) put_int(w, tp_id::InitialMaxStreamsBidi, p.initial_max_streams_bidi);
  if (p.initial_max_streams_uni) put_int(w, tp_id::InitialMaxStreamsUni, p.initial_max_streams_uni);
  if (p.ack_delay_exponent != d.ack_delay_exponent) {
    put_int(w, tp_id::AckDelayExponent, p.ack_delay_exponent);
  }
  if (p.max_ack_delay_ms != d.max_ack_delay_ms) put_int(w, tp_id::MaxAckDelay, p.max_ack_delay_ms);
  if (p.disable_active_migration) {
    // A flag has no value: its presence with length 0 is the whole message, and the decoder
    // insists on that.
    w.varint(tp_id::DisableActiveMigration);
    w.varint(0);
  }
  if (p.preferred_address) {
    const auto& a = *p.preferred_address;
    // The address is built in its own buffer first, because its total length has to be written
    // ahead of it. The field order must match the decoder's.
    Buffer v;
    Writer pw(v);
    pw.bytes(a.ipv4);
    pw.u16(a.ipv4_port);
    pw.bytes(a.ipv6);
    pw.u16(a.ipv6_port);
    pw.u8(static_cast<std::uint8_t>(a.cid.size()));
    pw.bytes(a.cid.view());
    pw.bytes(a.reset_token);
    put_bytes(w, tp_id::PreferredAddress, v);
  }
  if (p.active_connection_id_limit != d.active_connection_id_limit) {
    put_int(w, tp_id::ActiveConnectionIdLimit, p.active_connection_id_limit);
  }
  if (p.initial_source_connection_id) {
    put_bytes(w, tp_id::InitialSourceConnectionId, p.initial_source_connection_id->view());
  }
  if (p.retry_source_connection_id) {
    put_bytes(w, tp_id::RetrySourceConnectionId, p.retry_source_connection_id->view());
  }
  for (const auto& u : p.unknown) put_bytes(w, u.id, u.value);
  if (grease) {
    // Yields ids of the reserved form: 0 gives 27, 1 gives 58, 2 gives 89. A peer must ignore
    // them, and the decoder here drops them by the same formula.
    w.varint(31 * *grease + 27);
    w.varint(0);
  }
  return out;
}

// `sender` is the side that wrote the data, not the one decoding it; it decides whether
// server-only entries are allowed.
WireResult<TransportParams> decode_transport_params(ByteView data, Side sender) {
  TransportParams p;
  Reader r(data);
  std::vector<std::uint64_t> seen;
  while (!r.empty()) {
    std::uint64_t id = 0, len = 0;
    ByteView v;
    // Clamping matters where size_t is 32 bits: a length of 2^32 + 4 would otherwise be cut to 4
    // and accepted, whereas SIZE_MAX fails the read.
    if (!r.varint(id) || !r.varint(len) || !r.bytes(static_cast<std::size_t>(std::min<std::uint64_t>(len, SIZE_MAX)), v)) {
      return tp_error("truncated transport parameter");
    }
    // Checked before the id is interpreted, so repeats of unknown and reserved ids are errors too.
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
      return tp_error("duplicate transport parameter");
    }
    seen.push_back(id);
    // The varint must fill the value exactly; leftover bytes make it invalid. It may write `out`
    // and still fail, which is harmless because the struct is then discarded.
    auto as_int = [&](std::uint64_t& out) -> bool {
      Reader vr(v);
      return vr.varint(out) && vr.empty();
    };
    auto as_cid = [&](std::optional<ConnectionId>& out) -> bool {
      auto c = ConnectionId::from(v);
      if (!c) return false;
      out = *c;
      return true;
    };
    bool server_only = id == tp_id::OriginalDestinationConnectionId ||
                       id == tp_id::StatelessResetToken || id == tp_id::PreferredAddress ||
                       id == tp_id::RetrySourceConnectionId;
    // Refused whatever the value holds, before any parsing of it.
    if (server_only && sender == Side::Client) {
      return tp_error("server-only transport parameter sent by a client");
    }
    bool ok = true;
    switch (id) {
      case tp_id::OriginalDestinationConnectionId:
        ok = as_cid(p.original_destination_connection_id);
        break;
      case tp_id::MaxIdleTimeout: ok = as_int(p.max_idle_timeout_ms); break;
      case tp_id::StatelessResetToken:
        // The size check must come first, since the copy reads exactly 16 bytes.
        ok = v.size() == 16;
        if (ok) {
          StatelessResetToken t;
          std::memcpy(t.data(), v.data(), 16);
          p.stateless_reset_token = t;
        }
        break;
      case tp_id::MaxUdpPayloadSize:
        // Larger values mean no limit beyond what UDP itself allows.
        ok = as_int(p.max_udp_payload_size) && p.max_udp_payload_size >= 1200;
        // Capped after the minimum was tested: 65535 becomes 65527, while 1199 has already failed.
        p.max_udp_payload_size = std::min<std::uint64_t>(p.max_udp_payload_size, 65527);
        break;
      case tp_id::InitialMaxData: ok = as_int(p.initial_max_data); break;
      case tp_id::InitialMaxStreamDataBidiLocal:
        ok = as_int(p.initial_max_stream_data_bidi_local);
        break;
      case tp_id::InitialMaxStreamDataBidiRemote:
        ok = as_int(p.initial_max_stream_data_bidi_remote);
        break;
      case tp_id::InitialMaxStreamDataUni: ok = as_int(p.initial_max_stream_data_uni); break;
      case tp_id::InitialMaxStreamsBidi:
        // Stream ids are 62-bit and spend two bits on the stream type, so no more than 2^60
        // streams of one kind can be numbered.
        ok = as_int(p.initial_max_streams_bidi) && p.initial_max_streams_bidi <= (std::uint64_t{1} << 60);
        break;
      case tp_id::InitialMaxStreamsUni:
        ok = as_int(p.initial_max_streams_uni) && p.initial_max_streams_uni <= (std::uint64_t{1} << 60);
        break;
      case tp_id::AckDelayExponent:
        ok = as_int(p.ack_delay_exponent) && p.ack_delay_exponent <= 20;
        break;
      case tp_id::MaxAckDelay:
        // The bound is exclusive: 16383 passes, 16384 does not.
        ok = as_int(p.max_ack_delay_ms) && p.max_ack_delay_ms < (1u << 14);
        break;
      case tp_id::DisableActiveMigration:
        ok = v.empty();
        p.disable_active_migration = true;
        break;
      case tp_id::PreferredAddress: {
        Reader pr(v);
        PreferredAddress a;
        ByteView b4, b6, cid, tok;
        std::uint8_t clen = 0;
        // Reads in wire order and stops at the first failure. The id needs at least one byte, so
        // the shortest valid value is 4 + 2 + 16 + 2 + 1 + 1 + 16 = 42 bytes, and trailing bytes
        // are refused.
        ok = pr.bytes(4, b4) && pr.u16(a.ipv4_port) && pr.bytes(16, b6) && pr.u16(a.ipv6_port) &&
             pr.u8(clen) && clen >= 1 && clen <= kMaxCidLen && pr.bytes(clen, cid) &&
             pr.bytes(16, tok) && pr.empty();
        // Copies only after the whole value has parsed, when the views are known to have the sizes
        // copied.
        if (ok) {
          std::memcpy(a.ipv4.data(), b4.data(), 4);
          std::memcpy(a.ipv6.data(), b6.data(), 16);
          a.cid = ConnectionId(cid);
          std::memcpy(a.reset_token.data(), tok.data(), 16);
          p.preferred_address = a;
        }
        break;
      }
      case tp_id::ActiveConnectionIdLimit:
        // Fewer than two would leave no room for a replacement id while the current one is in use.
        ok = as_int(p.active_connection_id_limit) && p.active_connection_id_limit >= 2;
        break;
      case tp_id::InitialSourceConnectionId: ok = as_cid(p.initial_source_connection_id); break;
      case tp_id::RetrySourceConnectionId: ok = as_cid(p.retry_source_connection_id); break;
      // The test for id < 27 comes first because the unsigned subtraction would wrap for smaller
      // ids.
      default:
        // Reserved (greasing) ids are dropped; others are kept for extensions.
        if (id < 27 || (id - 27) % 31 != 0) p.unknown.push_back({id, Buffer(v.begin(), v.end())});
        break;
    }
    // One exit for each bad value, so a partly filled struct never reaches the caller.
    if (!ok) return tp_error("invalid value of transport parameter " + std::to_string(id));
  }
  return p;
}

}  // namespace ruvo::quic
