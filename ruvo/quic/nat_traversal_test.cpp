/*
 * Drives the NatTraversal state machine by hand, with no sockets or connection behind it: a test
 * negotiates a side, feeds in addresses and peer frames, then takes out what the module wants to
 * send. Data leaves through separate queues: frames through next_frame and pop_frame, probes
 * through next_probe and nat_queue_probe, events through poll_event. A round fills to_probe,
 * sending moves probes to probes_in_flight, a matching path response marks the address validated
 * and queues a path opening, and handle_timeout puts unanswered addresses back into to_probe. Time
 * enters as an Instant argument, so the schedules are checked to the nanosecond without sleeping.
 */
#include "ruvo/quic/nat_traversal.hpp"

#include <gtest/gtest.h>

#include "util/diag.hpp"
#include "util/rt.hpp"

namespace ruvo::quic {
namespace {

using namespace std::chrono_literals;
using util::diag::Level;

// The two log targets the captures filter on. Trace messages are looked up under kNat, while the
// debug, warning and error messages are looked up under kConn, so a message moved between targets
// makes its count zero here.
constexpr std::string_view kNat = "ruvo::quic::nat_traversal";
constexpr std::string_view kConn = "ruvo::quic";

SocketAddr v4(std::uint8_t d, std::uint16_t port = 1000) { return SocketAddr::v4(192, 0, 2, d, port); }
SocketAddr v6(std::uint8_t last, std::uint16_t port = 1000) {
  SocketAddr a;
  a.v6 = true;
  a.ip[0] = 0x20;
  a.ip[1] = 0x01;
  a.ip[2] = 0x0d;
  a.ip[3] = 0xb8;
  a.ip[15] = last;
  a.port = port;
  return a;
}
SocketAddr mapped(const SocketAddr& a) {
  SocketAddr m;
  m.v6 = true;
  m.ip[10] = m.ip[11] = 0xff;
  std::copy_n(a.ip.begin(), 4, m.ip.begin() + 12);
  m.port = a.port;
  return m;
}
FourTuple tuple(const SocketAddr& remote) { return {remote, SocketAddr::v4(10, 0, 0, 1, 4433)}; }

// `local` is the limit this endpoint announces and bounds the addresses it accepts from the peer;
// `peer` is the other side's value and bounds the addresses this endpoint may offer. client(32, 2)
// can therefore offer two addresses and accept 32.
NatTraversal client(std::uint8_t local = 32, std::uint8_t peer = 32, NatTraversalLimits limits = {}) {
  NatTraversal n(limits);
  n.negotiate(Side::Client, local, peer, true);
  return n;
}
// The limits read as for client(): server(2) accepts two candidates per round from the client,
// while server(32, 2) may advertise two addresses of its own.
NatTraversal server(std::uint8_t local = 32, std::uint8_t peer = 32, NatTraversalLimits limits = {}) {
  NatTraversal n(limits);
  n.negotiate(Side::Server, local, peer, true);
  return n;
}

// The NAT frames in a comparable form.
std::string text(const Frame& f) {
  if (const auto* a = std::get_if<AddAddress>(&f)) return "ADD " + std::to_string(a->seq_no) + " " + a->address.to_string();
  if (const auto* r = std::get_if<RemoveAddress>(&f)) return "REMOVE " + std::to_string(r->seq_no);
  if (const auto* o = std::get_if<ReachOut>(&f)) return "REACH_OUT " + std::to_string(o->round) + " " + o->address.to_string();
  return "other";
}

// Empties the frame queue, so a second drain shows just what was queued in between. Pass `frames`
// to keep the frames themselves, which the loss test hands back to on_frame_lost.
std::vector<std::string> drain_frames(NatTraversal& n, std::vector<Frame>* frames = nullptr) {
  std::vector<std::string> out;
  while (auto f = n.next_frame()) {
    out.push_back(text(*f));
    if (frames) frames->push_back(*f);
    n.pop_frame();
  }
  return out;
}

// Sends every probe the module allows now, with tokens from `token`.
std::vector<std::pair<SocketAddr, std::uint64_t>> send_probes(NatTraversal& n, Instant now, std::uint64_t& token) {
  // The loop ends when nothing is waiting or when the module's probe budget or in-flight limit
  // holds the rest back, so a short result does not mean to_probe is empty. `token` is a reference
  // and keeps counting across calls, which keeps tokens distinct within a test.
  std::vector<std::pair<SocketAddr, std::uint64_t>> out;
  while (auto p = n.next_probe(now)) {
    n.nat_queue_probe(*p, token, now);
    out.emplace_back(*p, token++);
  }
  return out;
}

std::vector<NatTraversalEvent> drain_events(NatTraversal& n) {
  std::vector<NatTraversalEvent> out;
  while (auto e = n.poll_event()) out.push_back(*e);
  return out;
}

TEST(QuicNatTraversal, NegotiationNeedsBothValuesAndMultipath) {
  util::diag::ScopedCapture cap;
  NatTraversal absent;
  // A peer value of 0 stands for a peer that did not offer the extension. The object stays usable,
  // but its operations return errors.
  absent.negotiate(Side::Client, 32, 0, true);
  EXPECT_FALSE(absent.negotiated());
  auto e = absent.nat_add_local_address(v4(1));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "q9's nat traversal was not negotiated");
  EXPECT_EQ(absent.initiate_round(Instant{}, false, false).error().kind(),
            NatTraversalErrorKind::ExtensionNotNegotiated);

