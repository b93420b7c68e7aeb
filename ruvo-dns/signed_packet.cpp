/*
 * Builds, checks and reads the signed DNS packets of an endpoint. To build, a record's attributes
 * become key/value pairs, encode_message turns those into a DNS response through ldns, and the
 * result is stamped, signed and laid out behind a 104-byte header. To read, the sizes, key,
 * signature and DNS syntax are checked in that order before a SignedPacket exists; txt_texts then
 * parses the message again and picks out the texts for one name. Both directions rebuild the
 * signed bytes with signed_message, so builder and verifier agree only while they share it. The
 * process-wide Timestamps instance is the one piece of mutable state that separate builds share.
 */
#include "ruvo-dns/signed_packet.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <ldns/ldns.h>

#include "util/codec.hpp"

namespace ruvo_dns {

// ---- errors ----

std::pair<std::string_view, std::string_view> error_names(DnsMessageErrorKind) {
  return {"DnsMessageError", "Ldns"};
}

// ldns_get_errorstr_by_id returns null for a status it does not know, hence the test before the
// text is used. The status travels as a plain int, which keeps ldns types out of the header.
DnsMessageError::DnsMessageError(int status, std::source_location loc)
    : util::TypedError<DnsMessageErrorKind>(DnsMessageErrorKind::Ldns,
                                            ldns_get_errorstr_by_id(static_cast<ldns_status>(status))
                                                ? ldns_get_errorstr_by_id(static_cast<ldns_status>(status))
                                                : "unknown DNS message error",
                                            loc),
      status_(status) {}

std::pair<std::string_view, std::string_view> error_names(SignedPacketBuildErrorKind k) {
  switch (k) {
    case SignedPacketBuildErrorKind::PacketTooLarge: return {"SignedPacketBuildError", "PacketTooLarge"};
    case SignedPacketBuildErrorKind::DnsError: return {"SignedPacketBuildError", "DnsError"};
  }
  // Reached only when k holds a value that is none of the enumerators.
  return {"SignedPacketBuildError", "?"};
}

SignedPacketBuildError SignedPacketBuildError::packet_too_large(std::size_t len, std::source_location loc) {
  SignedPacketBuildError e(SignedPacketBuildErrorKind::PacketTooLarge,
                           fmt::format("DNS packet too large: {} bytes (max {})", len, SignedPacket::MAX_DNS_LEN),
                           loc);
  // The constructor takes no length, so it is filled in here; errors of the other kind leave len()
  // at 0.
  e.len_ = len;
  return e;
}

SignedPacketBuildError SignedPacketBuildError::dns_error(DnsMessageError source, std::source_location loc) {
  SignedPacketBuildError e(SignedPacketBuildErrorKind::DnsError, "DNS encoding error", loc);
  // The library's error becomes the cause, so its status text stays reachable through source()
  // while this error shows only the general message.
  e.Error::with_source(std::move(source));
  return e;
}

std::pair<std::string_view, std::string_view> error_names(SignedPacketVerifyErrorKind k) {
  switch (k) {
    case SignedPacketVerifyErrorKind::TooShort: return {"SignedPacketVerifyError", "TooShort"};
    case SignedPacketVerifyErrorKind::TooLarge: return {"SignedPacketVerifyError", "TooLarge"};
    case SignedPacketVerifyErrorKind::SignatureError: return {"SignedPacketVerifyError", "SignatureError"};
    case SignedPacketVerifyErrorKind::DnsError: return {"SignedPacketVerifyError", "DnsError"};
    case SignedPacketVerifyErrorKind::InvalidKey: return {"SignedPacketVerifyError", "InvalidKey"};
  }
  return {"SignedPacketVerifyError", "?"};
}

SignedPacketVerifyError SignedPacketVerifyError::too_short(std::size_t len, std::source_location loc) {
  SignedPacketVerifyError e(SignedPacketVerifyErrorKind::TooShort,
                            fmt::format("Signed packet too short: {} bytes (min {})", len, SignedPacket::HEADER_LEN),
                            loc);
  // This is the size of the whole packet as received, key included, not of the DNS part.
  e.len_ = len;
  return e;
}

SignedPacketVerifyError SignedPacketVerifyError::too_large(std::size_t len, std::source_location loc) {
  SignedPacketVerifyError e(SignedPacketVerifyErrorKind::TooLarge,
                            fmt::format("Signed packet too large: {} bytes (max {})", len, SignedPacket::MAX_LEN),
                            loc);
  e.len_ = len;
  return e;
}

SignedPacketVerifyError SignedPacketVerifyError::signature_error(const ruvo_base::SignatureError& source,
                                                                 std::source_location loc) {
  SignedPacketVerifyError e(SignedPacketVerifyErrorKind::SignatureError, "Invalid signature", loc);
  e.Error::with_source(source);
  return e;
}

SignedPacketVerifyError SignedPacketVerifyError::dns_error(DnsMessageError source, std::source_location loc) {
  SignedPacketVerifyError e(SignedPacketVerifyErrorKind::DnsError, "DNS decoding error", loc);
  e.Error::with_source(std::move(source));
  return e;
}

SignedPacketVerifyError SignedPacketVerifyError::invalid_key(const ruvo_base::KeyTextError& source,
                                                             std::source_location loc) {
  SignedPacketVerifyError e(SignedPacketVerifyErrorKind::InvalidKey, "Invalid public key", loc);
  e.Error::with_source(source);
  return e;
}

std::pair<std::string_view, std::string_view> error_names(EncodingErrorKind) {
  return {"EncodingError", "FailedBuildingPacket"};
}

// The text is left empty, so what a reader learns comes from the cause. build_ is initialised
// before the body runs, and the body must use it rather than source, which has been moved from by
// then.
EncodingError::EncodingError(SignedPacketBuildError source, std::source_location loc)
    : util::TypedError<EncodingErrorKind>(EncodingErrorKind::FailedBuildingPacket, {}, loc),
      build_(std::move(source)) {
  Error::with_source(build_);
}

// ---- timestamps ----

Timestamps& Timestamps::process() {
  // A function-local static is constructed once, on first use, even when several threads arrive
  // together. Sharing it makes timestamps increase across all packets that draw on it, whichever
  // key signs them.
  static Timestamps instance(&Timestamps::system_micros);
  return instance;
}

std::optional<std::uint64_t> Timestamps::system_micros() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A negative count would turn into a huge unsigned number in the cast below, and next() would
  // then carry that value forward for good.
  if (us < 0) return std::nullopt;
  return static_cast<std::uint64_t>(us);
}

