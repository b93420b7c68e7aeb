// Two endpoints whose QUIC runs over the socket layer's Transport (IP
// transports on loopback) instead of the plain UDP transport.
#include <gtest/gtest.h>

#include "ruvo/quic/io_test_pair.hpp"
#include "ruvo/socket/test_util.hpp"
#include "ruvo/socket/transports/transport.hpp"

namespace ruvo::socket::transports {
namespace {

namespace asio = boost::asio;
namespace qio = ruvo::quic::io;

// Hands the Socket out through sock, so a test can read its metrics after the Transport is built.
std::shared_ptr<Transport> loopback_transport(util::rt::Executor ex, std::shared_ptr<Socket>& sock) {
  std::vector<IpConfig> cs{IpConfig::V4{asio::ip::make_address_v4("127.0.0.1"), 0, 0, true, false}};
  SocketRecordOptions opts;
  // The bind gets the same metrics object that opts later carries into the Socket, so traffic on
  // these IP transports shows in the counters read at the end of the test.
  auto ip = IpTransports::bind(ex, cs, opts.metrics.socket);
  EXPECT_TRUE(ip);
  // The Socket is built from *ip, so this has to come before the IP transports are moved into t.
  sock = std::make_shared<Socket>(*ip, std::move(opts));
  Transports t;
  t.ip = std::move(*ip);
  return std::make_shared<Transport>(sock, std::move(t));
}

TEST(TransportQuic, ConnectionCarriesAStreamThroughTheSocketLayer) {
  std::shared_ptr<Socket> csock, ssock;
  // Filled by the pair's factory below. Locals die in reverse order, so without the resets at the
  // end both would outlive p.
  std::shared_ptr<Transport> ct, st;
  qio::Pair p(
      [&](util::rt::Executor ex) {
        ct = loopback_transport(ex, csock);
        st = loopback_transport(ex, ssock);
        return std::pair{qio::poll_socket_transport(ct), qio::poll_socket_transport(st)};
      },
      {}, {});
  const auto server_addr = st->transports().ip.v4[0].local_addr().get();
  p.run([&]() -> util::rt::awaitable<void> {
    // Accepting has to run while the client connects, because the handshake needs the server's
    // answers.
    auto accepting = util::rt::spawn(p.runtime.executor(), qio::accept_one(*p.server, false));
    auto conn = co_await p.client->connect(p.ccfg, quic::from_asio(server_addr));
    CO_ASSERT(conn);
    auto server = co_await accepting.join();
    CO_ASSERT(server && *server);
    auto [send, recv] = *co_await conn->open_bi();
    ruvo::quic::Buffer data = qio::pattern(1 << 20, 3);
    EXPECT_TRUE(co_await send.write_all(data));
    EXPECT_TRUE(send.finish());
    auto [ssend, srecv] = *co_await (**server).accept_bi();
    auto got = co_await srecv.read_to_end(2 << 20);
    EXPECT_TRUE(got && *got == data);
    // The server sees the client's IPv4 address in its IPv6 form.
    const auto client_port = ct->transports().ip.v4[0].local_addr().get().port();
    EXPECT_EQ((**server).remote_address(), quic::from_asio(socket::testing::sa("::ffff:127.0.0.1", client_port)));
    conn->close(0, "done");
  });
  // The payload alone is exactly 1 << 20 bytes, and QUIC's headers and handshake come on top, so
  // the count has to be strictly greater.
  EXPECT_GT(ssock->metrics.socket->recv_data_ipv4.load(), 1u << 20);
  EXPECT_GT(csock->metrics.socket->send_ipv4.load(), 1u << 20);
  // Sockets go before the pair's runtime.
  ct.reset();
  st.reset();
}

}  // namespace
}  // namespace ruvo::socket::transports
