/*
 * Turns DNS messages into wire bytes and back through ldns, and draws answers out of the result.
 * encode() builds an ldns packet from a Message by way of to_rr() and push_section(). parse() goes
 * the other way through from_rr() and dname_text(), which puts names into the one text form that
 * later comparisons rely on. build_query() and read_reply() are the two ends of a lookup, while
 * follow_chain() and negative_ttl() work on a Message alone. Calls share no state; ownership
 * passes from rdata to record to packet as each is attached to the next.
 */
#include "ruvo-dns/dns_message.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ruvo_dns::msg {
namespace {

// Freeing a packet also frees the records in its sections, so a record that was pushed must be
// released from its own RrPtr, or it would be freed twice.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
// Takes the owner name and the pushed rdata with it, so once they are attached an early return
// needs no further cleanup.
struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
using RrPtr = std::unique_ptr<ldns_rr, RrFree>;

std::string status_text(ldns_status st) {
  const char* s = ldns_get_errorstr_by_id(st);
  // ldns has no text for an unknown status and returns null, from which a std::string must not be
  // built.
  return s ? s : "unknown DNS message error";
}

// Wire labels as dotted text, lower-cased, in the escaped presentation form
// ldns reads back: "." and "\" inside a label as "\." and "\\", other
// bytes outside the printable range as "\DDD".  So a name compares equal to
// the name it was written as, whichever escapes the writer used.
std::string dname_text(const ldns_rdf* d) {
  std::string out;
  if (!d) return out;
  const auto* p = ldns_rdf_data(d);
  std::size_t n = ldns_rdf_size(d), i = 0;
  while (i < n) {
    std::size_t len = p[i];
    // A zero length is the root label that ends the name. The second test stops at a label that
    // would run past the data, which keeps the reads below inside n bytes.
    if (len == 0 || i + 1 + len > n) break;
    if (!out.empty()) out.push_back('.');
    for (std::size_t k = 0; k < len; ++k) {
      auto u = p[i + 1 + k];
      // An unescaped dot would read as a label boundary: the single label "a.b" becomes a\.b,
      // while the two labels a and b become a.b.
      if (u == '.' || u == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(u));
      } else if (u <= 0x20 || u >= 0x7f) {
        // Three digits whatever the value: a space (32) becomes \032 and byte 255 becomes \255.
        const char digits[] = {'\\', static_cast<char>('0' + u / 100), static_cast<char>('0' + u / 10 % 10),
                               static_cast<char>('0' + u % 10)};
        out.append(digits, sizeof digits);
      } else {
        // DNS names compare without regard to ASCII case, so folding here lets callers use plain
        // string equality.
        out.push_back(u >= 'A' && u <= 'Z' ? static_cast<char>(u - 'A' + 'a') : static_cast<char>(u));
      }
    }
    i += 1 + len;
  }
  return out;
}

// Returns an rdf the caller owns, or null when ldns rejects the text, as it does for the empty
// label in "a..b". The final dot makes the name fully qualified; an empty name becomes ".", the
// root.
ldns_rdf* make_dname(std::string_view name) {
  std::string text(name);
  if (text.empty() || text.back() != '.') text.push_back('.');
  ldns_rdf* d = nullptr;
  if (ldns_str2rdf_dname(&d, text.c_str()) != LDNS_STATUS_OK) {
    if (d) ldns_rdf_deep_free(d);
    return nullptr;
  }
  return d;
}

// Takes ownership of rdf whether or not it succeeds, so callers can pass a freshly made one
// straight in. Null counts as failure, which lets a failed make_dname() or allocation surface
// here.
bool push_rdf(ldns_rr* rr, ldns_rdf* rdf) {
  if (!rdf) return false;
  if (!ldns_rr_push_rdf(rr, rdf)) {
    ldns_rdf_deep_free(rdf);
    return false;
  }
  return true;
}

