/*
 * Builds a record's text by decoding each string before appending it.
 */
#include "ruvo-dns/txt_record.hpp"

#include "util/utf8.hpp"

namespace ruvo_dns {

std::string TxtRecordData::to_text() const {
  std::string out;
  for (const auto& s : strings) out += util::utf8_lossy(s);
  return out;
}

}  // namespace ruvo_dns
