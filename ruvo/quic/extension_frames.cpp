/*
 * Translates multipath, address discovery and NAT traversal frames between wire bytes and their
 * structs. Each type code is first mapped to the extension that owns it, and the checks for
 * enabled extensions and packet types build on that mapping. Decoding starts after the caller has
 * read the type varint, makes sure the extension is enabled, then reads the fields in wire order
 * into the variant of a DecodedFrame. Encoding has one overload per struct and writes the type
 * code itself, so both directions must keep the same field order.
 */
#include "ruvo/quic/extension_frames.hpp"

#include <cstring>

#include "ruvo/quic/frame.hpp"

namespace ruvo::quic {

namespace {

namespace ft = frame_type;

enum class Ext { None, Multipath, AddressDiscovery, NatTraversal };

// Ties a type code to its extension. A new code has to be added here as well as in the name and
// decode switches; otherwise decoding refuses it as unknown before its case is reached.
Ext extension_of(std::uint64_t type) {
  switch (type) {
    case ft::PathAck: case ft::PathAckEcn: case ft::PathAbandon: case ft::PathStatusBackup:
    case ft::PathStatusAvailable: case ft::PathNewConnectionId: case ft::PathRetireConnectionId:
    case ft::MaxPathId: case ft::PathsBlocked: case ft::PathCidsBlocked:
      return Ext::Multipath;
    case ft::ObservedAddressV4: case ft::ObservedAddressV6:
      return Ext::AddressDiscovery;
    case ft::AddIpv4Address: case ft::AddIpv6Address: case ft::ReachOutAtIpv4: case ft::ReachOutAtIpv6:
    case ft::RemoveAddress:
      return Ext::NatTraversal;
    default:
      return Ext::None;
  }
}

std::unexpected<TransportError> bad(std::uint64_t type, std::string why) {
  return wire_error(ErrorCode::FrameEncodingError, std::move(why), type);
}

// Path ids are 32 bits (they enter the nonce); a larger one lies above any
// limit we can have announced, which the multipath rules make a
// PROTOCOL_VIOLATION.
bool read_path_id(Reader& r, PathId& out, std::uint64_t type, WireResult<void>& err) {
  std::uint64_t v = 0;
  if (!r.varint(v)) {
    // `err` is written only on failure, so callers look at it only when this returns false.
    err = bad(type, "truncated frame");
    return false;
  }
  // The check has to precede the cast: narrowing 2^32 to 32 bits gives 0, which would turn an
  // illegal id into a valid one.
  if (v > kMaxPathId) {
    err = wire_error(ErrorCode::ProtocolViolation, "path id beyond 2^32-1", type);
    return false;
  }
  out = static_cast<PathId>(v);
  return true;
}

// An address of `v6` family and its port, network byte order.
bool read_address(Reader& r, bool v6, SocketAddr& out) {
  ByteView ip;
  std::uint16_t port = 0;
  // The address bytes come before the port, and `out` stays untouched if either read runs short.
  if (!r.bytes(v6 ? 16 : 4, ip) || !r.u16(port)) return false;
  // An IPv4 read fills only the first 4 bytes of `ip`; starting afresh keeps remains of an earlier
  // address out of the rest.
  out = SocketAddr{};
  std::memcpy(out.ip.data(), ip.data(), ip.size());
  out.port = port;
  out.v6 = v6;
  return true;
}

// Mirrors read_address. The family is not written here: the reader learns it from the frame type,
// so the caller must choose the type by the same `v6` flag.
void write_address(Writer& w, const SocketAddr& a) {
  w.bytes(ByteView(a.ip.data(), a.v6 ? 16 : 4));
  w.u16(a.port);
}

}  // namespace

bool is_extension_frame(std::uint64_t type) { return extension_of(type) != Ext::None; }

// A type of no extension gives false whatever `ext` holds, and decode_extension_frame relies on
// that to refuse it.
bool extension_enabled(std::uint64_t type, FrameExtensions ext) {
  switch (extension_of(type)) {
    case Ext::Multipath: return ext.multipath;
    case Ext::AddressDiscovery: return ext.address_discovery;
    case Ext::NatTraversal: return ext.nat_traversal;
    case Ext::None: return false;
  }
  return false;
}

// nullopt and false mean different things, so test for a value first: false is an extension frame
// in a packet that may not carry it.
std::optional<bool> extension_frame_allowed(std::uint64_t type, PacketType pt) {
  switch (extension_of(type)) {
    case Ext::None: return std::nullopt;
    case Ext::AddressDiscovery: return pt == PacketType::OneRtt || pt == PacketType::ZeroRtt;
    case Ext::Multipath:
    case Ext::NatTraversal: return pt == PacketType::OneRtt;
  }
  return std::nullopt;
}

// The views point at string literals and so stay valid for the whole run.
std::string_view extension_frame_name(std::uint64_t type) {
  switch (type) {
    case ft::PathAck: return "PATH_ACK";
    case ft::PathAckEcn: return "PATH_ACK_ECN";
    case ft::PathAbandon: return "PATH_ABANDON";
    case ft::PathStatusBackup: return "PATH_STATUS_BACKUP";
    case ft::PathStatusAvailable: return "PATH_STATUS_AVAILABLE";
    case ft::PathNewConnectionId: return "PATH_NEW_CONNECTION_ID";
    case ft::PathRetireConnectionId: return "PATH_RETIRE_CONNECTION_ID";
    case ft::MaxPathId: return "MAX_PATH_ID";
    case ft::PathsBlocked: return "PATHS_BLOCKED";
    case ft::PathCidsBlocked: return "PATH_CIDS_BLOCKED";
    case ft::ObservedAddressV4: return "OBSERVED_ADDRESS_V4";
    case ft::ObservedAddressV6: return "OBSERVED_ADDRESS_V6";
    case ft::AddIpv4Address: return "ADD_IPV_4_ADDRESS";
    case ft::AddIpv6Address: return "ADD_IPV_6_ADDRESS";
    case ft::ReachOutAtIpv4: return "REACH_OUT_AT_IPV_4";
    case ft::ReachOutAtIpv6: return "REACH_OUT_AT_IPV_6";
    case ft::RemoveAddress: return "REMOVE_ADDRESS";
    default: return {};
  }
}

// Only `out.frame` is written here. Apart from the two PATH_ACK types, it is assigned after every
// field has been read, so a failed decode leaves the earlier frame in place; a PATH_ACK is filled
// where it lies and may be half read after an error.
WireResult<void> decode_extension_frame(std::uint64_t type, Reader& r, DecodedFrame& out,
                                        FrameExtensions ext) {
  // Standing before the switch, this gives a known code of a disabled extension the same error as
  // an unknown one: with multipath off, 0x3e75 is refused before any field is read.
  if (!extension_enabled(type, ext)) return bad(type, "unknown frame type");
  const auto truncated = [&] { return bad(type, "truncated frame"); };
  // Carries the error of read_path_id, whose two failures have different codes; the plain varint
  // and address reads can only run short and use truncated().
  WireResult<void> err;
  switch (type) {
    case ft::PathAck:
    case ft::PathAckEcn: {
      // A PATH_ACK decoded before into `out` lends its ranges' storage.
      PathAckFrame* held = std::get_if<PathAckFrame>(&out.frame);
      // A reused frame still holds its old path id, ranges and ECN counts, so the reads below have
      // to replace all of them.
      PathAckFrame& f = held ? *held : out.frame.emplace<PathAckFrame>();
      if (!read_path_id(r, f.path_id, type, err)) return err;
      return decode_ack_fields(r, type, type == ft::PathAckEcn, f.ack);
    }
    case ft::PathAbandon: {
      PathAbandonFrame f;
      if (!read_path_id(r, f.path_id, type, err)) return err;
      if (!r.varint(f.error_code)) return truncated();
      out.frame = f;
      return {};
    }
    case ft::PathStatusBackup:
    case ft::PathStatusAvailable: {
      PathStatusFrame f;
      // The status lies in the type code alone; both codes carry the same two fields.
      f.available = type == ft::PathStatusAvailable;
      if (!read_path_id(r, f.path_id, type, err)) return err;
      if (!r.varint(f.sequence)) return truncated();
      out.frame = f;
      return {};
    }
    case ft::PathNewConnectionId: {
      PathNewConnectionIdFrame f;
      if (!read_path_id(r, f.path_id, type, err)) return err;
      NewConnectionIdFrame body;
      // The part after the path id is read by the NEW_CONNECTION_ID routine, whose error is passed
      // on unchanged.
      if (auto res = decode_new_connection_id_fields(r, type, body); !res) return res;
      f.sequence = body.sequence;
      f.retire_prior_to = body.retire_prior_to;
      f.cid = body.cid;
      f.reset_token = body.reset_token;
      out.frame = f;
      return {};
    }
    case ft::PathRetireConnectionId: {
      PathRetireConnectionIdFrame f;
      if (!read_path_id(r, f.path_id, type, err)) return err;
      if (!r.varint(f.sequence)) return truncated();
      out.frame = f;
      return {};
    }
    case ft::MaxPathId: {
      MaxPathIdFrame f;
      // The maximum is itself a path id and meets the same limit: 2^32-1 passes, 2^32 is a
      // PROTOCOL_VIOLATION.
      if (!read_path_id(r, f.maximum, type, err)) return err;
      out.frame = f;
      return {};
    }
    case ft::PathsBlocked: {
      PathsBlockedFrame f;
      if (!read_path_id(r, f.maximum, type, err)) return err;
      out.frame = f;
      return {};
    }
    case ft::PathCidsBlocked: {
      PathCidsBlockedFrame f;
      if (!read_path_id(r, f.path_id, type, err)) return err;
      if (!r.varint(f.next_sequence)) return truncated();
      out.frame = f;
      return {};
    }
    case ft::ObservedAddressV4:
    case ft::ObservedAddressV6: {
      ObservedAddressFrame f;
      if (!r.varint(f.sequence) || !read_address(r, type == ft::ObservedAddressV6, f.address)) return truncated();
      out.frame = f;
      return {};
    }
    case ft::AddIpv4Address:
    case ft::AddIpv6Address: {
      AddAddress f;
      if (!r.varint(f.seq_no) || !read_address(r, type == ft::AddIpv6Address, f.address)) return truncated();
      out.frame = f;
      return {};
    }
    case ft::ReachOutAtIpv4:
    case ft::ReachOutAtIpv6: {
      ReachOut f;
      if (!r.varint(f.round) || !read_address(r, type == ft::ReachOutAtIpv6, f.address)) return truncated();
      out.frame = f;
      return {};
    }
    case ft::RemoveAddress: {
      RemoveAddress f;
      if (!r.varint(f.seq_no)) return truncated();
      out.frame = f;
      return {};
    }
    default:
      // Reached only for a code that extension_of knows but this switch lacks.
      return bad(type, "unknown frame type");
  }
}

void encode_extension_frame(Writer& w, const PathAckFrame& f) {
  // The `ecn` member picks the code, 0x3f when set and 0x3e otherwise, as the counterpart of the
  // flag that decoding derives from the type.
  w.varint(f.ack.ecn ? ft::PathAckEcn : ft::PathAck);
  w.varint(f.path_id);
  encode_ack_fields(w, f.ack);
}

void encode_extension_frame(Writer& w, const PathAbandonFrame& f) {
  // 0x3e75 fits the 14 bits of a two-byte varint and goes out as 7e 75.
  w.varint(ft::PathAbandon);
  w.varint(f.path_id);
  w.varint(f.error_code);
}

void encode_extension_frame(Writer& w, const PathStatusFrame& f) {
  w.varint(f.available ? ft::PathStatusAvailable : ft::PathStatusBackup);
  w.varint(f.path_id);
  w.varint(f.sequence);
}

void encode_extension_frame(Writer& w, const PathNewConnectionIdFrame& f) {
  w.varint(ft::PathNewConnectionId);
  w.varint(f.path_id);
  // The values are matched by position, so their order must follow the members of
  // NewConnectionIdFrame.
  encode_new_connection_id_fields(w, NewConnectionIdFrame{f.sequence, f.retire_prior_to, f.cid, f.reset_token});
}

void encode_extension_frame(Writer& w, const PathRetireConnectionIdFrame& f) {
  w.varint(ft::PathRetireConnectionId);
  w.varint(f.path_id);
  w.varint(f.sequence);
}

void encode_extension_frame(Writer& w, const MaxPathIdFrame& f) {
  w.varint(ft::MaxPathId);
  w.varint(f.maximum);
}

void encode_extension_frame(Writer& w, const PathsBlockedFrame& f) {
  w.varint(ft::PathsBlocked);
  w.varint(f.maximum);
}

void encode_extension_frame(Writer& w, const PathCidsBlockedFrame& f) {
  w.varint(ft::PathCidsBlocked);
  w.varint(f.path_id);
  w.varint(f.next_sequence);
}

void encode_extension_frame(Writer& w, const ObservedAddressFrame& f) {
  // Only the `v6` flag counts: an IPv4-mapped address with it set is sent as 0x9f81a7 with all 16
  // bytes.
  w.varint(f.address.v6 ? ft::ObservedAddressV6 : ft::ObservedAddressV4);
  w.varint(f.sequence);
  write_address(w, f.address);
}

void encode_extension_frame(Writer& w, const AddAddress& f) {
  w.varint(f.address.v6 ? ft::AddIpv6Address : ft::AddIpv4Address);
  w.varint(f.seq_no);
  write_address(w, f.address);
}

void encode_extension_frame(Writer& w, const ReachOut& f) {
  w.varint(f.address.v6 ? ft::ReachOutAtIpv6 : ft::ReachOutAtIpv4);
  w.varint(f.round);
  write_address(w, f.address);
}

// Sends the number without address or family, so one code serves both IPv4 and IPv6.
void encode_extension_frame(Writer& w, const RemoveAddress& f) {
  w.varint(ft::RemoveAddress);
  w.varint(f.seq_no);
}

}  // namespace ruvo::quic