// Builds a record of class IN. The type alone decides which fields of r become rdata; the fields
// for other types are ignored.
util::Result<RrPtr, std::string> to_rr(const Record& r) {
  RrPtr rr(ldns_rr_new());
  ldns_rdf* owner = make_dname(r.name);
  // Either allocation may have failed alone. Until ldns_rr_set_owner() attaches it, owner is a
  // bare pointer and has to be freed by hand.
  if (!rr || !owner) {
    if (owner) ldns_rdf_deep_free(owner);
    return util::unexpected(std::string("bad owner name"));
  }
  ldns_rr_set_owner(rr.get(), owner);
  ldns_rr_set_type(rr.get(), static_cast<ldns_rr_type>(r.type));
  ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr.get(), r.ttl);
  bool ok = true;
  switch (static_cast<RrType>(r.type)) {
    case RrType::A:
      ok = push_rdf(rr.get(), ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, r.addr.bytes));
      break;
    case RrType::AAAA:
      ok = push_rdf(rr.get(), ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, r.addr.bytes));
      break;
    case RrType::TXT:
      for (const auto& s : r.txt.strings) {
        // The length is stored in a single byte in front of the text: "ab" becomes 2, 'a', 'b',
        // and an empty string a lone 0.
        if (s.size() > 255) return util::unexpected(std::string("character-string over 255 bytes"));
        std::vector<std::uint8_t> cs(1, static_cast<std::uint8_t>(s.size()));
        cs.insert(cs.end(), s.begin(), s.end());
        // Once ok is false, && skips the allocation as well as the push, so no rdf is made that
        // nobody owns.
        ok = ok && push_rdf(rr.get(), ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, cs.size(), cs.data()));
      }
      break;
    case RrType::CNAME:
      ok = push_rdf(rr.get(), make_dname(r.target));
      break;
    case RrType::SOA:
      // SOA rdata is two names and then serial, refresh, retry, expire and minimum, in that order.
      // The names are derived from the zone: example gives ns.example and host.example. Of the
      // numbers, the record supplies just the last.
      ok = push_rdf(rr.get(), make_dname("ns." + r.name)) && push_rdf(rr.get(), make_dname("host." + r.name));
      for (std::uint32_t v : {1u, 3600u, 600u, 86400u, r.soa_minimum})
        ok = ok && push_rdf(rr.get(), ldns_native2rdf_int32(LDNS_RDF_TYPE_INT32, v));
      break;
    default:
      return util::unexpected(std::string("record type not supported"));
  }
  if (!ok) return util::unexpected(std::string("bad record data"));
  return rr;
}

// Nullopt means rdata whose shape does not fit its type, and parse() then fails the whole message.
std::optional<Record> from_rr(const ldns_rr* rr) {
  Record r;
  r.name = dname_text(ldns_rr_owner(rr));
  r.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
  r.ttl = ldns_rr_ttl(rr);
  std::size_t n = ldns_rr_rd_count(rr);
  switch (static_cast<RrType>(r.type)) {
    case RrType::A:
    case RrType::AAAA: {
      std::size_t want = r.type == static_cast<std::uint16_t>(RrType::A) ? 4 : 16;
      // The size has to match before the memcpy below, whose length comes from the record type and
      // not from the data.
      if (n != 1 || ldns_rdf_size(ldns_rr_rdf(rr, 0)) != want) return std::nullopt;
      r.addr.v6 = want == 16;
      std::memcpy(r.addr.bytes, ldns_rdf_data(ldns_rr_rdf(rr, 0)), want);
      break;
    }
    case RrType::TXT:
      for (std::size_t i = 0; i < n; ++i) {
        const ldns_rdf* f = ldns_rr_rdf(rr, i);
        const auto* d = ldns_rdf_data(f);
        std::size_t sz = ldns_rdf_size(f);
        // The length byte must account for the rest of the field: 2, 'a', 'b' has size 3 and
        // passes. Testing sz first keeps d[0] from being read in an empty field.
        if (sz == 0 || d[0] + 1u != sz) return std::nullopt;
        r.txt.strings.emplace_back(reinterpret_cast<const char*>(d + 1), sz - 1);
      }
      break;
    case RrType::CNAME:
      if (n != 1) return std::nullopt;
      r.target = dname_text(ldns_rr_rdf(rr, 0));
      break;
    case RrType::SOA:
      if (n != 7) return std::nullopt;
      // Index 6 is the minimum, after two names and four other numbers. Those are dropped, so
      // encoding a parsed SOA again writes the fixed values of to_rr() in their place.
      r.soa_minimum = ldns_rdf2native_int32(ldns_rr_rdf(rr, 6));
      break;
    default:
      break;  // kept with its type only: callers skip it
  }
  return r;
}

// Stops at the first record that fails and leaves the reason in err. Records pushed before it stay
// in pkt, so the caller has to give up the packet.
bool push_section(ldns_pkt* pkt, ldns_pkt_section sec, const std::vector<Record>& rs, std::string& err) {
  for (const auto& r : rs) {
    auto rr = to_rr(r);
    if (!rr) {
      err = rr.error();
      return false;
    }
    // The packet owns the record only after a successful push. Until then the RrPtr keeps it and
    // frees it on failure; afterwards release() prevents a second free.
    if (!ldns_pkt_push_rr(pkt, sec, rr->get())) {
      err = "out of memory";
      return false;
    }
    (void)rr->release();
  }
  return true;
}

}  // namespace

