#include "ruvo-tickets/ticket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <functional>

#include "util/diag.hpp"

namespace ruvo_tickets {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;
using util::codec::DecodeErrorKind;

// RFC 8032 test 1's public key.
const Bytes kId = *util::codec::hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

EndpointId id() { return *ruvo_base::public_key_from_slice(kId); }

Hash hash() {
  Hash::Bytes32 b;
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  return Hash(b);
}

SocketAddr sa(std::string_view addr, std::uint16_t port) {
  return SocketAddr(ip::make_address(std::string(addr)), port);
}

SocketAddr v6_scoped(std::string_view addr, std::uint16_t port, std::uint32_t flow, unsigned long scope) {
  auto a = ip::make_address_v6(std::string(addr));
  a.scope_id(scope);
  SocketAddr s(a, port);
  reinterpret_cast<sockaddr_in6*>(s.data())->sin6_flowinfo = htonl(flow);
  return s;
}

RelayUrl relay(std::string_view u) { return *RelayUrl::parse(u); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The wire form field by field, to build broken ones.
struct Wire {
  Bytes variant{0};
  Bytes id = kId;
  Bytes relay{0};
  Bytes addrs{0};
  Bytes kind{1};
  Bytes hash = Bytes(32, 0xab);

  Bytes bytes() const {
    Bytes out;
    for (const Bytes* p : {&variant, &id, &relay, &addrs, &kind, &hash}) out.insert(out.end(), p->begin(), p->end());
    return out;
  }
};

Bytes text_field(std::string_view s) {
  Bytes out{1, static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

TEST(ShareTicket, RoundTripKeepsFirstRelayAndEveryIp) {
  EndpointAddress addr(id());
  addr.with_relay_url(relay("https://b.example/"))
      .with_relay_url(relay("https://a.example/x"))
      .with_ip_addr(sa("192.0.2.7", 4433))
      .with_ip_addr(v6_scoped("fe80::1", 7000, 99, 3))
      .with_ip_addr(v6_scoped("fe80::1", 7000, 0, 4))  // same address once flow and scope go
      .with_ip_addr(sa("10.0.0.1", 1));
  addr.addrs.insert(ruvo_base::CustomAddr(5, Bytes{1, 2}));
  ShareTicket t{addr, BlobKind::HashSeq, hash()};

  auto text = share_ticket_to_text(t);
  EXPECT_TRUE(text.starts_with("blob"));
  EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  auto back = share_ticket_from_text(text);
  ASSERT_TRUE(back) << back.error().report();

  auto expected = EndpointAddress(id())
                      .with_relay_url(relay("https://a.example/x/"))
                      .with_ip_addr(sa("10.0.0.1", 1))
                      .with_ip_addr(sa("192.0.2.7", 4433))
                      .with_ip_addr(sa("fe80::1", 7000));
  EXPECT_EQ(back->addr, expected);
  EXPECT_EQ(back->format, BlobKind::HashSeq);
  EXPECT_EQ(back->hash, hash());
  EXPECT_EQ(back->hash_and_format(), ruvo_blobs::HashAndFormat::hash_seq(hash()));
  // What came back round-trips exactly.
  EXPECT_EQ(share_ticket_to_text(*back), text);
  EXPECT_EQ(fmt::format("{}", *back), text);
  EXPECT_EQ(fmt::format("{:>200}", *back), std::string(200 - text.size(), ' ') + text);
}

TEST(ShareTicket, SizeExamples) {
  ShareTicket bare{EndpointAddress(id()), BlobKind::HashSeq, hash()};
  EXPECT_EQ(share_ticket_to_bytes(bare).size(), 68u);
  EXPECT_EQ(share_ticket_to_text(bare).size(), 113u);

  ShareTicket one_ip{EndpointAddress(id()).with_ip_addr(sa("203.0.113.5", 443)), BlobKind::Raw, hash()};
  auto b = share_ticket_to_bytes(one_ip);
  EXPECT_EQ(b.size(), 75u);
  EXPECT_EQ(share_ticket_to_text(one_ip).size(), 124u);
  // count 1, case 0, the address, port 443 as BB 03, kind 0.
  EXPECT_EQ(Bytes(b.begin() + 34, b.begin() + 43), (Bytes{1, 0, 203, 0, 113, 5, 0xbb, 0x03, 0}));
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 33), kId);
  EXPECT_EQ(b[33], 0);  // no relay
}

TEST(ShareTicket, TextForms) {
  ShareTicket t{EndpointAddress(id()).with_ip_addr(sa("::1", 9)), BlobKind::Raw, hash()};
  const std::string text = share_ticket_to_text(t);
  const std::string b32 = text.substr(4);
  std::string mixed = b32;
  for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  EXPECT_EQ(share_ticket_from_text("blob" + upper(b32)).value(), t);
  EXPECT_EQ(share_ticket_from_text("blob" + mixed).value(), t);

  std::string with_space = b32;
  with_space[10] = ' ';
  struct Case {
    std::string text;
    TicketParseErrorKind kind;
    std::optional<Base32ErrorKind> b32 = {};
    std::size_t position = 0;
  } cases[] = {
      {"Blob" + b32, TicketParseErrorKind::Kind},
      {"BLOB" + b32, TicketParseErrorKind::Kind},
      {" " + text, TicketParseErrorKind::Kind},
      {"", TicketParseErrorKind::Kind},
      {"blo", TicketParseErrorKind::Kind},
      {"blob" + with_space, TicketParseErrorKind::Encoding, Base32ErrorKind::BadCharacter, 10},
      {"blob" + b32.substr(0, 8) + "=" + b32.substr(9), TicketParseErrorKind::Encoding,
       Base32ErrorKind::BadCharacter, 8},
      {"blob" + b32.substr(0, 8) + "1" + b32.substr(9), TicketParseErrorKind::Encoding,
       Base32ErrorKind::BadCharacter, 8},
      {"blobA", TicketParseErrorKind::Encoding, Base32ErrorKind::BadLength, 0},
      {"blobAAA", TicketParseErrorKind::Encoding, Base32ErrorKind::BadLength, 0},
      {"blobAAAAAA", TicketParseErrorKind::Encoding, Base32ErrorKind::BadLength, 0},
      {"blobAAAAAAAAA", TicketParseErrorKind::Encoding, Base32ErrorKind::BadLength, 8},
      {"blobAB", TicketParseErrorKind::Encoding, Base32ErrorKind::NonZeroTrailingBits, 1},
      {"blob", TicketParseErrorKind::Decode},
  };
  for (const auto& c : cases) {
    auto r = share_ticket_from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    if (c.kind == TicketParseErrorKind::Kind) {
      EXPECT_EQ(r.error().expected_prefix(), "blob");
    }
    if (c.b32) {
      EXPECT_EQ(r.error().encoding_kind(), *c.b32) << c.text;
      EXPECT_EQ(r.error().encoding_position(), c.position) << c.text;
    }
  }
  EXPECT_EQ(share_ticket_from_text("blob").error().decode_kind(), DecodeErrorKind::UnexpectedEnd);

  // Surrounding white space is not trimmed: each of these is an encoding
  // error, whichever check catches it first.
  for (const std::string& s : {text + " ", text + "\n", text + "\r\n", "blob " + b32, "blob\n" + b32}) {
    auto r = share_ticket_from_text(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TicketParseErrorKind::Encoding);
  }
  EXPECT_EQ(share_ticket_from_text("blobAB").error().display(),
            "invalid base32 at position 1: non-zero trailing bits");
}

TEST(ShareTicket, WireErrors) {
  const std::string long_text(200, 'a');
  struct Case {
    const char* what;
    std::function<void(Wire&)> edit;
    DecodeErrorKind err;
  } cases[] = {
      {"case index 1", [](Wire& w) { w.variant = {1}; }, DecodeErrorKind::InvalidValue},
      {"case index fifth byte > 15", [](Wire& w) { w.variant = {0x80, 0x80, 0x80, 0x80, 0x10}; },
       DecodeErrorKind::BadVarint},
      {"id not a point", [](Wire& w) { w.id = Bytes(32, 0); w.id[0] = 2; }, DecodeErrorKind::InvalidValue},
      {"option byte 2", [](Wire& w) { w.relay = {2}; }, DecodeErrorKind::BadOptionTag},
      {"relay not UTF-8", [](Wire& w) { w.relay = {1, 3, 0xff, 0xfe, 0xfd}; }, DecodeErrorKind::BadUtf8},
      {"relay not a URL", [](Wire& w) { w.relay = text_field("not a url"); }, DecodeErrorKind::InvalidValue},
      {"relay relative", [](Wire& w) { w.relay = text_field("/relay"); }, DecodeErrorKind::InvalidValue},
      {"relay longer than the input", [](Wire& w) { w.relay = {1, 0xff, 0x7f}; w.kind.clear(); w.hash.clear(); },
       DecodeErrorKind::UnexpectedEnd},
      {"address case 2", [](Wire& w) { w.addrs = {1, 2, 1, 2, 3, 4, 5}; }, DecodeErrorKind::InvalidValue},
      {"port above 65535", [](Wire& w) { w.addrs = {1, 0, 1, 2, 3, 4, 0xff, 0xff, 0x04}; },
       DecodeErrorKind::BadVarint},
      {"port of four bytes", [](Wire& w) { w.addrs = {1, 0, 1, 2, 3, 4, 0x80, 0x80, 0x80, 0x00}; },
       DecodeErrorKind::BadVarint},
      {"huge address count", [](Wire& w) {
         w.addrs = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
         w.kind.clear();
         w.hash.clear();
       }, DecodeErrorKind::UnexpectedEnd},
      {"count varint of 11 bytes", [](Wire& w) { w.addrs = Bytes(10, 0x80); w.addrs.push_back(0); },
       DecodeErrorKind::BadVarint},
      {"kind 2", [](Wire& w) { w.kind = {2}; }, DecodeErrorKind::InvalidValue},
      {"hash cut short", [](Wire& w) { w.hash.resize(31); }, DecodeErrorKind::UnexpectedEnd},
  };
  ASSERT_TRUE(share_ticket_from_bytes(Wire{}.bytes()));
  for (const auto& c : cases) {
    Wire w;
    c.edit(w);
    auto r = share_ticket_from_bytes(w.bytes());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), TicketParseErrorKind::Decode) << c.what;
    EXPECT_EQ(r.error().decode_kind(), c.err) << c.what;
    // The decoder's error is kept as the source.
    ASSERT_NE(r.error().source(), nullptr) << c.what;
  }
}