  NatTraversal no_mp;
  // Both limits are present here, yet without multipath the extension stays off, and the log says
  // why.
  no_mp.negotiate(Side::Server, 32, 32, false);
  EXPECT_FALSE(no_mp.negotiated());
  EXPECT_EQ(cap->count(Level::Debug, kConn, "q9 nat traversal enabled for both endpoints, but multipath is missing"), 1u);

  NatTraversal ok;
  ok.negotiate(Side::Client, 32, 2, true);
  ASSERT_TRUE(ok.client());
  // The limits cross over: our 32 bounds what the server may advertise to us, and the server's 2
  // bounds what we may offer.
  EXPECT_EQ(ok.client()->max_remote_addresses, 32u);
  EXPECT_EQ(ok.client()->max_local_addresses, 2u);
  auto ev = cap->find("q9's nat traversal negotiated");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->field("max_local_addresses"), "2");
  // Once only.
  ok.negotiate(Side::Server, 32, 32, true);
  // The second negotiate call asked for the server side and changed nothing: the client state is
  // still there.
  EXPECT_TRUE(ok.client());
}

TEST(QuicNatTraversal, ClientLocalCandidatesAreLimitedByThePeerAndCanonical) {
  NatTraversal c = client(32, 2);
  EXPECT_TRUE(c.nat_add_local_address(v4(1)));
  EXPECT_TRUE(c.nat_add_local_address(mapped(v4(1))));  // the same address
  EXPECT_TRUE(c.nat_add_local_address(v4(2)));
  auto third = c.nat_add_local_address(v4(3));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().display(), "Tried to add too many addresses to their advertised set");
  // The set is full at this point, yet adding a member again succeeds, because a duplicate is not
  // counted against the limit.
  EXPECT_TRUE(c.nat_add_local_address(v4(2)));
  EXPECT_EQ(*c.nat_local_addresses(), (std::vector<SocketAddr>{v4(1), v4(2)}));
  EXPECT_TRUE(c.nat_remove_local_address(mapped(v4(1))));
  EXPECT_EQ(*c.nat_local_addresses(), (std::vector<SocketAddr>{v4(2)}));
  // The client sends nothing for its candidates until a round.
  EXPECT_FALSE(c.next_frame());
  EXPECT_EQ(server().nat_remote_addresses().error().kind(), NatTraversalErrorKind::WrongConnectionSide);
}

// Sequence numbers are not reused. v4(1) gets 0 and v4(2) gets 1, the refused v4(3) uses up none,
// and v4(1) gets 2 when it comes back after removal. The drain gives additions before removals,
// not call order: REMOVE 0 was queued before ADD 2 but leaves after it. That order does no harm,
// since a removal names a number and not an address.
TEST(QuicNatTraversal, ServerAdvertisesUnderAscendingNumbers) {
  NatTraversal s = server(32, 2);
  EXPECT_TRUE(s.nat_add_local_address(v4(1)));
  EXPECT_TRUE(s.nat_add_local_address(mapped(v4(2))));
  EXPECT_TRUE(s.nat_add_local_address(v4(1)));  // already advertised: nothing more queued
  EXPECT_EQ(s.nat_add_local_address(v4(3)).error().kind(), NatTraversalErrorKind::TooManyAddresses);
  EXPECT_TRUE(s.nat_remove_local_address(v4(1)));
  EXPECT_TRUE(s.nat_remove_local_address(v4(9)));  // unknown: nothing queued
  EXPECT_TRUE(s.nat_add_local_address(v4(1)));
  EXPECT_EQ(drain_frames(s), (std::vector<std::string>{"ADD 0 192.0.2.1:1000", "ADD 1 192.0.2.2:1000",
                                                        "ADD 2 192.0.2.1:1000", "REMOVE 0"}));
}