Record Record::a(std::string name, std::uint32_t ttl, IpAddr addr) {
  Record r;
  // Names are stored as given in these factories. follow_chain() compares them byte for byte, so
  // pass them in normalized form.
  r.name = std::move(name);
  // The address picks the type, so the two agree when to_rr() chooses 4 or 16 bytes by type.
  r.type = static_cast<std::uint16_t>(addr.v6 ? RrType::AAAA : RrType::A);
  r.ttl = ttl;
  r.addr = addr;
  return r;
}
Record Record::txt_of(std::string name, std::uint32_t ttl, std::vector<std::string> strings) {
  Record r;
  r.name = std::move(name);
  r.type = static_cast<std::uint16_t>(RrType::TXT);
  r.ttl = ttl;
  // Lengths are not checked here; encoding refuses a string over 255 bytes.
  r.txt.strings = std::move(strings);
  return r;
}
Record Record::cname(std::string name, std::uint32_t ttl, std::string target) {
  Record r;
  r.name = std::move(name);
  r.type = static_cast<std::uint16_t>(RrType::CNAME);
  r.ttl = ttl;
  r.target = std::move(target);
  return r;
}
Record Record::soa(std::string zone, std::uint32_t ttl, std::uint32_t minimum) {
  Record r;
  r.name = std::move(zone);
  r.type = static_cast<std::uint16_t>(RrType::SOA);
  r.ttl = ttl;
  r.soa_minimum = minimum;
  return r;
}

util::Result<std::vector<std::uint8_t>, std::string> encode(const Message& m) {
  PktPtr pkt(ldns_pkt_new());
  if (!pkt) return util::unexpected(std::string("out of memory"));
  ldns_pkt_set_id(pkt.get(), m.id);
  ldns_pkt_set_qr(pkt.get(), m.response);
  ldns_pkt_set_rd(pkt.get(), m.recursion_desired);
  ldns_pkt_set_ra(pkt.get(), m.response);
  ldns_pkt_set_tc(pkt.get(), m.truncated);
  // A nonzero raw_rcode wins, so a parsed message with code 9 is encoded with 9 again although its
  // rcode reads ServFail. Code that changes rcode on a parsed message must reset raw_rcode too.
  ldns_pkt_set_rcode(pkt.get(), m.raw_rcode ? m.raw_rcode : static_cast<std::uint8_t>(m.rcode));
  RrPtr q(ldns_rr_new());
  ldns_rdf* qn = make_dname(m.qname);
  if (!q || !qn) {
    if (qn) ldns_rdf_deep_free(qn);
    return util::unexpected(std::string("bad question name"));
  }
  ldns_rr_set_owner(q.get(), qn);
  ldns_rr_set_type(q.get(), static_cast<ldns_rr_type>(m.qtype));
  ldns_rr_set_class(q.get(), LDNS_RR_CLASS_IN);
  ldns_rr_set_question(q.get(), true);
  if (!ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, q.get())) return util::unexpected(std::string("out of memory"));
  (void)q.release();
  std::string err;
  if (!push_section(pkt.get(), LDNS_SECTION_ANSWER, m.answers, err) ||
      !push_section(pkt.get(), LDNS_SECTION_AUTHORITY, m.authority, err))
    return util::unexpected(err);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt.get(), &size);
  // ldns allocates the buffer with malloc, hence std::free. Wrapping it before the status check
  // releases it on both exits, and null does no harm.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(wire, &std::free);
  if (st != LDNS_STATUS_OK) return util::unexpected(status_text(st));
  return std::vector<std::uint8_t>(wire, wire + size);
}

util::Result<Message, std::string> parse(std::span<const std::uint8_t> wire) {
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_wire2pkt(&raw, wire.data(), wire.size());
  PktPtr pkt(raw);
  if (st != LDNS_STATUS_OK) return util::unexpected(status_text(st));
  Message m;
  m.id = ldns_pkt_id(pkt.get());
  m.response = ldns_pkt_qr(pkt.get());
  m.truncated = ldns_pkt_tc(pkt.get());
  m.recursion_desired = ldns_pkt_rd(pkt.get());
  m.raw_rcode = ldns_pkt_get_rcode(pkt.get());
  m.rcode = m.raw_rcode <= 5 ? static_cast<Rcode>(m.raw_rcode) : Rcode::ServFail;
  const ldns_rr_list* qs = ldns_pkt_question(pkt.get());
  // A message without a question is accepted, with qname empty and qtype 0; read_reply() then
  // turns it away because no RrType is 0.
  if (qs && ldns_rr_list_rr_count(qs) == 1) {
    const ldns_rr* q = ldns_rr_list_rr(qs, 0);
    m.qname = dname_text(ldns_rr_owner(q));
    m.qtype = static_cast<std::uint16_t>(ldns_rr_get_type(q));
  } else if (qs && ldns_rr_list_rr_count(qs) > 1) {
    return util::unexpected(std::string("more than one question"));
  }
  // A null list counts as an empty section.
  auto take = [](const ldns_rr_list* l, std::vector<Record>& out) {
    for (std::size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) {
      auto r = from_rr(ldns_rr_list_rr(l, i));
      if (!r) return false;
      out.push_back(std::move(*r));
    }
    return true;
  };
  if (!take(ldns_pkt_answer(pkt.get()), m.answers) || !take(ldns_pkt_authority(pkt.get()), m.authority))
    return util::unexpected(std::string("malformed record data"));
  return m;
}

