#pragma once
// One TXT record's data as a lookup returns it: its character-strings, byte
// strings exactly as they were on the wire.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_dns {

// `bytes` decoded as UTF-8, each invalid sequence (its longest prefix that
// could start a valid character, at least one byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

struct TxtRecordData {
  std::vector<std::string> strings;

  // Every character-string decoded on its own with utf8_lossy, joined with
  // no separator.
  std::string to_text() const;

  friend bool operator==(const TxtRecordData&, const TxtRecordData&) = default;
};

}  // namespace ruvo_dns
