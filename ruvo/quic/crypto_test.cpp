/*
 * Checks key derivation, header protection, AEAD sealing and the Retry tag against fixed sample
 * values, then by round trips and deliberate damage. A sealed packet follows one path: build a
 * plaintext header and payload with 16 spare bytes, call seal_packet, then on the receiving side
 * remove_header_protection, recover the packet number and call open_payload. That order matters
 * because these calls work in place: the payload opens only once the header bytes it was
 * authenticated with are plain again.
 */
#include "ruvo/quic/crypto.hpp"

#include <gtest/gtest.h>

#include "ruvo/quic/frame.hpp"
#include "ruvo/quic/packet.hpp"
#include "util/codec.hpp"

namespace ruvo::quic {
namespace {

// Turns hex text into bytes, skipping spaces and newlines. Digits are taken in pairs, so a last
// unpaired digit is dropped: "0a1" gives the single byte 0x0a.
Buffer hex(std::string_view s) {
  Buffer out;
  std::string clean;
  for (char c : s) {
    if (c != ' ' && c != '\n') clean += c;
  }
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(ByteView v) { return util::codec::hex_encode(v); }

// Eight bytes long, which fixes the offsets in the client Initial test: 1 first byte, 4 version, 1
// + 8 destination id, 1 source id length, 1 token length and 2 length bytes put the packet number
// at 18.
const Buffer kDcid = hex("8394c8f03e515708");

TEST(Crypto, InitialSecretsAndKeysMatchTheSampleValues) {
  Buffer initial = hkdf_extract(Hash::Sha256, hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"), kDcid);
  EXPECT_EQ(to_hex(initial), "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44");
  Buffer client = hkdf_expand_label(Hash::Sha256, initial, "client in", 32);
  EXPECT_EQ(to_hex(client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(to_hex(hkdf_expand_label(Hash::Sha256, client, "quic key", 16)),
            "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(to_hex(hkdf_expand_label(Hash::Sha256, client, "quic iv", 12)),
            "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(to_hex(hkdf_expand_label(Hash::Sha256, client, "quic hp", 16)),
            "9f50449e04a0e810283a1e9933adedd2");
  Buffer server = hkdf_expand_label(Hash::Sha256, initial, "server in", 32);
  EXPECT_EQ(to_hex(server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  EXPECT_EQ(to_hex(hkdf_expand_label(Hash::Sha256, server, "quic key", 16)),
            "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(to_hex(hkdf_expand_label(Hash::Sha256, server, "quic iv", 12)),
            "0ac1493ca1905853b0bba03e");
  EXPECT_EQ(to_hex(hkdf_expand_label(Hash::Sha256, server, "quic hp", 16)),
            "c206b8d9b9f0f37644430b490eeaa314");
  // initial_keys must give the same two secrets, placed by side: a client seals with "client in"
  // and opens with "server in". For Side::Server the pair is swapped, which the packet tests rely
  // on.
  KeyPair kp = initial_keys(ConnectionId(kDcid), Side::Client);
  EXPECT_EQ(kp.local.secret, client);
  EXPECT_EQ(kp.remote.secret, server);
}

TEST(Crypto, HeaderProtectionMasksOfTheSamplePackets) {
  KeyPair kp = initial_keys(ConnectionId(kDcid), Side::Client);
  // These 16 bytes are the sample cut from the sealed client packet at offset 22, four bytes past
  // the packet number's start at 18. The mask explains that packet's header: 0xc3 ^ (0x43 & 0x0f)
  // = 0xc0, and 00000002 ^ 7b9aec36 = 7b9aec34.
  Buffer cs = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  EXPECT_EQ(to_hex(kp.local.header.mask(std::span<const std::uint8_t, 16>(cs.data(), 16))),
            "437b9aec36");
  Buffer ss = hex("2cd0991cd25b0aac406a5816b6394100");
  EXPECT_EQ(to_hex(kp.remote.header.mask(std::span<const std::uint8_t, 16>(ss.data(), 16))),
            "2ec0d8356a");
}

// The client's first Initial: a CRYPTO frame with the ClientHello, padded
// to 1162 bytes of payload, packet number 2.
const char* kClientHelloFrame =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff";

const char* kClientInitialPrefix =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934";

TEST(Crypto, ClientInitialSamplePacket) {
  // The length field 449e is a two-byte varint holding 0x049e = 1182, which covers the 4 packet
  // number bytes, 1162 of payload and the 16-byte tag. It is authenticated as part of the header,
  // so it has to be right before sealing.
  Buffer pkt = hex("c300000001088394c8f03e5157080000449e00000002");
  Buffer frame = hex(kClientHelloFrame);
  pkt.insert(pkt.end(), frame.begin(), frame.end());
  // The frame takes 245 bytes, so the zeros added here are 917 bytes of PADDING followed by the
  // room for the tag: 22 + 1162 + 16 = 1200.
  pkt.resize(22 + 1162 + kAeadTagLen, 0);
  KeyPair kp = initial_keys(ConnectionId(kDcid), Side::Client);
  seal_packet(kp.local, pkt, 18, 4, 2);
  ASSERT_EQ(pkt.size(), 1200u);
  EXPECT_EQ(to_hex(pkt), kClientInitialPrefix);

  // The server opens it.
  KeyPair skp = initial_keys(ConnectionId(kDcid), Side::Server);
  auto h = parse_header(pkt, 8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::Initial);
  EXPECT_EQ(h->length, 1200u);
  auto u = remove_header_protection(skp.remote.header, pkt, h->pn_offset);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pn_len, 4u);
  EXPECT_EQ(u->truncated_pn, 2u);
  auto payload = open_payload(skp.remote.packet, pkt, h->pn_offset + u->pn_len, 2);
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->size(), 1162u);
  EXPECT_EQ(Buffer(payload->begin(), payload->begin() + frame.size()), frame);
  auto frames = decode_frames(*payload, PacketType::Initial);
  ASSERT_TRUE(frames);
  EXPECT_EQ(std::get<CryptoFrame>((*frames)[0].frame).data.size(), 241u);
}

TEST(Crypto, ServerInitialSamplePacket) {
  // Length 4075 decodes to 117 = 2 packet number bytes + 99 payload + 16 tag, so the packet is 18
  // + 117 = 135 bytes. The low two bits of 0xc1 are 1, for a packet number of 2 bytes.
  Buffer pkt = hex("c1000000010008f067a5502a4262b50040750001");
  Buffer payload = hex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf739"
      "88cfc79825df566dc5430b9a045a1200130100002e00330024001d00209d3c94"
      "0d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
      "020304");
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  pkt.resize(pkt.size() + kAeadTagLen);
  KeyPair kp = initial_keys(ConnectionId(kDcid), Side::Server);
  seal_packet(kp.local, pkt, 18, 2, 1);
  EXPECT_EQ(to_hex(pkt),
            "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a"
            "5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3"
            "dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
            "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
            "2158407dd074ee");
}

TEST(Crypto, ChaChaShortHeaderSamplePacket) {
  Buffer secret = hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  EXPECT_EQ(to_hex(hkdf_expand_label(Hash::Sha256, secret, "quic key", 32)),
            "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(to_hex(hkdf_expand_label(Hash::Sha256, secret, "quic iv", 12)),
            "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(to_hex(hkdf_expand_label(Hash::Sha256, secret, "quic hp", 32)),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  auto keys = DirectionalKeys::from_secret(Aead::Chacha20Poly1305, Hash::Sha256, secret);
  EXPECT_EQ(to_hex(keys.next_phase().secret),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  // The packet number 654360564 is 0x2700bff4, and just its low three bytes, 00bff4, are in the
  // header. With one payload byte this is the shortest packet with a 3-byte number that can be
  // sampled: 3 + 1 + 16 = 20 = 4 + 16.
  Buffer pkt = hex("4200bff401");
  pkt.resize(pkt.size() + kAeadTagLen);
  seal_packet(keys, pkt, 1, 3, 654360564);
  EXPECT_EQ(to_hex(pkt), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  auto u = remove_header_protection(keys.header, pkt, 1);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->first_byte, 0x42);
  EXPECT_EQ(decode_packet_number(654360563, u->truncated_pn, 24), 654360564u);
  auto payload = open_payload(keys.packet, pkt, 4, 654360564);
  ASSERT_TRUE(payload);
  EXPECT_EQ(to_hex(*payload), "01");
}

TEST(Crypto, RetrySamplePacket) {
  Buffer scid = hex("f067a5502a4262b5");
  Buffer token = hex("746f6b656e");
  // 0x0f fills the four unused low bits of the first byte, giving 0xff. The original destination
  // id does not appear in the packet; it enters the tag through the pseudo-packet, so
  // retry_tag_valid has to be given it again.
  Buffer retry = build_retry(ConnectionId(kDcid), ConnectionId(), ConnectionId(scid), token, 0x0f);
  EXPECT_EQ(to_hex(retry),
            "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  EXPECT_TRUE(retry_tag_valid(ConnectionId(kDcid), retry));
  auto h = parse_header(retry, 8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::Retry);
  EXPECT_EQ(to_hex(h->token), "746f6b656e");
  // Another original id, or any flipped bit, fails the check.
  Buffer other = hex("8394c8f03e515709");
  EXPECT_FALSE(retry_tag_valid(ConnectionId(other), retry));
  // Byte 10 lies in the source connection id, which spans bytes 7 to 14, so the tag itself stays
  // as built and the mismatch comes from the bytes it covers.
  retry[10] ^= 1;
  EXPECT_FALSE(retry_tag_valid(ConnectionId(kDcid), retry));
}

TEST(Crypto, SealOpenRoundTripForEverySuiteAndTamperingFails) {
  struct Case {
    Aead aead;
    Hash hash;
  } cases[] = {{Aead::Aes128Gcm, Hash::Sha256},
               {Aead::Aes256Gcm, Hash::Sha384},
               {Aead::Chacha20Poly1305, Hash::Sha256}};
  for (const auto& c : cases) {
    Buffer secret(hash_len(c.hash), 0x11);
    auto keys = DirectionalKeys::from_secret(c.aead, c.hash, secret);
    Buffer dcid = hex("0102030405060708");
    Buffer plain(100, 0x5a);
    // Each call builds a fresh packet, because sealing and opening overwrite it. The layout is 1 +
    // 8 header bytes, a 2-byte packet number at 9, 100 payload bytes from 11 and the tag at 111 to
    // 126.
    auto make = [&](std::uint64_t pn) {
      Buffer pkt;
      Writer w(pkt);
      write_short_header_prefix(w, ConnectionId(dcid), 2, false);
      write_packet_number(w, pn, 2);
      w.bytes(plain);
      pkt.resize(pkt.size() + kAeadTagLen);
      seal_packet(keys, pkt, 9, 2, pn);
      return pkt;
    };
    for (std::size_t flip : {0u, 5u, 9u, 30u, 124u}) {
      Buffer pkt = make(0x1234);
      pkt[flip] ^= 0x01;
      auto u = remove_header_protection(keys.header, pkt, 9);
      ASSERT_TRUE(u);
      // The length just read from the header is used, not the 2 it was sealed with: after flip 0
      // it reads as 1 byte. With 16 bits and 0x1200 as the largest number seen, 0x1234 decodes to
      // itself.
      std::uint64_t pn = decode_packet_number(0x1200, u->truncated_pn, 8 * u->pn_len);
      auto p = open_payload(keys.packet, pkt, 9 + u->pn_len, pn);
      // Bit 0 of the first byte is the packet number length's low bit:
      // flipping it shifts the header; everything else breaks the tag.
      EXPECT_FALSE(p) << static_cast<int>(c.aead) << " flip " << flip;
    }
    Buffer pkt = make(0x1234);
    auto u = remove_header_protection(keys.header, pkt, 9);
    ASSERT_TRUE(u);
    auto p = open_payload(keys.packet, pkt, 11, 0x1234);
    ASSERT_TRUE(p);
    EXPECT_EQ(Buffer(p->begin(), p->end()), plain);
    // The next phase's keys cannot open it; a packet sealed with them can be.
    auto next = keys.next_phase();
    Buffer again = make(7);
    // The header key survives an update, so the header is unmasked correctly and the failure below
    // comes from the packet key alone.
    remove_header_protection(next.header, again, 9);
    EXPECT_FALSE(open_payload(next.packet, again, 11, 7));
  }
}

TEST(Crypto, HeaderKeyStaysThroughRepeatedKeyUpdates) {
  Buffer secret(32, 0x42);
  auto k0 = DirectionalKeys::from_secret(Aead::Aes128Gcm, Hash::Sha256, secret);
  auto k2 = k0.next_phase().next_phase();
  Buffer sample(16, 0x33);
  std::span<const std::uint8_t, 16> s(sample.data(), 16);
  EXPECT_EQ(k2.header.mask(s), k0.header.mask(s));
  // Two phases equal two nested "quic ku" expansions: each secret derives from the one before it,
  // not from the first.
  EXPECT_EQ(k2.secret, hkdf_expand_label(Hash::Sha256, hkdf_expand_label(Hash::Sha256, secret, "quic ku", 32),
                                         "quic ku", 32));
}

TEST(Crypto, TooShortPacketsCannotBeUnprotected) {
  auto keys = DirectionalKeys::from_secret(Aead::Aes128Gcm, Hash::Sha256, Buffer(32, 1));
  // The packet number starts at 9, so the sample would need bytes 13 to 28, that is a packet of 29
  // bytes; this one has 28, one short.
  Buffer pkt(1 + 8 + 4 + 15, 0);
  EXPECT_FALSE(remove_header_protection(keys.header, pkt, 9));
  // After a 4-byte header 8 bytes are left, fewer than the 16-byte tag, so open_payload must give
  // nothing rather than compute a negative payload length.
  Buffer pkt2(12, 0);
  EXPECT_FALSE(open_payload(keys.packet, pkt2, 4, 0));
}

TEST(Crypto, AeadLimits) {
  EXPECT_EQ(aead_confidentiality_limit(Aead::Aes128Gcm), std::uint64_t{1} << 23);
  EXPECT_EQ(aead_integrity_limit(Aead::Aes256Gcm), std::uint64_t{1} << 52);
  EXPECT_EQ(aead_integrity_limit(Aead::Chacha20Poly1305), std::uint64_t{1} << 36);
}

TEST(Crypto, ConstantTimeEqualTellsEveryDifference) {
  const Buffer a(16, 0x5a);
  // Differences at the first and the last byte catch a comparison that skips an end. The shorter
  // buffer is a prefix of `a`, so its length alone tells it apart.
  Buffer first = a, last = a, shorter(15, 0x5a);
  first[0] ^= 0x80;
  last[15] ^= 0x01;
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, first));
  EXPECT_FALSE(constant_time_equal(a, last));
  EXPECT_FALSE(constant_time_equal(a, shorter));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

// With multipath the path id enters the nonce above the packet number;
// path 0 gives the single-path nonce.
TEST(Crypto, PacketNonceCarriesThePathId) {
  const Buffer iv = hex("6b26114b9cba2b63a9e8dd4f");
  struct Case {
    std::uint32_t path;
    std::uint64_t pn;
    const char* nonce;
  };
  // Path 3 changes the fourth IV byte, 0x4b ^ 3 = 0x48, and 54321 = 0xd431 turns the last two,
  // dd4f, into 097e. The last case sets the 32 path bits and the 62 number bits: 0x9c ^ 0x3f =
  // 0xa3, so the two bits between them keep the IV's value.
  for (const Case& c : {Case{3, 54321, "6b2611489cba2b63a9e8097e"}, Case{1, 0, "6b26114a9cba2b63a9e8dd4f"},
                        Case{0, 54321, "6b26114b9cba2b63a9e8097e"},
                        Case{0xffffffff, (std::uint64_t{1} << 62) - 1, "94d9eeb4a345d49c561722b0"}}) {
    auto n = packet_nonce(std::span<const std::uint8_t, kAeadNonceLen>(iv.data(), kAeadNonceLen), c.path, c.pn);
    EXPECT_EQ(to_hex(n), c.nonce) << c.path << " " << c.pn;
  }
  // A packet sealed for one path does not open as another's.
  AeadKey k = AeadKey::create(Aead::Aes128Gcm, Buffer(16, 1), iv);
  Buffer payload = {1, 2, 3};
  std::array<std::uint8_t, kAeadTagLen> tag{};
  ASSERT_TRUE(k.seal(7, {}, payload, tag, 2));
  // A failed open leaves garbage in its buffer, so the wrong path is tried on a copy and the real
  // ciphertext is kept for the call that must succeed.
  Buffer copy = payload;
  EXPECT_FALSE(k.open(7, {}, copy, tag, 1));
  EXPECT_TRUE(k.open(7, {}, payload, tag, 2));
  EXPECT_EQ(payload, (Buffer{1, 2, 3}));
}

}  // namespace
}  // namespace ruvo::quic