// Takes the larger of the clock and last + 1, and publishes it with a compare-and-swap instead of
// a lock. With last_ at 5000 and a clock reading 10, the result is 5001. A clock without a reading
// counts as 0, so a fresh instance then starts at 1. The clock is called outside any lock, so one
// used from several threads must allow concurrent calls.
std::uint64_t Timestamps::next() {
  std::uint64_t now = clock_().value_or(0);
  std::uint64_t last = last_.load();
  for (;;) {
    std::uint64_t candidate = std::max(now, last + 1);
    // On failure the exchange reloads last with the current value, so the next round computes a
    // new candidate from it. A number is handed out only by the thread whose exchange succeeded; a
    // spurious failure just costs another round.
    if (last_.compare_exchange_weak(last, candidate)) return candidate;
  }
}

// ---- names ----

std::string normalize_name(std::string_view origin, std::string_view name) {
  // One dot is removed, not a run of them: "a.." becomes "a.", whose last label is still empty and
  // so yields the origin below.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  auto dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  // Whole labels are compared, with case: under "origin", "a.origin" is kept while "originx"
  // becomes "originx.origin".
  if (last == origin) return std::string(name);
  // The labels in front of an empty or "@" last label are discarded as well, so "a.@" gives just
  // the origin.
  if (last.empty() || last == "@") return std::string(origin);
  return std::string(name) + "." + std::string(origin);
}

