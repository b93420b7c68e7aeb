#pragma once
// The ACK frame's value, shared by ACK (RFC 9000) and the multipath PATH_ACK,
// which is the same frame with a path id in front of its fields.

#include <cstdint>
#include <optional>
#include <vector>

#include "ruvo/quic/wire.hpp"

namespace ruvo::quic {

struct AckRange {
  std::uint64_t smallest = 0;
  std::uint64_t largest = 0;
  friend bool operator==(const AckRange&, const AckRange&) = default;
};
struct EcnCounts {
  std::uint64_t ect0 = 0, ect1 = 0, ce = 0;
  friend bool operator==(const EcnCounts&, const EcnCounts&) = default;
};
struct AckFrame {
  std::uint64_t ack_delay = 0;   // as encoded (scaled down by the ack delay exponent)
  std::vector<AckRange> ranges;  // descending, disjoint, not adjacent; never empty
  std::optional<EcnCounts> ecn;
  std::uint64_t largest() const { return ranges.front().largest; }
};

// The fields after the type (and path id): largest, delay, ranges and, with
// `ecn`, the counts.  `f` keeps its ranges' storage.  Errors name `type`.
WireResult<void> decode_ack_fields(Reader& r, std::uint64_t type, bool ecn, AckFrame& f);
void encode_ack_fields(Writer& w, const AckFrame& f);

}  // namespace ruvo::quic
