// A UDP socket as a DatagramTransport, over Asio.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "ruvo/quic/endpoint.hpp"

namespace ruvo::quic::io {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

udp::endpoint to_endpoint(const SocketAddr& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.ip.data(), 16);
    return {asio::ip::address_v6(b), a.port};
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), a.ip.data(), 4);
  return {asio::ip::address_v4(b), a.port};
}

SocketAddr from_endpoint(const udp::endpoint& e) {
  SocketAddr a;
  a.port = e.port();
  if (e.address().is_v6()) {
    auto v6 = e.address().to_v6();
    if (v6.is_v4_mapped()) {
      auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
      std::memcpy(a.ip.data(), b.data(), 4);
    } else {
      a.v6 = true;
      auto b = v6.to_bytes();
      std::memcpy(a.ip.data(), b.data(), 16);
    }
  } else {
    auto b = e.address().to_v4().to_bytes();
    std::memcpy(a.ip.data(), b.data(), 4);
  }
  return a;
}

util::IoError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::IoError::from_errno(ec.value());
  return util::IoError(util::IoKind::Other, ec.message());
}

class UdpTransport final : public DatagramTransport {
 public:
  UdpTransport(udp::socket s) : sock_(std::move(s)) {
    boost::system::error_code ec;
    local_ = from_endpoint(sock_.local_endpoint(ec));
  }

  rt::awaitable<util::IoResult<RecvDatagram>> recv() override {
    udp::endpoint from;
    try {
      std::size_t n = co_await sock_.async_receive_from(asio::buffer(buf_), from, asio::use_awaitable);
      co_return RecvDatagram{from_endpoint(from), Buffer(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n))};
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted && !closed_) throw;
      co_return std::unexpected(io_error(e.code()));
    }
  }

  rt::awaitable<util::IoResult<void>> send(const SocketAddr& to, ByteView data) override {
    try {
      co_await sock_.async_send_to(asio::buffer(data.data(), data.size()), to_endpoint(to), asio::use_awaitable);
      co_return util::IoResult<void>{};
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted && !closed_) throw;
      co_return std::unexpected(io_error(e.code()));
    }
  }

  SocketAddr local_addr() const override { return local_; }

  void close() override {
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  udp::socket sock_;
  SocketAddr local_;
  std::array<std::uint8_t, 65536> buf_{};
  std::atomic<bool> closed_{false};
};

}  // namespace

util::IoResult<std::shared_ptr<DatagramTransport>> bind_udp(rt::Executor ex, const SocketAddr& local) {
  boost::system::error_code ec;
  udp::socket s(ex);
  udp::endpoint ep = to_endpoint(local);
  s.open(ep.protocol(), ec);
  if (ec) return std::unexpected(io_error(ec));
  s.bind(ep, ec);
  if (ec) return std::unexpected(io_error(ec));
  // Datagrams leave unfragmented (DF set), so an oversized size-discovery
  // probe is lost instead of being split in the network.
  int probe = IP_PMTUDISC_PROBE;
  if (local.v6) {
    int p6 = IPV6_PMTUDISC_PROBE;
    (void)::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &p6, sizeof p6);
  } else {
    (void)::setsockopt(s.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  }
  return std::shared_ptr<DatagramTransport>(std::make_shared<UdpTransport>(std::move(s)));
}

}  // namespace ruvo::quic::io