namespace {

// Frees the packet together with the records pushed into it, so pointers obtained from a packet
// end with its PktPtr.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
// The deep variant is needed because the rdf owns a separate data buffer besides the struct.
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};

// Returns views into name, so the caller's string must outlive the result. There is one label more
// than there are dots: "_ruvo" gives one, and "" gives a single empty label.
std::vector<std::string_view> split_labels(std::string_view name) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto dot = name.find('.', start);
    out.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// The labels of an uncompressed wire name, without the root label.
std::vector<std::string_view> wire_labels(const ldns_rdf* dname) {
  std::vector<std::string_view> out;
  const auto* d = ldns_rdf_data(dname);
  std::size_t n = ldns_rdf_size(dname), i = 0;
  while (i < n) {
    std::size_t len = d[i];
    // Stops at the root label, or at a length that would reach past the data. For 05 "_ruvo" 00
    // the first step takes five bytes and moves i to 6, where the zero ends the walk. The views
    // point into the rdf and last as long as its packet.
    if (len == 0 || i + 1 + len > n) break;
    out.emplace_back(reinterpret_cast<const char*>(d + i + 1), len);
    i += 1 + len;
  }
  return out;
}

// Folds ASCII letters only, other bytes must match exactly. Passing both end iterators makes
// labels of different length unequal.
bool label_eq_nocase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

util::Result<PktPtr, DnsMessageError> parse_message(util::ByteView msg) {
  ldns_pkt* pkt = nullptr;
  ldns_status st = ldns_wire2pkt(&pkt, msg.data(), msg.size());
  if (st != LDNS_STATUS_OK) {
    // No PktPtr has taken over yet, so a packet left behind by a failed parse has to be freed by
    // hand.
    if (pkt) ldns_pkt_free(pkt);
    return util::unexpected(DnsMessageError(st));
  }
  return PktPtr(pkt);
}