util::Result<std::vector<std::uint8_t>, std::string> build_query(std::uint16_t id, std::string_view name, RrType type) {
  Message m;
  m.id = id;
  m.qname = std::string(name);
  m.qtype = static_cast<std::uint16_t>(type);
  return encode(m);
}

std::optional<util::Result<Message, std::string>> read_reply(std::span<const std::uint8_t> wire, std::uint16_t id,
                                                             std::string_view name, RrType type) {
  using R = util::Result<Message, std::string>;
  // The id is the first two bytes, high byte first: 0x12 0x34 is 0x1234. Comparing it before
  // parsing means that unreadable bytes with another id are passed over and not reported as an
  // error.
  if (wire.size() < 2 || (wire[0] << 8 | wire[1]) != id) return std::nullopt;
  auto m = parse(wire);
  if (!m) return R(util::unexpected("malformed DNS response: " + m.error()));
  // A matching id is not enough: an echoed query or an answer to another question is passed over
  // as well.
  if (!m->response || m->qname != name || m->qtype != static_cast<std::uint16_t>(type)) return std::nullopt;
  return R(std::move(*m));
}

std::optional<std::string> canonical_name(std::string_view name) {
  // Going to wire form and back yields the text parse() would produce: "Host.Example." becomes
  // host.example.
  ldns_rdf* d = make_dname(name);
  if (!d) return std::nullopt;
  std::string out = dname_text(d);
  ldns_rdf_deep_free(d);
  // The root name has no labels and comes out empty, so it is refused too.
  if (out.empty()) return std::nullopt;
  return out;
}

// Example: h CNAME b (TTL 20), b CNAME c (70) and c A (90) give final_name c, links 2 and ttl 20.
// The order of the records does not matter, since each step searches the whole answer.
ChainResult follow_chain(const Message& m, std::string_view qname, RrType type) {
  ChainResult out;
  out.final_name = std::string(qname);
  std::uint32_t ttl = UINT32_MAX;
  const auto want = static_cast<std::uint16_t>(type);
  const auto cname = static_cast<std::uint16_t>(RrType::CNAME);
  // A chain cannot be longer than the answer's CNAME records without
  // visiting a name twice, so the walk ends either way.
  std::vector<std::string_view> seen{qname};
  for (;;) {
    for (const auto& r : m.answers)
      if (r.type == want && r.name == out.final_name) {
        out.records.push_back(r);
        ttl = std::min(ttl, r.ttl);
      }
    // Records of the wanted type end the walk even if the same name also has a CNAME. A query for
    // CNAME itself takes the first link as its answer and follows nothing.
    if (!out.records.empty() || want == cname) break;
    auto next = std::find_if(m.answers.begin(), m.answers.end(),
                             [&](const Record& r) { return r.type == cname && r.name == out.final_name; });
    if (next == m.answers.end()) break;
    // The views in seen point into qname and m.answers, which must stay unchanged during the walk.
    // The closing link is not followed: for h to b to h, final_name stays b and links is 1.
    if (std::find(seen.begin(), seen.end(), next->target) != seen.end()) {
      out.loop = true;
      break;
    }
    seen.push_back(next->target);
    ttl = std::min(ttl, next->ttl);
    out.final_name = next->target;
    ++out.links;
  }
  // If no record lowered the starting value, as when the answer holds nothing for qname, the
  // result is 0.
  out.ttl = ttl == UINT32_MAX ? 0 : ttl;
  return out;
}

// The first SOA decides: TTL 900 with minimum 120 gives 120.
std::optional<std::uint32_t> negative_ttl(const Message& m) {
  for (const auto& r : m.authority)
    if (r.type == static_cast<std::uint16_t>(RrType::SOA)) return std::min(r.ttl, r.soa_minimum);
  return std::nullopt;
}

}  // namespace ruvo_dns::msg
