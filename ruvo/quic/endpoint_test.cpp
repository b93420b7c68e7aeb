/*
 * Runs real QUIC handshakes, streams and closes between a client and a server endpoint in one
 * process, and checks what each side sees. Apart from the transport test, which drives two bare
 * UDP sockets, the tests share one shape: build a Pair, spawn the server's accepting coroutine on
 * the pair's runtime, then connect from the body given to p.run. The accept has to be pending as
 * its own task because connect completes only once the server has answered. On success the body
 * joins the server task, so the checks made on both sides have run before the test ends.
 */
#include "ruvo/quic/endpoint.hpp"

#include <gtest/gtest.h>

#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/io_test_pair.hpp"
#include "ruvo/quic/test_poll_udp.hpp"
#include "ruvo/quic/test_keys.hpp"

namespace ruvo::quic::io {
namespace {

using namespace std::chrono_literals;

using test::make_key;

// One connection taken through its whole life: both sides check role and protocol, a 3 MiB payload
// is echoed, a short stream ends early, and the client closes with a code and reason that the
// server must receive unchanged.
TEST(AsyncEndpoint, StreamsOverUdpLoopbackWithRetry) {
  Pair p;
  Buffer big = pattern(3 << 20, 1);
  p.run([&]() -> rt::awaitable<void> {
    // Server: echo every bidirectional stream, count a unidirectional one.
    auto serve = [&]() -> rt::awaitable<void> {
      auto conn = co_await accept_one(*p.server, true);
      if (!conn) co_return;
      EXPECT_EQ(conn->side(), Side::Server);
      EXPECT_EQ(conn->alpn(), "/ruvo-bytes/4");
      // The client authenticates too. Its certificate is rebuilt here from its public key alone
      // and must match byte for byte, so certificate_of has to give the same bytes for the same
      // key.
      auto cert = identity::certificate_of(p.ckey.public_key);
      EXPECT_EQ(conn->peer_certificates().at(0), Buffer(cert.begin(), cert.end()));
      auto bi = co_await conn->accept_bi();
      EXPECT_TRUE(bi);
      // Failures inside these coroutines are an EXPECT followed by co_return. The ASSERT macros of
      // gtest expand to a plain return, which a coroutine may not contain.
      if (!bi) co_return;
      auto data = co_await bi->second.read_to_end(64 << 20);
      EXPECT_TRUE(data);
      if (!data) co_return;
      // Echo back without copying: one shared chunk.
      auto w = co_await bi->first.write_chunk(util::Bytes(std::move(*data)));
      EXPECT_TRUE(w);
      EXPECT_TRUE(bi->first.finish());
      auto uni = co_await conn->accept_uni();
      EXPECT_TRUE(uni);
      std::uint8_t head[4];
      auto ex = co_await uni->read_exact(head);
      EXPECT_TRUE(ex);
      EXPECT_EQ(head[0], 9);
      // The client sends six bytes, 9 8 7 6 5 4, and finishes. The first read took four, so asking
      // for ten more meets the end of the stream after two, and the error has to report that
      // count.
      std::uint8_t more[10];
      auto early = co_await uni->read_exact(more);
      EXPECT_FALSE(early);
      if (!early) {
        EXPECT_EQ(early.error().kind, StreamIoError::Kind::FinishedEarly);
        EXPECT_EQ(early.error().read, 2u);
      }
      // Waits for the client's close(7, "done"). Both the code and the text must cross the
      // connection, and the kind must show that the peer's application ended it, not the
      // transport.
      auto reason = co_await conn->closed();
      EXPECT_EQ(reason.kind, CloseReason::Kind::RemoteApplication);
      EXPECT_EQ(reason.code, 7u);
      EXPECT_EQ(reason.reason, "done");
    };
    // A coroutine lambda reaches its captures through the closure object, not its own frame. That
    // is why serve is a named local: a temporary closure would be gone while the spawned task
    // still used it.
    auto server_task = rt::spawn(p.runtime.executor(), serve());

    auto conn = co_await p.client->connect(p.ccfg, p.server->local_addr());
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().display());
    if (!conn) co_return;
    EXPECT_EQ(conn->side(), Side::Client);
    EXPECT_EQ(conn->alpn(), "/ruvo-bytes/4");
    EXPECT_EQ(conn->remote_address(), p.server->local_addr());
    auto [send, recv] = *co_await conn->open_bi();
    // The payload goes out by both write paths on one stream: the first 1 MiB through write_all,
    // the other 2 MiB as a single chunk. The echo matches only if the two join up in order.
    EXPECT_TRUE(co_await send.write_all(ByteView(big).first(1 << 20)));
    EXPECT_TRUE(co_await send.write_chunk(util::Bytes::copy_from(ByteView(big).subspan(1 << 20))));
    EXPECT_TRUE(send.finish());
    auto echoed = co_await recv.read_to_end(64 << 20);
    EXPECT_TRUE(echoed);
    if (echoed) {
      // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print both 3 MiB buffers on a
      // mismatch.
      EXPECT_TRUE(*echoed == big);
    }
    auto uni = co_await conn->open_uni();
    EXPECT_TRUE(uni);
    std::uint8_t six[6] = {9, 8, 7, 6, 5, 4};
    EXPECT_TRUE(co_await uni->write_all(six));
    EXPECT_TRUE(uni->finish());
    auto stopped = co_await uni->stopped();
    EXPECT_TRUE(stopped);
    conn->close(7, "done");
    co_await server_task.join();
    // The count below is read only after both endpoints went idle; right after close() a
    // connection may still be winding down and be counted.
    co_await p.client->wait_idle();
    co_await p.server->wait_idle();
    EXPECT_EQ(p.client->connection_count(), 0u);
  });
}

// Datagrams sent as segmented runs arrive as the same datagrams, in order,
// whether either side has offload or not.
TEST(UdpTransport, SegmentedRunsArriveAsTheirDatagrams) {
  // One combination of settings. IPv4 covers all four offload pairings, and IPv6 is tried once
  // with offload on at both ends.
  struct Case {
    bool send_offload, recv_offload, v6;
  };
  for (Case c : {Case{true, true, false}, Case{true, false, false}, Case{false, true, false},
                 Case{false, false, false}, Case{true, true, true}}) {
    SCOPED_TRACE(testing::Message() << "send offload " << c.send_offload << ", receive offload " << c.recv_offload
                                    << (c.v6 ? ", IPv6" : ", IPv4"));
    rt::Runtime runtime{rt::RuntimeOptions{1}};
    SocketAddr lo = SocketAddr::v4(127, 0, 0, 1, 0);
    if (c.v6) {
      lo = SocketAddr{};
      lo.v6 = true;
      lo.ip[15] = 1;  // ::1
    }
    UdpOptions so, ro;
    so.offload = c.send_offload;
    ro.offload = c.recv_offload;
    auto tx = bind_udp(runtime.executor(), lo, so);
    auto rx = bind_udp(runtime.executor(), lo, ro);
    // Only the IPv6 case may be skipped when binding fails, as a host can lack ::1. A failed IPv4
    // bind falls through to the assertion and fails the test.
    if (c.v6 && (!tx || !rx)) {
      std::printf("no IPv6 loopback here; that case is left out\n");
      continue;
    }
    ASSERT_TRUE(tx && rx);
    // Five datagrams of 1000 bytes and a shorter last one as one run, then
    // a lone datagram.
    Buffer run = pattern(5 * 1000 + 300, 3), lone = pattern(77, 4);
    std::vector<Buffer> want;
    // Cuts the 5300-byte run the way the wire should: offsets 0 to 4000 give 1000 bytes each, and
    // offset 5000 gives min(5300, 6000) - 5000 = 300. With the lone datagram, want holds seven.
    for (std::size_t off = 0; off < run.size(); off += 1000) {
      want.emplace_back(run.begin() + static_cast<std::ptrdiff_t>(off),
                        run.begin() + static_cast<std::ptrdiff_t>(std::min(run.size(), off + 1000)));
    }
    want.push_back(lone);
    // The sockets were bound to port 0, so the port the system picked has to be read back from the
    // receiver.
    const SocketAddr to = (*rx)->local_addr();
    std::vector<Outgoing> batch;
    // Goes by what the socket reports, not by c.send_offload, since asking for offload does not
    // mean the system grants it.
    if ((*tx)->max_transmit_segments() > 1) {
      batch.push_back({to, run, 1000});
    } else {
      // Without segmentation each datagram is its own entry. The lone one is pushed and popped
      // again because it is added below for both branches, with its ECN mark.
      for (const auto& d : want) batch.push_back({to, d, 0});
      batch.pop_back();
    }
    batch.push_back({to, lone, 0, Ecn::Ect0});
    std::vector<Buffer> got;
    std::vector<Ecn> marks;
    std::size_t entries = 0;
    // The lambda is called in place, and its temporary closure lives until the end of this full
    // expression. block_on finishes within it, so the captures stay valid. The timeout turns a
    // lost datagram into a failure instead of a hang: r is empty on timeout and false when a
    // receive fails.
    auto r = runtime.block_on(runtime.clock().timeout(10s, [&]() -> rt::awaitable<bool> {
      auto sent = co_await (*tx)->send(batch);
      EXPECT_TRUE(sent);
      RecvBatch in;
      while (got.size() < want.size()) {
        auto ok = co_await (*rx)->recv(in);
        if (!ok) co_return false;
        for (const auto& e : in.entries) {
          EXPECT_EQ(e.from, (*tx)->local_addr());
          ++entries;
          // One received entry may hold several datagrams laid end to end, stride bytes apart,
          // with the last one possibly shorter. Stride 0 means the entry is a single datagram. For
          // 5300 bytes and stride 1000 the loop yields five pieces of 1000 and one of 300, and the
          // entry's mark is recorded for each. An empty entry makes seg 0, but the loop then never
          // starts, so it cannot spin.
          const std::size_t seg = e.stride > 0 ? e.stride : e.data.size();
          for (std::size_t off = 0; off < e.data.size(); off += seg) {
            auto d = e.data.subspan(off, std::min(seg, e.data.size() - off));
            got.emplace_back(d.begin(), d.end());
            marks.push_back(e.ecn);
          }
        }
      }
      co_return true;
    }()));
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_EQ(got, want);
    // The marks travel with each datagram.
    ASSERT_EQ(marks.size(), want.size());
    EXPECT_EQ(marks.back(), Ecn::Ect0);
    // The six datagrams of the run were sent unmarked, so 7 - 1 entries must be NotEct. The cast
    // matches the signed count that std::count returns.
    EXPECT_EQ(std::count(marks.begin(), marks.end(), Ecn::NotEct), static_cast<std::ptrdiff_t>(want.size() - 1));
    // With offload on both sides the run stays whole from socket to socket.
    if ((*tx)->max_transmit_segments() > 1 && (*rx)->max_receive_segments() > 1) {
      // One entry for the whole run and one for the lone datagram. More would mean the run was
      // split on its way to the reader.
      EXPECT_EQ(entries, 2u);
    }
    (*tx)->close();
    (*rx)->close();
  }
}

// A bulk transfer in both offload settings: many full-size runs, the
// receive batches split back into datagrams, every byte checked.
TEST(AsyncEndpoint, BulkTransferWithAndWithoutOffload) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(testing::Message() << "offload " << offload);
    UdpOptions udp;
    udp.offload = offload;
    // Built anew in each pass, so the second setting starts with fresh endpoints and no state from
    // the first.
    Pair p(udp);
    Buffer big = pattern(16 << 20, 9);
    p.run([&]() -> rt::awaitable<void> {
      auto serve = [&]() -> rt::awaitable<void> {
        auto conn = co_await accept_one(*p.server, false);
        if (!conn) co_return;
        auto uni = co_await conn->accept_uni();
        EXPECT_TRUE(uni);
        if (!uni) co_return;
        auto data = co_await uni->read_to_end(64 << 20);
        EXPECT_TRUE(data);
        if (data) {
          EXPECT_TRUE(*data == big);
        }
        // Acknowledged bytes may still be unread: the server says when it has
        // read everything, and only then does the client close.
        auto done = co_await conn->open_uni();
        EXPECT_TRUE(done);
        if (done) {
          EXPECT_TRUE(done->finish());
        }
        // Keeps the server's handle alive until the client closes. Dropping the last handle closes
        // the connection, which could cut off the empty stream the client is still waiting for.
        co_await conn->closed();
      };
      auto server_task = rt::spawn(p.runtime.executor(), serve());
      auto conn = co_await p.client->connect(p.ccfg, p.server->local_addr());
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      auto uni = co_await conn->open_uni();
      EXPECT_TRUE(uni);
      if (!uni) co_return;
      EXPECT_TRUE(co_await uni->write_chunk(util::Bytes::copy_from(big)));
      EXPECT_TRUE(uni->finish());
      auto stopped = co_await uni->stopped();
      EXPECT_TRUE(stopped);
      // Loopback carries ECN marks: the sender found out and kept them.
      EXPECT_TRUE(conn->stats().ecn);
      auto done = co_await conn->accept_uni();
      EXPECT_TRUE(done);
      if (done) {
        // The server finishes this stream without writing, so the read succeeds with no bytes; its
        // end is the whole message.
        EXPECT_TRUE(co_await done->read_to_end(16));
      }
      conn->close(0, "");
      co_await server_task.join();
    });
  }
}

