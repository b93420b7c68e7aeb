#pragma once
// Client Initials made by hand, for tests and the flood tool: protected with
// the keys of their destination id as a real client's are, carrying
// whatever frames the caller wants (a ClientHello that never ends, nothing
// but a PING, ...), padded to 1200 bytes.

#include <cstdint>
#include <span>

#include "ruvo/quic/crypto.hpp"
#include "ruvo/quic/frame.hpp"
#include "ruvo/quic/packet.hpp"

namespace ruvo::quic::test {

// `frames` are encoded frames; `pn` is sent in 2 bytes.
inline Buffer protected_initial(const ConnectionId& dcid, const ConnectionId& scid, ByteView frames,
                                ByteView token = {}, std::uint64_t pn = 0) {
  const DirectionalKeys keys = initial_keys(dcid, Side::Client).local;
  Buffer pkt;
  Writer w(pkt);
  write_long_header_prefix(w, PacketType::Initial, kVersion1, dcid, scid, token, 2);
  const std::size_t len_pos = pkt.size();
  w.varint_fixed(0, 2);
  const std::size_t pn_offset = pkt.size();
  write_packet_number(w, pn, 2);
  w.bytes(frames);
  // PADDING frames up to 1200 bytes with the tag.
  while (pkt.size() + kAeadTagLen < kMinInitialDatagram) w.u8(0);
  put_varint_fixed(pkt.data() + len_pos, pkt.size() - pn_offset + kAeadTagLen, 2);
  pkt.resize(pkt.size() + kAeadTagLen);
  seal_packet(keys, pkt, pn_offset, 2, pn);
  return pkt;
}

// A CRYPTO frame holding the start of a ClientHello that claims more bytes
// than will ever come: the server's TLS session waits for the rest.
inline Buffer unfinished_client_hello(std::span<const std::uint8_t> filler) {
  Buffer data{0x01, 0x00, 0x10, 0x00};  // client_hello, 4096 bytes long
  data.insert(data.end(), filler.begin(), filler.end());
  Buffer out;
  Writer w(out);
  encode_frame(w, CryptoFrame{0, data});
  return out;
}

}  // namespace ruvo::quic::test