// Produces a response with no question section and one TXT answer per pair. No records is valid
// input and gives the bare 12-byte DNS header. A failure in any record drops the whole message.
util::Result<std::vector<std::uint8_t>, DnsMessageError> encode_message(std::string_view owner_name,
                                                                        SignedPacket::Records records,
                                                                        std::uint32_t ttl) {
  PktPtr pkt(ldns_pkt_new());
  if (!pkt) return util::unexpected(DnsMessageError(LDNS_STATUS_MEM_ERR));
  // A fixed id keeps the encoding repeatable: the same records, name and TTL give the same bytes.
  ldns_pkt_set_id(pkt.get(), 0);
  ldns_pkt_set_qr(pkt.get(), true);

  ldns_rdf* raw_owner = nullptr;
  // ldns expects a NUL-terminated string, which a string_view does not promise.
  std::string owner_text(owner_name);
  if (ldns_status st = ldns_str2rdf_dname(&raw_owner, owner_text.c_str()); st != LDNS_STATUS_OK) {
    if (raw_owner) ldns_rdf_deep_free(raw_owner);
    return util::unexpected(DnsMessageError(st));
  }
  std::unique_ptr<ldns_rdf, RdfFree> owner(raw_owner);

  std::vector<std::uint8_t> cs;
  for (const auto& [attr, value] : records) {
    auto key = fmt_endpoint_attr(attr);
    std::size_t len = key.size() + 1 + value.size();
    // The length must fit the single byte that precedes the text. With "user-data", 9 + 1 + 245 =
    // 255 passes; one more byte would wrap the cast below to 0. The refusal surfaces as a DNS
    // error, not as a packet that is too large.
    if (len > SignedPacket::MAX_TXT_LEN) return util::unexpected(DnsMessageError(LDNS_STATUS_INVALID_STR));
    // One character-string written as is: the library's text parser would
    // read backslash escapes.
    cs.assign(1, static_cast<std::uint8_t>(len));
    cs.insert(cs.end(), key.begin(), key.end());
    cs.push_back('=');
    cs.insert(cs.end(), value.begin(), value.end());

    std::unique_ptr<ldns_rr, RrFree> rr(ldns_rr_new());
    // ldns copies the buffer, so cs can be refilled for the next record. Its size includes the
    // length byte and may therefore be 256.
    ldns_rdf* rdata = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, cs.size(), cs.data());
    // Each record frees its own owner name, so it needs a clone; sharing one rdf would free it
    // several times.
    ldns_rdf* rr_owner = ldns_rdf_clone(owner.get());
    if (!rr || !rdata || !rr_owner) {
      // Neither rdf belongs to the record yet, so both are released here, while rr cleans up after
      // itself.
      if (rdata) ldns_rdf_deep_free(rdata);
      if (rr_owner) ldns_rdf_deep_free(rr_owner);
      return util::unexpected(DnsMessageError(LDNS_STATUS_MEM_ERR));
    }
    ldns_rr_set_owner(rr.get(), rr_owner);
    ldns_rr_set_type(rr.get(), LDNS_RR_TYPE_TXT);
    ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr.get(), ttl);
    if (!ldns_rr_push_rdf(rr.get(), rdata)) {
      // A failed push leaves rdata with the caller; after a successful one the record frees it.
      ldns_rdf_deep_free(rdata);
      return util::unexpected(DnsMessageError(LDNS_STATUS_MEM_ERR));
    }
    if (!ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr.get()))
      return util::unexpected(DnsMessageError(LDNS_STATUS_MEM_ERR));
    rr.release();  // the packet owns it now
  }

  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  // Owner names are compressed: the first one is spelled out, the others
  // point to it.
  ldns_status st = ldns_pkt2wire(&wire, pkt.get(), &size);
  // ldns allocates the buffer with malloc, so it needs std::free. Taking ownership before the
  // status is looked at covers the error path too.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(wire, &std::free);
  if (st != LDNS_STATUS_OK) return util::unexpected(DnsMessageError(st));
  return std::vector<std::uint8_t>(wire, wire + size);
}

void put_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Highest byte first: 0x0001020304050607 is written as 00 01 02 03 04 05 06 07.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The prefix is bencode with the numbers in decimal: timestamp 5 and a 12-byte message give
// "3:seqi5e1:v12:" followed by the message. Any change to this text invalidates signatures already
// made.
std::vector<std::uint8_t> signed_message(std::uint64_t timestamp, util::ByteView dns_message) {
  std::string head = fmt::format("3:seqi{}e1:v{}:", timestamp, dns_message.size());
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), dns_message.begin(), dns_message.end());
  return out;
}

// ---- packets ----

util::Result<SignedPacket, SignedPacketBuildError> SignedPacket::from_endpoint_records(const SecretKey& key,
                                                                                       std::string_view name,
                                                                                       Records records,
                                                                                       std::uint32_t ttl) {
  return from_endpoint_records(key, name, records, ttl, Timestamps::process());
}

util::Result<SignedPacket, SignedPacketBuildError> SignedPacket::from_endpoint_records(
    const SecretKey& key, std::string_view name, Records records, std::uint32_t ttl, Timestamps& timestamps) {
  const PublicKey& pk = key.public_key();
  std::string owner = normalize_name(ruvo_base::public_key_to_z32(pk), name);
  auto msg = encode_message(owner, records, ttl);
  if (!msg) return util::unexpected(SignedPacketBuildError::dns_error(std::move(msg.error())));
  // The size is known only after encoding, since name compression decides how much the repeated
  // owner names take.
  if (msg->size() > MAX_DNS_LEN) return util::unexpected(SignedPacketBuildError::packet_too_large(msg->size()));

  std::uint64_t ts = timestamps.next();
  // The signature covers exactly the ts and message written below; the verifier rebuilds its input
  // from those bytes, so they must not change after this point.
  auto sig = ruvo_base::sign_message(key, signed_message(ts, *msg));

  std::vector<std::uint8_t> bytes;
  bytes.reserve(HEADER_LEN + msg->size());
  // The order fixes the offsets that the verifier and accessors read: 32 key bytes, 64 of
  // signature and 8 of timestamp make up HEADER_LEN.
  bytes.insert(bytes.end(), pk.as_bytes().begin(), pk.as_bytes().end());
  bytes.insert(bytes.end(), sig.as_bytes().begin(), sig.as_bytes().end());
  put_be64(bytes, ts);
  bytes.insert(bytes.end(), msg->begin(), msg->end());
  return SignedPacket(pk, std::move(bytes));
}