// Handles are counted: when the last strong one goes, the connection closes by itself and the peer
// sees an application close with code 0. A weak handle can be upgraded while a strong one lives,
// but does not delay that close.
TEST(AsyncEndpoint, LastHandleClosesAndWeakHandlesDoNotKeepItOpen) {
  Pair p;
  p.run([&]() -> rt::awaitable<void> {
    auto serve = [&]() -> rt::awaitable<std::optional<CloseReason>> {
      auto conn = co_await accept_one(*p.server, false);
      if (!conn) co_return std::nullopt;
      co_return co_await conn->closed();
    };
    auto server_task = rt::spawn(p.runtime.executor(), serve());
    WeakConnection weak;
    std::uint64_t id = 0;
    {
      auto conn = co_await p.client->connect(p.ccfg, p.server->local_addr());
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      weak = conn->downgrade();
      // The upgraded handle must refer to the same connection, hence the id comparison. It is
      // strong as well, so the close happens only because both it and conn end with this block.
      auto again = weak.upgrade();
      EXPECT_TRUE(again);
      EXPECT_EQ(again->stable_id(), conn->stable_id());
      id = conn->stable_id();
    }
    EXPECT_NE(id, 0u);
    EXPECT_FALSE(weak.upgrade());
    auto reason = co_await server_task.join();
    // Two layers to check: the join can fail, and the task itself returns nullopt when no
    // connection was accepted.
    EXPECT_TRUE(reason && *reason);
    if (reason && *reason) {
      EXPECT_EQ((*reason)->kind, CloseReason::Kind::RemoteApplication);
      EXPECT_EQ((*reason)->code, 0u);
    }
  });
}