TEST(ShareTicket, EveryTruncationIsUnexpectedEnd) {
  ShareTicket t{EndpointAddress(id())
                    .with_relay_url(relay("https://relay.example/"))
                    .with_ip_addr(sa("192.0.2.1", 65535))
                    .with_ip_addr(sa("2001:db8::1", 128)),
                BlobKind::Raw, hash()};
  auto full = share_ticket_to_bytes(t);
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = share_ticket_from_bytes(util::ByteView(full).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().decode_kind(), DecodeErrorKind::UnexpectedEnd) << n;
  }
  EXPECT_EQ(share_ticket_from_bytes(full).value(), t);
}

TEST(ShareTicket, WhatTheDecoderAccepts) {
  // Bytes after the hash are ignored, through bytes and through text.
  Wire w;
  Bytes extra = w.bytes();
  extra.insert(extra.end(), {1, 2, 3, 4, 5});
  auto r = share_ticket_from_bytes(extra);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, *share_ticket_from_bytes(w.bytes()));
  EXPECT_TRUE(share_ticket_from_text("blob" + util::codec::base32_encode(extra)));

  // A repeated address is kept once.
  Wire twice;
  twice.addrs = {2, 0, 10, 0, 0, 1, 80, 0, 10, 0, 0, 1, 80};
  EXPECT_EQ(share_ticket_from_bytes(twice.bytes())->addr.addrs.size(), 1u);

  // A relay URL without a trailing slash comes back with one.
  util::diag::ScopedCapture cap;
  Wire slashless;
  slashless.relay = text_field("https://relay.example/base");
  auto t = share_ticket_from_bytes(slashless.bytes());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->addr.first_relay_url()->as_str(), "https://relay.example/base/");
  EXPECT_EQ(cap->count(util::diag::Level::Info, "ruvo_base::relay_url",
                       "Added a trailing slash to the relay URL's path"),
            1u);
  // Decoding logs nothing else.
  EXPECT_EQ(cap->events().size(), 1u);
}

}  // namespace
}  // namespace ruvo_tickets
