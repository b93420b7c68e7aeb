#pragma once
// Address-validation tokens: what a server puts in Retry packets and
// NEW_TOKEN frames, sealed with its TokenKey, and checks when a client
// presents one in an Initial packet.

#include <cstdint>
#include <optional>

#include "ruvo/quic/addr.hpp"
#include "ruvo/quic/recovery.hpp"
#include "ruvo/quic/token_key.hpp"
#include "ruvo/quic/wire.hpp"

namespace ruvo::quic {

struct AddressToken {
  enum class Kind : std::uint8_t { Retry = 0, NewToken = 1 };
  Kind kind = Kind::Retry;
  ConnectionId original_dcid;  // Retry only
  ConnectionId retry_scid;     // Retry only
};

// A Retry token binds the client's address and port and the ids the server
// needs to finish the handshake.
Buffer make_retry_token(const TokenKey& key, const SocketAddr& client, const ConnectionId& original_dcid,
                        const ConnectionId& retry_scid, Instant now);
// A NEW_TOKEN token binds the client's address only (its port may change
// between connections).
Buffer make_new_token(const TokenKey& key, const SocketAddr& client, Instant now);

// The token's contents when it opens with `key`, names `client` and is
// younger than the lifetime of its kind.
std::optional<AddressToken> open_address_token(const TokenKey& key, ByteView token, const SocketAddr& client,
                                               Instant now, Duration retry_lifetime = std::chrono::seconds(10),
                                               Duration new_token_lifetime = std::chrono::hours(24));

}  // namespace ruvo::quic