TEST(QuicNatTraversal, ClientStoresAdvertisementsWithEvents) {
  util::diag::ScopedCapture cap;
  NatTraversal c = client(2, 32);
  ASSERT_TRUE(c.on_add_address({3, v4(1)}));
  ASSERT_TRUE(c.on_add_address({3, mapped(v4(1))}));  // the same address again
  EXPECT_EQ(drain_events(c), (std::vector<NatTraversalEvent>{{NatTraversalEvent::Kind::AddressAdded, v4(1)}}));
  // Number 3 now arrives with a different address. The module warns but accepts it, replaces the
  // stored address and reports just the new one, with no removal event for v4(1).
  ASSERT_TRUE(c.on_add_address({3, v4(2)}));
  EXPECT_EQ(cap->count(Level::Warn, kConn, "server sent illegal ADD_ADDRESS frame"), 1u);
  EXPECT_EQ(drain_events(c), (std::vector<NatTraversalEvent>{{NatTraversalEvent::Kind::AddressAdded, v4(2)}}));
  EXPECT_EQ(*c.nat_remote_addresses(), (std::vector<SocketAddr>{v4(2)}));
  // Replacing the address also resets its probe state, so the new one starts unvalidated with the
  // attempts of a fresh advertisement.
  EXPECT_EQ(c.client()->server_addresses.at(3).second, (ProbeState{false, kNatAdvertisedAttempts}));

  ASSERT_TRUE(c.on_add_address({4, v6(1)}));
  // An advertisement over the limit is dropped with a warning and still returns success, so it
  // does not close the connection.
  ASSERT_TRUE(c.on_add_address({5, v4(5)}));  // beyond the 2 we accept: ignored
  EXPECT_EQ(cap->count(Level::Warn, kConn, "failed to add remote address"), 1u);
  EXPECT_EQ(c.nat_remote_addresses()->size(), 2u);

  ASSERT_TRUE(c.on_remove_address({9}));
  // Discards the event for number 4, so that the next drain shows the removal alone.
  drain_events(c);
  ASSERT_TRUE(c.on_remove_address({3}));
  EXPECT_EQ(drain_events(c), (std::vector<NatTraversalEvent>{{NatTraversalEvent::Kind::AddressRemoved, v4(2)}}));
  EXPECT_EQ(*c.nat_remote_addresses(), (std::vector<SocketAddr>{v6(1)}));
}

TEST(QuicNatTraversal, FramesOnTheWrongSideCloseTheConnection) {
  NatTraversal s = server();
  NatTraversal c = client();
  NatTraversal off;
  struct Case {
    WireResult<void> r;
    std::string reason;
    std::uint64_t type;
  };
  // The calls run while the table is built, and the loop then checks their results. The reported
  // frame type follows the address family for ADD_ADDRESS, as the v4 and v6 rows show, and the
  // reason tells a wrong side apart from an extension that was not negotiated.
  const std::vector<Case> cases = {
      {s.on_add_address({0, v4(1)}), "Nat traversal(ADD_ADDRESS): Not allowed for this endpoint's connection side",
       frame_type::AddIpv4Address},
      {off.on_add_address({0, v6(1)}), "Nat traversal(ADD_ADDRESS): q9's nat traversal was not negotiated",
       frame_type::AddIpv6Address},
      {s.on_remove_address({0}), "Nat traversal(REMOVE_ADDRESS): Not allowed for this endpoint's connection side",
       frame_type::RemoveAddress},
      {c.on_reach_out({1, v4(1)}, false, Instant{}),
       "Nat traversal(REACH_OUT): Not allowed for this endpoint's connection side", frame_type::ReachOutAtIpv4},
      {off.on_reach_out({1, v4(1)}, false, Instant{}),
       "Nat traversal(REACH_OUT): q9's nat traversal was not negotiated", frame_type::ReachOutAtIpv4},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.r);
    EXPECT_EQ(k.r.error().error_code(), ErrorCode::ProtocolViolation);
    EXPECT_EQ(k.r.error().reason, k.reason);
    EXPECT_EQ(k.r.error().frame_type, k.type);
  }
}

TEST(QuicNatTraversal, RoundSendsReachOutsAndProbesTheAdvertisedAddresses) {
  util::rt::ManualClock clock;
  const Instant t0 = clock.now();
  NatTraversal c = client();
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  ASSERT_TRUE(c.nat_add_local_address(v4(2)));
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(c.on_add_address({i, SocketAddr::v4(198, 51, 100, i, 7000)}));
  EXPECT_FALSE(c.retry_deadline());  // advertisements arm nothing

  // The arguments are the current time, whether the connection is closed, and whether it uses
  // IPv6. The result lists the addresses this round will probe.
  auto probed = c.initiate_round(t0, false, false);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->size(), 3u);
  EXPECT_EQ(c.client()->to_probe.size(), 3u);
  EXPECT_EQ(c.retry_deadline(), t0 + 33'300'000ns);
  // One REACH_OUT goes out per local candidate. The round counter starts at 0 and is raised before
  // use, so the first round carries number 1.
  EXPECT_EQ(drain_frames(c), (std::vector<std::string>{"REACH_OUT 1 192.0.2.1:1000", "REACH_OUT 1 192.0.2.2:1000"}));
  std::uint64_t token = 1;
  EXPECT_EQ(send_probes(c, t0, token).size(), 3u);
  // nat_queue_probe moves an address from to_probe to probes_in_flight. A response is matched
  // against the second set, so a probe must be queued before its answer can count.
  EXPECT_TRUE(c.client()->to_probe.empty());
  EXPECT_EQ(c.client()->probes_in_flight.size(), 3u);
}

