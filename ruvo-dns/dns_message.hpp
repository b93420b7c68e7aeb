#pragma once
// DNS messages as the client and the test servers use them: a query of one
// question, a response's header, question, answer and authority records, and
// the walk along a CNAME chain to the records asked for.  Encoding and
// parsing go through ldns; its types stay in the .cpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo-dns/resolver_config.hpp"
#include "ruvo-dns/txt_record.hpp"
#include "util/error.hpp"

namespace ruvo_dns::msg {

enum class RrType : std::uint16_t { A = 1, CNAME = 5, SOA = 6, TXT = 16, AAAA = 28 };

enum class Rcode : std::uint8_t { NoError = 0, FormErr = 1, ServFail = 2, NxDomain = 3, NotImp = 4, Refused = 5 };

struct Record {
  // Names are normalized: lower case, no trailing dot; "." and "\" inside a
  // label and unprintable bytes escaped as "\.", "\\" and "\DDD".
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  IpAddr addr;               // A, AAAA
  TxtRecordData txt;         // TXT
  std::string target;        // CNAME (normalized)
  std::uint32_t soa_minimum = 0;  // SOA
  friend bool operator==(const Record&, const Record&) = default;

  static Record a(std::string name, std::uint32_t ttl, IpAddr addr);  // A or AAAA by the address
  static Record txt_of(std::string name, std::uint32_t ttl, std::vector<std::string> strings);
  static Record cname(std::string name, std::uint32_t ttl, std::string target);
  static Record soa(std::string zone, std::uint32_t ttl, std::uint32_t minimum);
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  bool truncated = false;
  bool recursion_desired = true;
  Rcode rcode = Rcode::NoError;
  std::uint8_t raw_rcode = 0;  // as on the wire, for codes outside the enumeration
  std::string qname;           // normalized
  std::uint16_t qtype = 0;
  std::vector<Record> answers;
  std::vector<Record> authority;
};

// The error text is the library's description of what was wrong.
util::Result<std::vector<std::uint8_t>, std::string> encode(const Message& m);
util::Result<Message, std::string> parse(std::span<const std::uint8_t> wire);

// A recursive query for `name` (normalized) of `type`.
util::Result<std::vector<std::uint8_t>, std::string> build_query(std::uint16_t id, std::string_view name, RrType type);

// A reply read against the query it should answer: nullopt when it is not
// ours (another id, name or type: stray traffic that does not end a wait);
// an error when the id is ours but the message cannot be read.  `name` is
// in the parser's form (canonical_name).
std::optional<util::Result<Message, std::string>> read_reply(std::span<const std::uint8_t> wire, std::uint16_t id,
                                                             std::string_view name, RrType type);

struct ChainResult {
  std::string final_name;       // where the chain ended
  std::vector<Record> records;  // of the type asked for, at the end of the chain, in answer order
  std::uint32_t ttl = 0;        // the smallest TTL of the chain and the records
  std::size_t links = 0;        // CNAME records followed
  bool loop = false;            // the chain came back to a name it had passed
};

// Follows CNAME records from `qname` through the answer section, however
// long the chain, and takes the records of `type` at the end.  A CNAME to a
// name already passed is a loop.

ChainResult follow_chain(const Message& m, std::string_view qname, RrType type);

// `name` (dotted text, escapes allowed) as the parser writes the names it
// reads: lower case, escapes in one fixed form.  nullopt when it is not a
// domain name.
std::optional<std::string> canonical_name(std::string_view name);

// How long a negative answer may be cached: the SOA of the authority section,
// min(its TTL, its minimum field) (RFC 2308); nullopt without an SOA.
std::optional<std::uint32_t> negative_ttl(const Message& m);

}  // namespace ruvo_dns::msg