TEST(AsyncEndpoint, DroppingTheEndpointEndsWaitingReads) {
  Pair p;
  p.run([&]() -> rt::awaitable<void> {
    auto serve = [&]() -> rt::awaitable<std::optional<Connection>> { co_return co_await accept_one(*p.server, false); };
    auto server_task = rt::spawn(p.runtime.executor(), serve());
    auto conn = co_await p.client->connect(p.ccfg, p.server->local_addr());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // Holds the server's connection for the rest of the test. Were it dropped, the server would
    // close the connection, and the read below could fail for that reason and not because the
    // client endpoint went away.
    auto held = co_await server_task.join();
    auto [send, recv] = *co_await conn->open_bi();
    p.client.reset();  // the only endpoint handle
    auto r = co_await recv.read_chunk(100);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, StreamIoError::Kind::ConnectionLost);
    }
  });
}

// The server asks for a retry only when the client's address is unproven. The first connection
// costs one retry and leaves the client a token and a session ticket; the second must use both, so
// it is validated at once and resumed.
TEST(AsyncEndpoint, TokensAndTicketsFromOneConnectionServeTheNext) {
  Pair p;
  p.run([&]() -> rt::awaitable<void> {
    int retries = 0;
    auto serve = [&]() -> rt::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto inc = co_await p.server->accept();
        if (!inc) co_return;
        if (!inc->remote_address_validated()) {
          ++retries;
          inc->retry();
          // A retry ends this attempt. The client starts again with the token it was given, which
          // arrives as a new incoming connection and needs another accept.
          inc = co_await p.server->accept();
          if (!inc) co_return;
        }
        auto c = co_await inc->accept();
        // Connections are served one after the other: the next accept waits until this one has
        // closed, so the client has to close the first before connecting again.
        if (c) co_await c->closed();
      }
    };
    auto server_task = rt::spawn(p.runtime.executor(), serve());
    {
      auto conn = co_await p.client->connect(p.ccfg, p.server->local_addr());
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      // Wait for the NEW_TOKEN frame and the session ticket the server sends
      // after the handshake.
      for (int i = 0; i < 200 && (p.client->stored_tokens() == 0 || p.client->stored_sessions() == 0); ++i) {
        co_await p.runtime.clock().sleep_for(5ms);
      }
      EXPECT_EQ(p.client->stored_tokens(), 1u);
      EXPECT_EQ(p.client->stored_sessions(), 1u);
      EXPECT_FALSE(conn->resumed());
      conn->close(0, "");
      co_await conn->closed();
      EXPECT_GT(conn->stats().sent_packets, 0u);  // kept after the end
    }
    auto again = co_await p.client->connect(p.ccfg, p.server->local_addr());
    EXPECT_TRUE(again);
    if (again) {
      EXPECT_TRUE(again->resumed());
      again->close(0, "");
    }
    co_await server_task.join();
    // Exactly one, from the first connection. Two would mean that the stored token was not
    // presented or not accepted.
    EXPECT_EQ(retries, 1);
  });
}

