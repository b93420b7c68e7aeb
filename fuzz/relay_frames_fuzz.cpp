// Relay frames and handshake frames on arbitrary messages.  The first byte
// picks the protocol version and the cache; the rest is one message.  What
// decodes as datagrams must re-encode (in the client's form) to the same
// body, and splitting segments must account for every byte.
#include <cstddef>
#include <cstdint>

#include "ruvo-relay/protos/handshake.hpp"
#include "ruvo-relay/protos/relay.hpp"

namespace {
using namespace ruvo_relay;
using namespace ruvo_relay::protos;

const ruvo_base::SecretKey& key() {
  static const ruvo_base::SecretKey k = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    return ruvo_base::SecretKey::from_seed(seed);
  }();
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  util::Bytes msg = util::Bytes::copy_from(util::ByteView(data + 1, size - 1));
  static KeyCache shared(4);
  const KeyCache cache = (mode & 2) ? shared : KeyCache(0);
  auto version = (mode & 1) ? relay::RelayProtocolVersion::V2 : relay::RelayProtocolVersion::V1;

  auto frame = relay::decode_relay_frame(msg, cache, version);
  if (frame) {
    if (auto* d = std::get_if<relay::RecvDatagrams>(&*frame)) {
      util::Bytes wire = relay::encode_relay_frame(relay::SendDatagrams{d->remote_endpoint_id, d->datagrams});
      if (wire.size() != relay::encoded_len(relay::SendDatagrams{d->remote_endpoint_id, d->datagrams}))
        __builtin_trap();
      if (wire.size() > msg.size() + 1 + relay::SEGMENT_SIZE_LEN) __builtin_trap();
      relay::Datagrams rest = d->datagrams;
      std::size_t total = 0;
      const std::size_t n = (mode >> 4) + 1;
      for (int guard = 0; guard < 70000 && !rest.contents.empty(); ++guard) {
        auto head = relay::datagrams_take_segments(rest, n);
        if (head.contents.empty()) __builtin_trap();
        total += head.contents.size();
      }
      if (!rest.contents.empty() || total != d->datagrams.contents.size()) __builtin_trap();
    }
  } else {
    (void)frame.error().display();
    (void)frame.error().report();
  }

  // The handshake: this message first, then, if it asked for an answer,
  // the same message again.
  handshake::ClientHandshake hs(key());
  auto a = hs.on_frame(msg);
  if (std::holds_alternative<handshake::SendMessage>(a)) {
    if (std::get<handshake::SendMessage>(a).message.size() != handshake::CLIENT_AUTH_MESSAGE_LEN)
      __builtin_trap();
    a = hs.on_sent();
    a = hs.on_frame(msg);
  }
  if (auto* f = std::get_if<handshake::Failed>(&a)) (void)f->error.display();
  return 0;
}
