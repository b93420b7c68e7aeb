// The QUIC protocol core alone: two sans-I/O endpoints joined in memory (no
// sockets, no threads), `MiB` from client to server over `streams` streams
// written in turn, the receiver reading every byte.  Shows what the
// connection itself costs per GiB, apart from the socket and the async
// plumbing.  4 MiB stay unacknowledged in all, whatever the stream count,
// so runs differ only in how many streams share them.
//
//   quic_core_bench [MiB] [streams]
//
// Without `streams` it runs 1, 16 and 256 streams and prints, beside each
// figure, the cost per byte at 256 streams against 1 (bytes per CPU second,
// which a busy machine disturbs less than the clock on the wall).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/anchor.hpp"
#include "ruvo/quic/endpoint_core.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/ruvo_keys.hpp"
#include "testing/quic_oracle/identity.hpp"

namespace {

namespace q = ruvo::quic;
namespace qo = quic_oracle;

double cpu_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

q::RawKeyPair raw(std::uint8_t fill) {
  qo::Key32 seed;
  seed.fill(fill);
  auto k = qo::key_from_seed(seed);
  q::RawKeyPair r;
  r.seed = k.seed;
  r.public_key = k.public_key;
  return r;
}

struct Run {
  double secs = 0, cpu = 0;
  std::uint64_t datagrams = 0;
};

std::optional<Run> transfer(std::uint64_t bytes, std::size_t nstreams) {
  const auto skey = raw(0x51), ckey = raw(0x52);
  q::ServerConfig scfg;
  scfg.tls = {*q::TlsCredentials::create(skey), {"/ruvo-bytes/4"}, q::identity::client_verifier(), nullptr};
  scfg.token_key = q::TokenKey::generate(q::Aead::Aes256Gcm);
  q::ClientConfig ccfg;
  ccfg.tls = {*q::TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, q::identity::server_verifier(q::public_key_check())};
  ccfg.server_name = q::identity::encode_server_name(skey.public_key);
  q::EndpointCore server(q::EndpointConfig::with_random_reset_key(), scfg);
  q::EndpointCore client(q::EndpointConfig::with_random_reset_key(), std::nullopt);
  const auto saddr = q::SocketAddr::v4(127, 0, 0, 1, 4433), caddr = q::SocketAddr::v4(127, 0, 0, 1, 5544);

  auto now = [] { return q::Clock::now(); };
  auto ch = client.connect(ccfg, saddr, now());
  if (!ch) return std::nullopt;
  std::optional<q::ConnHandle> sh;
  std::vector<q::StreamId> sids;
  // 4 MiB unacknowledged in all, shared by the streams, written in chunks
  // of at most 64 KiB and at most half a stream's share.
  const std::uint64_t per_stream = std::max<std::uint64_t>((4u << 20) / nstreams, 2048);
  std::vector<std::uint8_t> pattern(static_cast<std::size_t>(std::min<std::uint64_t>(1 << 16, per_stream / 2)));
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
  const util::Bytes chunk = util::Bytes::copy_from(pattern);
  std::uint64_t queued = 0, received = 0;
  Run run;
  q::Buffer dg;  // one datagram at a time, built and decrypted in place

  const double cpu0 = cpu_now();
  const auto t0 = std::chrono::steady_clock::now();
  for (int idle = 0; received < bytes && idle < 1000;) {
    bool moved = false;
    q::Connection* c = client.connection(*ch);
    if (!c || c->is_closed()) break;
    if (c->is_handshake_complete()) {
      while (sids.size() < nstreams) {
        auto id = c->open_stream(q::Dir::Bi);
        if (!id) break;
        sids.push_back(*id);
      }
      for (bool wrote = true; wrote && queued < bytes;) {
        wrote = false;
        for (q::StreamId id : sids) {
          if (queued >= bytes || c->stream_send_buffered(id) >= per_stream) continue;
          if (!c->write_chunk(id, chunk)) continue;
          queued += chunk.size();
          wrote = true;
        }
      }
    }
    const auto t = now();
    if (auto d = c->next_timeout(); d && *d <= t) c->handle_timeout(t);
    for (dg.clear(); c->poll_transmit_into(t, dg); dg.clear()) {
      ++run.datagrams;
      auto r = server.handle_in_place(dg, caddr, t);
      if (r.kind == q::EndpointCore::Routed::Kind::Incoming) sh = *server.accept(r.incoming, t);
      moved = true;
    }
    while (c->poll_event()) {
    }
    client.refresh(*ch);
    if (sh) {
      q::Connection* s = server.connection(*sh);
      if (auto d = s->next_timeout(); d && *d <= t) s->handle_timeout(t);
      while (s->poll_event()) {
      }
      for (q::StreamId id : sids) {
        for (;;) {
          auto rd = s->read(id, 1 << 20);
          if (!rd || rd->data.empty()) break;
          received += rd->data.size();
          moved = true;
        }
      }
      for (dg.clear(); s->poll_transmit_into(t, dg); dg.clear()) {
        client.handle_in_place(dg, saddr, t);
        moved = true;
      }
      server.refresh(*sh);
    }
    idle = moved ? 0 : idle + 1;
  }
  run.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.cpu = cpu_now() - cpu0;
  if (received < bytes) {
    std::fprintf(stderr, "transfer over %zu streams stalled at %llu of %llu bytes\n", nstreams,
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(bytes));
    return std::nullopt;
  }
  return run;
}

void report(const std::string& prefix, std::uint64_t bytes, const Run& r) {
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  bench::metric((prefix + "mib_s").c_str(), static_cast<double>(bytes) / (1 << 20) / r.secs, "MiB/s");
  bench::metric((prefix + "cpu_s_per_gib").c_str(), r.cpu / gib, "s");
  bench::metric((prefix + "datagrams").c_str(), static_cast<double>(r.datagrams), "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  if (argc > 2) {
    const std::size_t nstreams = std::max<std::size_t>(1, std::strtoull(argv[2], nullptr, 10));
    auto r = transfer(bytes, nstreams);
    if (!r) return 1;
    report("quic_core_", bytes, *r);
    if (nstreams > 1) bench::metric("quic_core_streams", static_cast<double>(nstreams), "");
    return 0;
  }
  auto one = transfer(bytes, 1);
  auto sixteen = transfer(bytes, 16);
  auto many = transfer(bytes, 256);
  if (!one || !sixteen || !many) return 1;
  report("quic_core_", bytes, *one);
  report("quic_core_16_streams_", bytes, *sixteen);
  report("quic_core_256_streams_", bytes, *many);
  bench::metric("quic_core_256_vs_1_stream_ratio", one->cpu / many->cpu, "");
  return 0;
}