TEST(AsyncEndpoint, DroppedAttemptIsIgnoredAndTheClientRetries) {
  Pair p;
  p.run([&]() -> rt::awaitable<void> {
    auto serve = [&]() -> rt::awaitable<std::optional<Connection>> {
      { auto dropped = co_await p.server->accept(); }  // decided by going away
      co_return co_await accept_one(*p.server, false);
    };
    auto server_task = rt::spawn(p.runtime.executor(), serve());
    // The client's first Initial is ignored; its retransmission is accepted.
    auto conn = co_await p.client->connect(p.ccfg, p.server->local_addr());
    EXPECT_TRUE(conn);
    auto accepted = co_await server_task.join();
    EXPECT_TRUE(accepted && *accepted);
  });
}

// A connect made now and awaited later: the address and config it was
// given are gone (overwritten) by the time its body runs.
TEST(AsyncEndpoint, ConnectKeepsItsArgumentsUntilAwaited) {
  Pair p;
  p.run([&]() -> rt::awaitable<void> {
    auto server_task = rt::spawn(p.runtime.executor(), accept_one(*p.server, false));
    // Declared outside the block so that the pending connect outlives the address and config it
    // was made from; optional because it is filled only inside.
    std::optional<rt::awaitable<util::Result<Connection, ConnectError>>> connecting;
    {
      auto addr = std::make_unique<SocketAddr>(p.server->local_addr());
      auto cfg = std::make_unique<ClientConfig>(p.ccfg);
      connecting.emplace(p.client->connect(*cfg, *addr));
      *addr = SocketAddr::v4(0, 0, 0, 0, 0);
      cfg->server_name = "elsewhere.invalid";
    }
    auto conn = co_await std::move(*connecting);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().display());
    auto accepted = co_await server_task.join();
    EXPECT_TRUE(accepted && *accepted);
  });
}

