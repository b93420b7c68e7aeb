// A reply to one of our queries, as the resolver reads it: matched against
// the query's id, name and type, then its CNAME chain walked.  A reply taken
// as ours answers exactly that question, every name it holds is in the one
// canonical form (reading it again changes nothing), and the chain walk
// ends, at records of the name it reached.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "ruvo-dns/dns_message.hpp"

using namespace ruvo_dns::msg;

namespace {
void check_canonical(const std::string& name) {
  if (name.empty()) return;
  auto again = canonical_name(name);
  FUZZ_CHECK(again && *again == name);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static constexpr RrType kTypes[] = {RrType::A, RrType::AAAA, RrType::TXT, RrType::CNAME};
  const RrType type = kTypes[data[0] & 3];
  std::span<const std::uint8_t> wire(data + 1, size - 1);
  const std::uint16_t id = static_cast<std::uint16_t>(wire[0] << 8 | wire[1]);
  // Asked for the name the reply carries (so matching is reached), or for
  // a fixed one.
  std::string name = "h.test";
  if (data[0] & 4) {
    auto m = parse(wire);
    if (m) name = m->qname;
  }
  auto r = read_reply(wire, id, name, type);
  if (!r || !*r) return 0;
  const Message& m = **r;
  FUZZ_CHECK(m.response && m.id == id && m.qname == name && m.qtype == static_cast<std::uint16_t>(type));
  check_canonical(m.qname);
  std::size_t cnames = 0;
  for (const auto* section : {&m.answers, &m.authority})
    for (const auto& rec : *section) {
      check_canonical(rec.name);
      check_canonical(rec.target);
      cnames += rec.type == static_cast<std::uint16_t>(RrType::CNAME);
    }
  auto chain = follow_chain(m, m.qname, type);
  FUZZ_CHECK(chain.links <= cnames);
  for (const auto& rec : chain.records)
    FUZZ_CHECK(rec.name == chain.final_name && rec.type == static_cast<std::uint16_t>(type));
  (void)negative_ttl(m);
  return 0;
}