TEST(QuicNatTraversal, RoundStartRefusals) {
  NatTraversal c = client();
  EXPECT_EQ(c.initiate_round(Instant{}, false, false).error().display(), "Not enough addresses");
  // A refused start leaves the counter alone, so the next successful round is still number 1.
  EXPECT_EQ(c.client()->round, 0u);
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  EXPECT_EQ(c.initiate_round(Instant{}, true, false).error().display(), "The connection is already closed");
  EXPECT_EQ(server().initiate_round(Instant{}, false, false).error().kind(), NatTraversalErrorKind::WrongConnectionSide);
  // No advertised address: the round still starts, probes nothing, arms nothing.
  auto r = c.initiate_round(Instant{}, false, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(c.retry_deadline());
  // The REACH_OUT for the local candidate is sent even with nothing to probe.
  EXPECT_EQ(drain_frames(c).size(), 1u);
}

TEST(QuicNatTraversal, ANewerRoundReplacesUnsentReachOuts) {
  NatTraversal c = client();
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  ASSERT_TRUE(c.initiate_round(Instant{}, false, false));
  ASSERT_TRUE(c.nat_add_local_address(v4(2)));
  ASSERT_TRUE(c.initiate_round(Instant{}, false, false));
  // Round 1 had queued a frame for v4(1) that was not drained. Starting round 2 discarded it,
  // otherwise three frames would appear here.
  EXPECT_EQ(drain_frames(c), (std::vector<std::string>{"REACH_OUT 2 192.0.2.1:1000", "REACH_OUT 2 192.0.2.2:1000"}));
}

TEST(QuicNatTraversal, ServerKeepsOnlyTheCurrentRoundsCandidates) {
  util::diag::ScopedCapture cap;
  NatTraversal s = server();
  const Instant t0{};
  // The arguments after the frame are the connection's IPv6 flag and the time of arrival. The
  // first REACH_OUT of a new round arms the retry timer 33.3 ms after that time.
  ASSERT_TRUE(s.on_reach_out({1, v4(1)}, false, t0));
  EXPECT_EQ(s.retry_deadline(), t0 + 33'300'000ns);
  ASSERT_TRUE(s.on_reach_out({2, v4(2)}, false, t0 + 10ms));
  EXPECT_EQ(s.retry_deadline(), t0 + 10ms + 33'300'000ns);
  // Round 1 is older than the current round 2. The frame is ignored but reported as success, as
  // reordering on the network can deliver it late.
  ASSERT_TRUE(s.on_reach_out({1, v4(3)}, false, t0 + 20ms));
  EXPECT_EQ(cap->count(Level::Trace, kNat, "ignoring REACH_OUT for previous round"), 1u);
  ASSERT_EQ(s.server()->client_candidates.size(), 1u);
  EXPECT_TRUE(s.server()->client_candidates.contains(v4(2)));
  ASSERT_EQ(s.server()->to_probe.size(), 1u);
  // A REACH_OUT of the current round adds a candidate but does not re-arm.
  ASSERT_TRUE(s.on_reach_out({2, v4(4)}, false, t0 + 30ms));
  EXPECT_EQ(s.server()->client_candidates.size(), 2u);
  EXPECT_EQ(s.retry_deadline(), t0 + 10ms + 33'300'000ns);
}

TEST(QuicNatTraversal, CandidatesFollowTheSocketFamily) {
  util::diag::ScopedCapture cap;
  const SocketAddr doc = SocketAddr::v4(198, 51, 100, 7, 4000);
  // A server with IPv4 paths only.
  NatTraversal s = server();
  ASSERT_TRUE(s.on_reach_out({1, mapped(doc)}, false, Instant{}));
  ASSERT_TRUE(s.on_reach_out({1, v6(1)}, false, Instant{}));
  EXPECT_EQ(cap->count(Level::Trace, kNat, "Ignoring IPv6 REACH_OUT frame due to not supporting IPv6 locally"), 1u);
  ASSERT_EQ(s.server()->to_probe.size(), 1u);
  // The IPv4-mapped candidate was turned back into plain IPv4. The second member of a to_probe
  // entry is the address in the form it will be sent to.
  EXPECT_EQ(s.server()->to_probe.begin()->second, doc);

  // A client with IPv4 paths only does not probe a plain IPv6 address.
  NatTraversal c = client();
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  ASSERT_TRUE(c.on_add_address({0, v6(1)}));
  ASSERT_TRUE(c.on_add_address({1, doc}));
  auto r = c.initiate_round(Instant{}, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<SocketAddr>{doc});
  EXPECT_EQ(cap->count(Level::Trace, kNat, "not using IPv6 NAT candidate for IPv4 socket"), 1u);
  // The IPv6 address stays stored but is left with a count of 0 instead of the fresh
  // advertisement's attempts. The next round, run with the IPv6 flag set, picks it up again.
  EXPECT_EQ(c.client()->server_addresses.at(0).second, (ProbeState{false, 0}));

  // With an IPv6 path, IPv4 is probed in its IPv4-mapped form.
  r = c.initiate_round(Instant{}, false, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_NE(std::find(r->begin(), r->end(), mapped(doc)), r->end());
  EXPECT_NE(std::find(r->begin(), r->end(), v6(1)), r->end());
}

// The retry timer maps with the connection's IPv6 flag too: on an IPv6
// connection both candidates are retried in the form they were probed in.
TEST(QuicNatTraversal, RetriesUseTheConnectionsIpv6Flag) {
  NatTraversal c = client();
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  ASSERT_TRUE(c.on_add_address({0, v6(1)}));
  ASSERT_TRUE(c.on_add_address({1, v4(9)}));
  const Instant t0{};
  ASSERT_TRUE(c.initiate_round(t0, false, true));
  std::uint64_t token = 1;
  send_probes(c, t0, token);
  // send_probes emptied to_probe, so what it holds after this call was put there by the timer
  // alone.
  c.handle_timeout(*c.retry_deadline(), true);
  std::vector<SocketAddr> retried;
  for (const auto& [k, m] : c.client()->to_probe) retried.push_back(m);
  EXPECT_EQ(retried.size(), 2u);
  EXPECT_NE(std::find(retried.begin(), retried.end(), v6(1)), retried.end());
  EXPECT_NE(std::find(retried.begin(), retried.end(), mapped(v4(9))), retried.end());
}

TEST(QuicNatTraversal, RetryScheduleWithoutAnswers) {
  util::rt::ManualClock clock;
  NatTraversal c = client();
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(c.on_add_address({i, v4(static_cast<std::uint8_t>(10 + i))}));
  ASSERT_TRUE(c.initiate_round(clock.now(), false, false));
  std::uint64_t token = 1;
  std::size_t probes = send_probes(c, clock.now(), token).size();
  std::vector<Duration> intervals;
  Instant last = clock.now();
  // Runs from one timeout to the next until the module asks for none. handle_timeout has to come
  // before send_probes, because it is what refills to_probe.
  while (auto t = c.next_timeout()) {
    // Stops the test if the timer never runs out, which would otherwise loop without end.
    ASSERT_LE(intervals.size(), 20u);
    clock.advance_to(*t);
    intervals.push_back(*t - last);
    last = *t;
    c.handle_timeout(clock.now(), false);
    probes += send_probes(c, clock.now(), token).size();
  }
  // The first wait is repeated once, then doubles: 33.3, 33.3, 66.6 and so on up to 1065.6 ms.
  // Doubling again would give 2131.2 ms, which is capped at 2 s.
  const std::vector<Duration> want = {33'300'000ns,   33'300'000ns,  66'600'000ns,   133'200'000ns,
                                      266'400'000ns,  532'800'000ns, 1'065'600'000ns, 2s};
  EXPECT_EQ(intervals, want);
  // Three addresses are probed once at the start and once at each of the eight timeouts: 3 * (1 +
  // 8) = 27. That is below the 64 probes the budget allows at once, so the budget does not disturb
  // the schedule.
  EXPECT_EQ(probes, 3u * 9u);
}

TEST(QuicNatTraversal, AnsweredProbeOpensABackupPath) {
  NatTraversal c = client();
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  ASSERT_TRUE(c.on_add_address({0, v4(10)}));
  ASSERT_TRUE(c.on_add_address({1, v4(11)}));
  ASSERT_TRUE(c.initiate_round(Instant{}, false, false));
  std::uint64_t token = 100;
  auto sent = send_probes(c, Instant{}, token);
  ASSERT_EQ(sent.size(), 2u);

  // From another address: no match, the probe stays in flight.
  EXPECT_FALSE(c.nat_handle_path_response(tuple(v4(12)), sent[0].second));
  EXPECT_EQ(c.client()->probes_in_flight.size(), 2u);
  EXPECT_FALSE(c.nat_handle_path_response(tuple(sent[0].first), 999));

  ASSERT_TRUE(c.nat_handle_path_response(tuple(sent[0].first), sent[0].second));
  EXPECT_EQ(c.client()->probes_in_flight.size(), 1u);
  std::vector<FourTuple> opened;
  // A matching response only queues the opening. The caller supplies the function that opens the
  // path, and it receives the same four-tuple the response arrived on.
  c.nat_open_pending_paths([&](const FourTuple& f) -> util::Result<OpenedPath, OpenPathError> {
    opened.push_back(f);
    return OpenedPath{1, true};
  });
  EXPECT_EQ(opened, std::vector<FourTuple>{tuple(sent[0].first)});
  // Validated: no longer retried.
  c.handle_timeout(*c.retry_deadline(), false);
  // Of the two probed addresses only the unanswered one comes back for another attempt.
  ASSERT_EQ(c.client()->to_probe.size(), 1u);
  EXPECT_EQ(c.client()->to_probe.begin()->second, sent[1].first);
}

// The socket reports an IPv4 peer of a dual-stack socket as IPv4; the probe
// went out IPv4-mapped.  Both sides compare canonical forms.
TEST(QuicNatTraversal, ResponsesMatchInCanonicalForm) {
  NatTraversal c = client();
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  ASSERT_TRUE(c.on_add_address({0, v4(10)}));
  ASSERT_TRUE(c.initiate_round(Instant{}, false, true));
  std::uint64_t token = 1;
  auto sent = send_probes(c, Instant{}, token);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, mapped(v4(10)));
  EXPECT_TRUE(c.nat_handle_path_response(tuple(v4(10)), sent[0].second));
  EXPECT_TRUE(c.client()->server_addresses.at(0).second.validated);

  NatTraversal s = server();
  // The IPv6 flag makes the server probe the mapped form, while the candidate stays keyed by its
  // plain address, which is why the lookup below uses v4(20).
  ASSERT_TRUE(s.on_reach_out({1, v4(20)}, true, Instant{}));
  sent = send_probes(s, Instant{}, token);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(s.nat_handle_path_response(tuple(v4(20)), sent[0].second));
  EXPECT_TRUE(s.server()->client_candidates.at(v4(20)).validated);
}

TEST(QuicNatTraversal, BlockedOpeningsWaitForTheLimitToMove) {
  util::diag::ScopedCapture cap;
  NatTraversal c = client();
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  ASSERT_TRUE(c.on_add_address({0, v4(10)}));
  ASSERT_TRUE(c.on_add_address({1, v4(11)}));
  ASSERT_TRUE(c.initiate_round(Instant{}, false, false));
  std::uint64_t token = 1;
  auto sent = send_probes(c, Instant{}, token);
  ASSERT_TRUE(c.nat_handle_path_response(tuple(sent[0].first), sent[0].second));
  ASSERT_TRUE(c.nat_handle_path_response(tuple(sent[1].first), sent[1].second));

  PathId max_path_id = 1, next = 1;
  std::vector<FourTuple> opened;
  // Plays the connection's part. With next = 1 and max_path_id = 1 the first call opens path 1 and
  // raises next to 2, so the second call is refused until max_path_id is 2. MaxPathIdReached
  // counts as a temporary refusal, which keeps the address queued.
  auto open = [&](const FourTuple& f) -> util::Result<OpenedPath, OpenPathError> {
    if (next > max_path_id) return util::unexpected(OpenPathError(OpenPathErrorKind::MaxPathIdReached));
    opened.push_back(f);
    return OpenedPath{next++, true};
  };
  c.nat_open_pending_paths(open);
  // Last answered first; the other waits.
  EXPECT_EQ(opened, std::vector<FourTuple>{tuple(sent[1].first)});
  EXPECT_EQ(c.client()->pending_path_opens.size(), 1u);
  EXPECT_EQ(cap->count(Level::Debug, kConn, "Blocked opening NAT traversal path, enqueued"), 1u);
  max_path_id = 2;  // the peer's MAX_PATH_ID
  c.nat_open_pending_paths(open);
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_TRUE(c.client()->pending_path_opens.empty());
  EXPECT_EQ(cap->count(Level::Debug, kConn, "Opened NAT traversal path"), 2u);

  // Other refusals drop the address.
  ASSERT_TRUE(c.initiate_round(Instant{}, false, false));
  sent = send_probes(c, Instant{}, token);
  ASSERT_TRUE(c.nat_handle_path_response(tuple(sent[0].first), sent[0].second));
  c.nat_open_pending_paths([](const FourTuple&) -> util::Result<OpenedPath, OpenPathError> {
    return util::unexpected(OpenPathError(OpenPathErrorKind::ValidationFailed));
  });
  EXPECT_TRUE(c.client()->pending_path_opens.empty());
  EXPECT_EQ(cap->count(Level::Error, kConn, "Failed to open path for successful NAT traversal"), 1u);
}

TEST(QuicNatTraversal, RoundNumbersSaturate) {
  NatTraversal c = client();
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  // Puts the counter one below its maximum, 2^62 - 1, the largest value a QUIC variable-length
  // integer can hold. The first round below reaches it and the second stays there instead of
  // wrapping or failing.
  c.client()->round = kNatCounterMax - 1;
  ASSERT_TRUE(c.initiate_round(Instant{}, false, false));
  ASSERT_TRUE(c.initiate_round(Instant{}, false, false));
  EXPECT_EQ(c.client()->round, kNatCounterMax);
  // Both rounds carried the same number, but the unsent frame of the first was still replaced, so
  // it appears once.
  EXPECT_EQ(drain_frames(c), std::vector<std::string>{"REACH_OUT 4611686018427387903 192.0.2.1:1000"});

  // The server takes every REACH_OUT at that number as the same round.
  NatTraversal s = server();
  ASSERT_TRUE(s.on_reach_out({kNatCounterMax, v4(1)}, false, Instant{}));
  ASSERT_TRUE(s.on_reach_out({kNatCounterMax, v4(2)}, false, Instant{}));
  EXPECT_EQ(s.server()->client_candidates.size(), 2u);

  NatTraversal adv = server();
  adv.server()->next_seq_no = kNatCounterMax;
  ASSERT_TRUE(adv.nat_add_local_address(v4(1)));
  // The advertisement number saturates in the same way, and the address is still accepted.
  EXPECT_EQ(adv.server()->next_seq_no, kNatCounterMax);
}

TEST(QuicNatTraversal, TooManyReachOutCandidatesClose) {
  NatTraversal s = server(2);
  ASSERT_TRUE(s.on_reach_out({1, v4(1)}, false, Instant{}));
  ASSERT_TRUE(s.on_reach_out({1, v4(2)}, false, Instant{}));
  // A repeated candidate does not count again, so the set still holds two. The next distinct
  // address exceeds the limit, and unlike an excess ADD_ADDRESS this closes the connection.
  ASSERT_TRUE(s.on_reach_out({1, v4(2)}, false, Instant{}));
  auto r = s.on_reach_out({1, v4(3)}, false, Instant{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), ErrorCode::ProtocolViolation);
  EXPECT_EQ(r.error().reason, "Nat traversal(REACH_OUT): Tried to add too many addresses to their advertised set");
}

// A hostile client starting round after round: four at once, then one a
// second; the candidates stay within our limit.
TEST(QuicNatTraversal, RoundsAPeerStartsAreRateLimited) {
  util::diag::ScopedCapture cap;
  NatTraversal s = server(8);
  util::rt::ManualClock clock;
  // The clock stands still, so rounds 1 to 4 use up the allowance and 5 to 1000 are ignored,
  // although the calls still succeed. The port changes with the round, so the candidates are new
  // each time; eight remain instead of 32 because a new round replaces the previous set.
  for (std::uint64_t round = 1; round <= 1000; ++round) {
    for (std::uint8_t i = 0; i < 8; ++i) {
      ASSERT_TRUE(s.on_reach_out({round, SocketAddr::v4(203, 0, 113, i, static_cast<std::uint16_t>(round))}, false,
                                 clock.now()));
    }
  }
  EXPECT_EQ(s.server()->current_round, 4u);
  EXPECT_EQ(s.server()->client_candidates.size(), 8u);
  EXPECT_GT(cap->count(Level::Trace, kNat, "ignoring REACH_OUT: rounds started too often"), 0u);
  // One second gives back one round start. Round 2000 takes it, and 2001 is ignored at the same
  // instant.
  clock.advance(1s);
  ASSERT_TRUE(s.on_reach_out({2000, v4(1)}, false, clock.now()));
  ASSERT_TRUE(s.on_reach_out({2001, v4(1)}, false, clock.now()));
  EXPECT_EQ(s.server()->current_round, 2000u);
}

// Probes leave through a budget (64 at once, then 32 a second); those held
// back wait in to_probe and the budget's refill is a timeout.
TEST(QuicNatTraversal, ProbesLeaveThroughABudget) {
  NatTraversal s = server(32);
  util::rt::ManualClock clock;
  // All 32 candidates belong to one round and share one retry deadline, so a retry makes them due
  // together.
  for (std::uint8_t i = 0; i < 32; ++i) ASSERT_TRUE(s.on_reach_out({1, v4(i)}, false, clock.now()));
  std::uint64_t token = 1;
  EXPECT_EQ(send_probes(s, clock.now(), token).size(), 32u);
  clock.advance_to(*s.retry_deadline());
  s.handle_timeout(clock.now(), false);
  EXPECT_EQ(send_probes(s, clock.now(), token).size(), 32u);
  clock.advance_to(*s.retry_deadline());
  s.handle_timeout(clock.now(), false);
  // 66.6 ms after the first: two tokens came back.
  EXPECT_EQ(send_probes(s, clock.now(), token).size(), 2u);
  // The budget starts at 64, loses 32 twice and regains 66.6 ms * 32/s, about 2.1, by now. Two
  // probes leave and 30 of the 32 wait.
  EXPECT_EQ(s.server()->to_probe.size(), 30u);
  auto t = s.next_timeout();
  ASSERT_TRUE(t);
  EXPECT_LT(*t, *s.retry_deadline());
  // A token comes back every 1/32 s, which is 31.25 ms, so the wait for the next one cannot be
  // longer. next_timeout returns the earlier of this refill and the retry.
  EXPECT_LE(*t - clock.now(), 31'250'000ns);
  clock.advance_to(*t);
  s.handle_timeout(clock.now(), false);
  EXPECT_EQ(send_probes(s, clock.now(), token).size(), 1u);
  // A second later 32 more have gone.
  std::size_t sent = 0;
  const Instant end = clock.now() + 1s;
  while (clock.now() < end) {
    clock.advance(1ms);
    s.handle_timeout(clock.now(), false);
    sent += send_probes(s, clock.now(), token).size();
  }
  // The refill gives about 32 probes in a second, with some room for where the fractions fall.
  // Only 29 were waiting, so reaching 30 also needs the retry timer to add addresses during this
  // second.
  EXPECT_GE(sent, 30u);
  EXPECT_LE(sent, 33u);
}

TEST(QuicNatTraversal, HostileServerIsBounded) {
  // Small limits, so that the run below reaches the caps on probes, openings and events.
  NatTraversalLimits limits;
  limits.max_probes_in_flight = 32;
  limits.max_pending_path_opens = 4;
  limits.max_events = 8;
  NatTraversal c = client(4, 32, limits);
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  util::rt::ManualClock clock;
  std::uint64_t token = 1;
  for (std::uint8_t seq = 0; seq < 4; ++seq) ASSERT_TRUE(c.on_add_address({seq, v4(static_cast<std::uint8_t>(10 + seq))}));
  ASSERT_TRUE(c.initiate_round(clock.now(), false, false));
  std::size_t max_in_flight = 0;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    // New numbers beyond the limit are ignored; known numbers given ever
    // new addresses get fresh attempts each time, which keeps the timer on.
    ASSERT_TRUE(c.on_add_address({1000 + i, v4(20)}));
    // i % 4 picks the number and i % 8 the port, so each number switches between a silent and an
    // answering address: number 0 gets port 9 at i = 0 and port 10 at i = 4. The address bytes
    // come from i, so no address repeats.
    const std::uint16_t port = i % 8 < 4 ? 9 : 10;
    ASSERT_TRUE(c.on_add_address(
        {i % 4, SocketAddr::v4(203, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), port)}));
    if (auto t = c.next_timeout()) {
      // A timeout may already be due, and the clock must not be moved backwards.
      clock.advance_to(std::max(*t, clock.now()));
    } else {
      clock.advance(50ms);
    }
    c.handle_timeout(clock.now(), false);
    for (auto [p, tok] : send_probes(c, clock.now(), token)) {
      // Addresses on port 10 answer, those on port 9 never do.
      if (p.port == 10) c.nat_handle_path_response(tuple(p), tok);
    }
    max_in_flight = std::max(max_in_flight, c.client()->probes_in_flight.size());
    // Every opening stays blocked.
    c.nat_open_pending_paths([](const FourTuple&) -> util::Result<OpenedPath, OpenPathError> {
      // Running out of remote connection IDs is a temporary refusal, so the addresses stay queued
      // and the cap on pending openings comes into play.
      return util::unexpected(OpenPathError(OpenPathErrorKind::RemoteCidsExhausted));
    });
  }
  EXPECT_LE(c.client()->server_addresses.size(), 4u);
  // Equality shows that the cap was reached, not just respected.
  EXPECT_EQ(max_in_flight, 32u);
  EXPECT_EQ(c.client()->pending_path_opens.size(), 4u);
  // The loop does not drain events, so the queue stops at its limit of 8 and further ones are
  // counted as dropped.
  EXPECT_EQ(drain_events(c).size(), 8u);
  EXPECT_GT(c.events_dropped(), 0u);
}

