#pragma once
// One TXT record's data as a lookup returns it: its character-strings, byte
// strings exactly as they were on the wire.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_dns {

struct TxtRecordData {
  std::vector<std::string> strings;

  // Every character-string decoded on its own with util::utf8_lossy (each
  // invalid sequence becomes U+FFFD), joined with no separator.
  std::string to_text() const;

  friend bool operator==(const TxtRecordData&, const TxtRecordData&) = default;
};

}  // namespace ruvo_dns