TEST(AsyncEndpoint, RefusedAttemptFailsConnect) {
  Pair p;
  p.run([&]() -> rt::awaitable<void> {
    auto serve = [&]() -> rt::awaitable<void> {
      auto inc = co_await p.server->accept();
      if (inc) inc->refuse();
    };
    auto server_task = rt::spawn(p.runtime.executor(), serve());
    auto conn = co_await p.client->connect(p.ccfg, p.server->local_addr());
    EXPECT_FALSE(conn);
    if (!conn) {
      // The close reason is optional in a connect error, so it is checked before use. It must be
      // there: a refusal has to reach the client as an explicit code, not as an attempt that
      // merely ran out of time.
      EXPECT_TRUE(conn.error().reason);
      if (conn.error().reason) {
        EXPECT_EQ(conn.error().reason->code, static_cast<std::uint64_t>(ErrorCode::ConnectionRefused));
      }
    }
    co_await server_task.join();
  });
}

// Connections spread over two runtimes: the second goes to the other one's
// thread and is driven there; streams of both carry their data whole, and
// the one still open keeps working after the other closed.
TEST(AsyncEndpoint, ConnectionsSpreadOverThreads) {
  Pair p([](rt::Executor ex) {
    const SocketAddr lo = SocketAddr::v4(127, 0, 0, 1, 0);
    return std::pair{poll_socket_transport(TestUdpPollSocket::bind(ex, {lo})),
                     poll_socket_transport(TestUdpPollSocket::bind(ex, {lo}))};
  }, {}, {});
  // Stopped before the endpoints' runtime, as the program stops its threads:
  // a connection's driver there ends on its own thread and lets go of the
  // endpoint's socket, which must not outlive the runtime it was made on.
  rt::Runtime other{rt::RuntimeOptions{1}};
  // A new connection goes to the executor with the fewest, and a tie goes to the earlier entry.
  // Loads of 0/0, 1/0 and 1/1 therefore place the three connections on the first, second and first
  // executor.
  p.server->spread_connections({p.runtime.executor(), other.executor()});
  // Identifies a runtime by the address of the context behind an executor, so two executor objects
  // of the same runtime compare as equal.
  const auto context = [](const rt::Executor& ex) { return &boost::asio::query(ex, boost::asio::execution::context); };
  constexpr std::size_t kConns = 3;
  std::vector<Buffer> sent;
  // Each payload has its own seed and length (1048576, 1049576 and 1050576 bytes), so data that
  // strayed between connections would show up in both size and content.
  for (std::size_t i = 0; i < kConns; ++i) sent.push_back(pattern((1 << 20) + i * 1000, static_cast<std::uint8_t>(i)));
  p.run([&]() -> rt::awaitable<void> {
    // Server: every stream echoed, on the thread the connection has.
    auto serve = [&](Connection conn) -> rt::awaitable<void> {
      auto bi = co_await conn.accept_bi();
      CO_ASSERT(bi);
      auto data = co_await bi->second.read_to_end(8 << 20);
      CO_ASSERT(data);
      CO_ASSERT(co_await bi->first.write_chunk(util::Bytes(std::move(*data))));
      CO_ASSERT(bi->first.finish());
      (void)co_await conn.closed();
    };
    std::vector<rt::JoinHandle<void>> served;
    std::vector<Connection> clients, servers;
    for (std::size_t i = 0; i < kConns; ++i) {
      // Each connection is accepted before the next is started. That fixes the order in which
      // executors are chosen and makes clients[i] and servers[i] the two ends of one connection.
      auto accepting = rt::spawn(p.runtime.executor(), accept_one(*p.server, false));
      auto c = co_await p.client->connect(p.ccfg, p.server->local_addr());
      CO_ASSERT(c);
      auto s = co_await accepting.join();
      CO_ASSERT(s && *s);
      clients.push_back(*c);
      servers.push_back(**s);
      served.push_back(rt::spawn(servers.back().executor(), serve(servers.back())));
    }
    // The fewest first: the endpoint's own, the other, then the own again.
    EXPECT_EQ(context(servers[0].executor()), context(p.runtime.executor()));
    EXPECT_EQ(context(servers[1].executor()), context(other.executor()));
    EXPECT_EQ(context(servers[2].executor()), context(p.runtime.executor()));
    auto echo = [&](std::size_t i) -> rt::awaitable<void> {
      auto bi = co_await clients[i].open_bi();
      CO_ASSERT(bi);
      CO_ASSERT(co_await bi->first.write_chunk(util::Bytes::copy_from(sent[i])));
      CO_ASSERT(bi->first.finish());
      auto back = co_await bi->second.read_to_end(8 << 20);
      CO_ASSERT(back);
      EXPECT_TRUE(*back == sent[i]) << "connection " << i;
    };
    std::vector<rt::JoinHandle<void>> echoes;
    // The three echoes overlap, so connections on both threads carry data at the same time through
    // the one server socket.
    for (std::size_t i = 0; i < kConns; ++i) echoes.push_back(rt::spawn(p.runtime.executor(), echo(i)));
    for (auto& e : echoes) EXPECT_TRUE(co_await e.join());
    // The other thread's connection closes; its end is seen on both sides.
    clients[1].close(3, "bye");
    auto why = co_await servers[1].closed();
    EXPECT_EQ(why.code, 3u);
    // The serve tasks of these two are still waiting in closed(), and the joins below would not
    // return without these closes.
    for (std::size_t i : {0u, 2u}) clients[i].close(0, "");
    for (auto& s : served) EXPECT_TRUE(co_await s.join());
  });
}

}  // namespace
}  // namespace ruvo::quic::io