TEST(QuicNatTraversal, LostFramesAreSentAgainWhileTheyHold) {
  NatTraversal s = server();
  ASSERT_TRUE(s.nat_add_local_address(v4(1)));
  ASSERT_TRUE(s.nat_add_local_address(v4(2)));
  std::vector<Frame> sent;
  // Keeps the two ADD frames, numbers 0 and 1, so they can be reported lost later.
  drain_frames(s, &sent);
  ASSERT_TRUE(s.nat_remove_local_address(v4(2)));
  // Takes out REMOVE 1, so that its later appearance can only come from the loss report.
  drain_frames(s);
  s.on_frame_lost(sent[0]);
  s.on_frame_lost(sent[1]);  // withdrawn since: not sent again
  s.on_frame_lost(Frame{RemoveAddress{1}});
  EXPECT_EQ(drain_frames(s), (std::vector<std::string>{"ADD 0 192.0.2.1:1000", "REMOVE 1"}));

  NatTraversal c = client();
  ASSERT_TRUE(c.nat_add_local_address(v4(1)));
  ASSERT_TRUE(c.initiate_round(Instant{}, false, false));
  std::vector<Frame> r1;
  auto first = drain_frames(c, &r1);
  // Round 1 is still current, so its lost REACH_OUT is queued again unchanged. After round 2
  // starts, the same loss is ignored.
  c.on_frame_lost(r1[0]);
  EXPECT_EQ(drain_frames(c), first);
  ASSERT_TRUE(c.initiate_round(Instant{}, false, false));
  drain_frames(c);
  c.on_frame_lost(r1[0]);  // an earlier round's
  EXPECT_TRUE(drain_frames(c).empty());
}

