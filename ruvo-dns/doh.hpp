#pragma once
// DNS over HTTPS without the I/O: one POST of a DNS message to "/dns-query"
// (application/dns-message) and the reading of its answer, over HTTP/2 when
// the server took "h2" through ALPN and over HTTP/1.1 otherwise.  The client
// moves the bytes between an exchange and its TLS session; the fuzz targets
// feed exchanges whatever a server might send.  libnghttp2 stays in doh.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace ruvo_dns::doh {

inline constexpr std::string_view kPath = "/dns-query";
inline constexpr std::string_view kMediaType = "application/dns-message";
// The ALPN protocols offered, in order of preference.
inline constexpr std::string_view kAlpnH2 = "h2";
inline constexpr std::string_view kAlpnHttp11 = "http/1.1";
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kMaxHead = 16 * 1024;

struct Failure {
  enum class Kind {
    Malformed,   // bytes that are not a well-formed answer
    HttpStatus,  // a well-formed answer with a status other than 200
    Closed,      // the server ended the connection or the stream before the answer
  };
  Kind kind = Kind::Malformed;
  std::string text;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  // Bytes to send now (the request first, then whatever the protocol owes
  // the server); empty when there is nothing.
  virtual std::vector<std::uint8_t> take_output() = 0;
  // Bytes received from the server.
  virtual void feed(std::span<const std::uint8_t> bytes) = 0;
  // The server closed the stream.
  virtual void feed_end() = 0;
  // The answer is complete, or the exchange failed.
  virtual bool done() const = 0;
  // Once done(): the DNS message of a 200 answer, else why not.
  virtual util::Result<std::vector<std::uint8_t>, Failure> result() = 0;
};

// `authority` is the Host (or ":authority"): a name, or an address with an
// IPv6 one in brackets.
std::unique_ptr<Exchange> http1_exchange(std::string authority, std::span<const std::uint8_t> query);
std::unique_ptr<Exchange> http2_exchange(std::string authority, std::span<const std::uint8_t> query);

}  // namespace ruvo_dns::doh
