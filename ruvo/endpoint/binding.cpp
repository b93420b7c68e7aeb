#include "ruvo/endpoint/binding.hpp"

#include "ruvo/quic/addr_asio.hpp"

#include <cstring>
#include <mutex>

namespace ruvo::endpoint {

namespace asio = boost::asio;

quic::SocketAddr to_quic_addr(const ruvo_base::SocketAddr& a) { return quic::from_asio_unmapped(a); }

ruvo_base::SocketAddr from_quic_addr(const quic::SocketAddr& a) { return quic::to_asio(a); }

namespace {

class DirectBinding final : public Binding {
 public:
  DirectBinding(quic::io::Endpoint ep, bool v6)
      : ep_(std::make_shared<const quic::io::Endpoint>(std::move(ep))), v6_(v6) {}
  std::shared_ptr<const quic::io::Endpoint> quic() const override {
    std::lock_guard lk(mu_);
    return ep_;
  }
  std::vector<ruvo_base::SocketAddr> local_addrs() const override {
    auto ep = quic();
    if (!ep) return {};
    return {from_quic_addr(ep->local_addr())};
  }
  util::Result<quic::SocketAddr, util::Error> resolve_remote(const ruvo_base::EndpointAddress& addr) override {
    // The first direct address of our socket's family; relay and custom
    // addresses need the socket layer.
    for (const auto& t : addr.addrs) {
      if (!t.is_ip()) continue;
      auto q = to_quic_addr(*t.ip());
      if (q.v6 == v6_) return q;
    }
    return std::unexpected(util::Error("AddressLookupError", "NoResults",
                                       "no direct address of a family this endpoint can reach"));
  }
  ruvo_base::TransportAddress transport_address(const quic::SocketAddr& a) const override {
    return ruvo_base::TransportAddress(from_quic_addr(a));
  }
  void abort() override {
    std::shared_ptr<const quic::io::Endpoint> ep;
    {
      std::lock_guard lk(mu_);
      ep = std::move(ep_);
    }
    if (ep) ep->close(0, "");
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const quic::io::Endpoint> ep_;
  bool v6_;
};

}  // namespace

util::Result<std::unique_ptr<Binding>, BindFailure> bind_direct(util::rt::Executor ex, DirectBindOptions opts) {
  auto transport = opts.socket_factory ? opts.socket_factory(ex, opts.local) : quic::io::bind_udp(ex, opts.local);
  if (!transport) return std::unexpected(BindFailure(BindFailureKind::Sockets, transport.error()));
  auto ep = quic::io::Endpoint::create(quic::EndpointConfig::with_random_reset_key(), std::move(opts.server),
                                       *transport, ex, opts.clock);
  if (!ep) {
    (*transport)->close();
    return std::unexpected(BindFailure(BindFailureKind::CreateQuicEndpoint,
                                       util::IoError(util::IoKind::Other, ep.error().display())));
  }
  return std::unique_ptr<Binding>(std::make_unique<DirectBinding>(std::move(*ep), opts.local.v6));
}

}  // namespace ruvo::endpoint