TEST(QuicNatTraversal, NotEnoughAddressesRetryBacksOff) {
  NatRoundRetry r;
  std::vector<Duration> got;
  for (int i = 0; i < 9; ++i) got.push_back(r.next_delay());
  // Doubles from 100 ms; the step after 3200 ms would be 6400 ms and is capped at 5 s. reset
  // starts over at 100 ms.
  const std::vector<Duration> want = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5s, 5s, 5s};
  EXPECT_EQ(got, want);
  r.reset();
  EXPECT_EQ(r.next_delay(), 100ms);
}

TEST(QuicNatTraversal, AddressMapping) {
  const SocketAddr a = v4(7, 4000);
  EXPECT_EQ(nat_map_candidate_addr(a, true), mapped(a));
  EXPECT_EQ(nat_map_candidate_addr(a, false), a);
  EXPECT_EQ(nat_map_candidate_addr(v6(1), true), v6(1));
  EXPECT_EQ(nat_map_candidate_addr(mapped(a), false), a);
  // Plain IPv6 has no IPv4 form, so without IPv6 there is no address to probe. A mapped address
  // does have one and is unwrapped, as the line above shows.
  EXPECT_EQ(nat_map_candidate_addr(v6(1), false), std::nullopt);
  EXPECT_EQ(nat_canonical_addr(mapped(a)), a);
  EXPECT_EQ(nat_canonical_addr(v6(1)), v6(1));
}

}  // namespace
}  // namespace ruvo::quic