util::Result<SignedPacket, SignedPacketVerifyError> SignedPacket::from_bytes_verified(util::ByteView bytes) {
  // This check must come first, because the fixed offsets used below assume a complete header.
  // Exactly 104 bytes pass and leave an empty DNS message, which then has to fail at the parse.
  if (bytes.size() < HEADER_LEN) return util::unexpected(SignedPacketVerifyError::too_short(bytes.size()));
  if (bytes.size() > MAX_LEN) return util::unexpected(SignedPacketVerifyError::too_large(bytes.size()));
  auto key = ruvo_base::public_key_from_slice(bytes.first(32));
  if (!key) return util::unexpected(SignedPacketVerifyError::invalid_key(key.error()));

  ruvo_base::Signature::Bytes64 sig_bytes;
  std::copy_n(bytes.begin() + 32, 64, sig_bytes.begin());
  std::uint64_t ts = 0;
  for (std::size_t i = 96; i < HEADER_LEN; ++i) ts = (ts << 8) | bytes[i];
  auto dns = bytes.subspan(HEADER_LEN);
  // Checked before parsing, so ldns is handed only messages that the key in the packet has signed.
  if (auto ok = ruvo_base::verify_signature(*key, signed_message(ts, dns), ruvo_base::Signature(sig_bytes)); !ok)
    return util::unexpected(SignedPacketVerifyError::signature_error(ok.error()));

  // The parsed packet is thrown away; this step only establishes that the message is well formed.
  if (auto pkt = parse_message(dns); !pkt)
    return util::unexpected(SignedPacketVerifyError::dns_error(std::move(pkt.error())));
  return SignedPacket(*key, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Lengths in the resulting errors count the 32 key bytes: a 71-byte payload is reported as 103
// bytes. A payload signed by a different key fails as a signature error, as the given key takes
// the signer's place.
util::Result<SignedPacket, SignedPacketVerifyError> SignedPacket::from_relay_payload(const PublicKey& key,
                                                                                     util::ByteView payload) {
  std::vector<std::uint8_t> joined;
  joined.reserve(32 + std::min(payload.size(), MAX_LEN));
  joined.insert(joined.end(), key.as_bytes().begin(), key.as_bytes().end());
  joined.insert(joined.end(), payload.begin(), payload.end());
  return from_bytes_verified(joined);
}

std::uint64_t SignedPacket::timestamp() const {
  std::uint64_t ts = 0;
  // Needs the full header in bytes_, which both ways of constructing a packet provide.
  for (std::size_t i = 96; i < HEADER_LEN; ++i) ts = (ts << 8) | bytes_[i];
  return ts;
}

util::Bytes SignedPacket::to_relay_payload() const {
  return util::Bytes::copy_from(util::ByteView(bytes_).subspan(32));
}

std::vector<std::string> SignedPacket::txt_texts(std::string_view name) const {
  std::vector<std::string> out;
  std::string z32 = ruvo_base::public_key_to_z32(key_);
  std::string target_name = normalize_name(z32, name);
  auto target = split_labels(target_name);
  // Held separately from the full target because the second comparison matches the name's labels
  // and the key label on their own.
  std::string_view bare = name;
  if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  auto name_labels = split_labels(bare);

  auto pkt = parse_message(dns_message());
  if (!pkt) return out;
  const ldns_rr_list* answers = ldns_pkt_answer(pkt->get());
  std::size_t count = answers ? ldns_rr_list_rr_count(answers) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_TXT) continue;
    auto owner = wire_labels(ldns_rr_owner(rr));
    // Exact comparison, which also serves a name that already ends in the key.
    bool take = owner == target;
    // For "_ruvo", an owner of "_RUVO" plus the upper-case key fails the exact test but passes
    // here: the last label equals the key without case, and the one label before it matches the
    // name. The size check comes first so that a longer owner cannot match on its leading labels.
    if (!take && !owner.empty() && label_eq_nocase(owner.back(), z32) && owner.size() - 1 == name_labels.size())
      take = std::equal(name_labels.begin(), name_labels.end(), owner.begin(), label_eq_nocase);
    if (!take) continue;
    std::string text;
    for (std::size_t j = 0; j < ldns_rr_rd_count(rr); ++j) {
      const ldns_rdf* rdf = ldns_rr_rdf(rr, j);
      // An empty rdf has no length byte, so d[0] may be read only after this test.
      if (ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_STR || ldns_rdf_size(rdf) == 0) continue;
      const auto* d = ldns_rdf_data(rdf);
      std::size_t len = std::min<std::size_t>(d[0], ldns_rdf_size(rdf) - 1);
      text.append(reinterpret_cast<const char*>(d + 1), len);
    }
    // Tested on the joined text, so a character split across two strings is still accepted.
    if (!util::is_utf8(text)) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// ---- attributes and records in signed form ----

util::Result<SignedPacket, EncodingError> TxtAttributes::to_signed_packet(const SecretKey& key,
                                                                          std::uint32_t ttl) const {
  return to_signed_packet(key, ttl, Timestamps::process());
}

util::Result<SignedPacket, EncodingError> TxtAttributes::to_signed_packet(const SecretKey& key, std::uint32_t ttl,
                                                                          Timestamps& timestamps) const {
  // Records is a span, so the pairs must sit in a named variable that lives through the call.
  auto pairs = to_pairs();
  auto p = SignedPacket::from_endpoint_records(key, RUVO_TXT_NAME, pairs, ttl, timestamps);
  if (!p) return util::unexpected(EncodingError(std::move(p.error())));
  return std::move(*p);
}

// The endpoint id is taken from the packet's key, not from any text. Having no matching answers
// gives empty attributes rather than an error, while one malformed text rejects the whole packet.
util::Result<TxtAttributes, ParseError> TxtAttributes::from_signed_packet(const SignedPacket& packet) {
  TxtAttributes out(packet.public_key());
  for (const auto& text : packet.txt_texts(RUVO_TXT_NAME))
    if (auto r = parse_attr_text(text, out); !r) return util::unexpected(std::move(r.error()));
  return out;
}

util::Result<SignedPacket, EncodingError> EndpointInfo::to_signed_packet(const SecretKey& key,
                                                                         std::uint32_t ttl) const {
  return to_attrs().to_signed_packet(key, ttl);
}

util::Result<SignedPacket, EncodingError> EndpointInfo::to_signed_packet(const SecretKey& key, std::uint32_t ttl,
                                                                         Timestamps& timestamps) const {
  return to_attrs().to_signed_packet(key, ttl, timestamps);
}

// Can fail at two stages: when a text is not a valid attribute, or when the collected attributes
// do not form valid endpoint data.
util::Result<EndpointInfo, ParseError> EndpointInfo::from_signed_packet(const SignedPacket& packet) {
  auto attrs = TxtAttributes::from_signed_packet(packet);
  if (!attrs) return util::unexpected(std::move(attrs.error()));
  return from_attrs(*attrs);
}

}  // namespace ruvo_dns
