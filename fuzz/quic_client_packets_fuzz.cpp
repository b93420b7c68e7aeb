// What a client does with the packets that come before any key: Retry and
// version negotiation, and datagrams of the input's bytes.  Each input is a
// fresh client that has sent its first Initial, then a list of packets
// shaped by the input (ids right or wrong, Retry tag right or wrong, token,
// version list) and raw datagrams.
//
// Invariants: a Retry counts only when it is the first, its tag is right,
// its token is not empty and its source id is new; after one, the client's
// Initials go to the Retry's source id and carry its token.  A version
// negotiation that answers our Initial without listing our version ends the
// connection with a version mismatch; any other leaves it as it was.
// Datagrams carrying an Initial are at least 1200 bytes.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/asan_options.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_input.hpp"
#include "ruvo/quic/connection.hpp"
#include "ruvo/quic/crypto.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/packet.hpp"
#include "ruvo/quic/test_keys.hpp"

namespace {

using namespace ruvo::quic;
using namespace std::chrono_literals;

const SocketAddr kServerAddr = SocketAddr::v4(10, 0, 0, 2, 443);

const ClientConfig& config() {
  static const ClientConfig c = [] {
    ClientConfig cc;
    auto ckey = test::make_key(1), skey = test::make_key(2);
    cc.tls = {*TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, identity::server_verifier(nullptr)};
    cc.server_name = identity::encode_server_name(skey.public_key);
    return cc;
  }();
  return c;
}

struct Sent {
  ConnectionId dcid, scid;
  Buffer token;
};

// The client's next Initial, checked for its size.
std::optional<Sent> next_initial(Connection& c, Instant now) {
  std::optional<Sent> first;
  while (auto t = c.poll_transmit(now)) {
    auto h = parse_header(t->data, 8);
    FUZZ_CHECK(h.has_value());
    if (h->type == PacketType::Initial) {
      FUZZ_CHECK(t->data.size() >= kMinInitialDatagram);
      if (!first) first = Sent{h->dcid, h->scid, Buffer(h->token.begin(), h->token.end())};
    }
  }
  return first;
}

ConnectionId pick_cid(fuzz::Input& in, const ConnectionId& right) {
  if (in.take(1) % 4 != 0) return right;
  return ConnectionId(in.bytes(in.take(1) % (kMaxCidLen + 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Instant now = Instant{} + 1000s;
  auto made = Connection::connect(config(), kServerAddr, now);
  FUZZ_CHECK(made.has_value());
  Connection& c = **made;
  auto first = next_initial(c, now);
  FUZZ_CHECK(first.has_value());
  const ConnectionId original = first->dcid, ours = first->scid;
  ConnectionId dest = original;  // where our Initials go
  bool retried = false;

  fuzz::Input in(data, size);
  for (int ops = 0; !in.empty() && ops < 64 && !c.is_closed() && !c.is_closing(); ++ops) {
    switch (in.take(1) % 4) {
      case 0: {  // a Retry
        ConnectionId to = pick_cid(in, ours);
        ConnectionId from(in.bytes(in.take(1) % (kMaxCidLen + 1)));
        ConnectionId tag_for = pick_cid(in, original);
        Buffer token;
        auto tb = in.bytes(in.take(1) % 80);
        token.assign(tb.begin(), tb.end());
        Buffer pkt = build_retry(tag_for, to, from, token, in.byte());
        if (in.take(1) % 8 == 0 && !pkt.empty()) pkt[in.take(1) % pkt.size()] ^= 0x20;  // damaged
        const bool valid = retry_tag_valid(original, pkt);
        c.receive(pkt, kServerAddr, now);
        const bool counts = !retried && valid && !token.empty() && from != dest;
        auto next = next_initial(c, now);
        if (counts) {
          FUZZ_CHECK(next.has_value());
          FUZZ_CHECK(next->dcid == from && next->token == token);
          dest = from;
          retried = true;
        } else if (next) {
          FUZZ_CHECK(next->dcid == dest);
        }
        break;
      }
      case 1: {  // a version negotiation
        ConnectionId to = pick_cid(in, ours), from = pick_cid(in, original);
        std::vector<std::uint32_t> versions;
        for (std::uint64_t n = in.take(1) % 5; n > 0; --n) {
          static constexpr std::uint32_t kSome[] = {kVersion1, 0x6b3343cf, 0x1a2a3a4a, 0xff00001d, 2};
          versions.push_back(kSome[in.take(1) % 5]);
        }
        // Built as the answer to a client packet from `to` to `from`.
        Buffer pkt = build_version_negotiation(from, to, versions, in.byte());
        c.receive(pkt, kServerAddr, now);
        bool lists_ours = std::find(versions.begin(), versions.end(), kVersion1) != versions.end();
        // A VN answers the first Initial: after a Retry it no longer applies.
        const bool ends = !retried && to == ours && from == original && !lists_ours;
        // A list of no versions is no packet the header parser takes.
        if (!versions.empty()) FUZZ_CHECK((c.is_closed() || c.is_closing()) == ends);
        if (ends && !versions.empty()) {
          FUZZ_CHECK(c.close_reason() && c.close_reason()->kind == CloseReason::Kind::VersionMismatch);
        }
        break;
      }
      case 2: {  // a datagram of the input's bytes
        auto b = in.bytes(in.take(2) % 1500);
        Buffer d(b.begin(), b.end());
        c.receive(d, kServerAddr, now);
        (void)next_initial(c, now);
        break;
      }
      default:
        now += std::chrono::milliseconds(in.take(2));
        if (auto t = c.next_timeout(); t && *t <= now) c.handle_timeout(now);
        if (auto next = next_initial(c, now); next && !c.is_closing()) FUZZ_CHECK(next->dcid == dest);
        break;
    }
    if (c.is_closing() || c.is_closed()) FUZZ_CHECK(c.close_reason().has_value());
  }
  return 0;
}
