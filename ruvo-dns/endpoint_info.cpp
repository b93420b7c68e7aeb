/*
 * Converts an endpoint's addresses and user data to and from text attributes, and reports
 * malformed input as typed errors. On the way in, from_txt_lookup takes the key from the record
 * name and hands each text to parse_attr_text, then from_attrs turns the stored values into
 * addresses. The two stages differ in strictness: an unknown attribute key fails the whole lookup,
 * while an unreadable value is dropped. On the way out, to_attrs writes socket addresses with
 * fmt_socket_addr, in the form parse_socket_addr reads. Decoded and filtered lists both pass
 * through set_addrs, which keeps them free of duplicates.
 */
#include "ruvo-dns/endpoint_info.hpp"

#include <cctype>
#include <unordered_set>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "util/codec.hpp"

namespace ruvo_dns {

namespace ip = boost::asio::ip;

// ---- user data ----

std::pair<std::string_view, std::string_view> error_names(UserDataErrorKind k) {
  switch (k) {
    case UserDataErrorKind::MaxLengthExceeded: return {"UserDataError", "MaxLengthExceeded"};
    case UserDataErrorKind::InvalidUtf8: return {"UserDataError", "InvalidUtf8"};
  }
  return {"UserDataError", "?"};
}

UserDataError::UserDataError(UserDataErrorKind kind, std::source_location loc)
    : util::TypedError<UserDataErrorKind>(kind,
                                          kind == UserDataErrorKind::MaxLengthExceeded
                                              ? "user data is longer than 245 bytes"
                                              : "user data is not valid UTF-8",
                                          loc) {}

util::Result<UserData, UserDataError> UserData::make(std::string text) {
  // The limit counts bytes, not characters: 123 two-byte letters make 246 bytes and are refused.
  // With the 10 bytes of "user-data=" the longest text comes to 255. Length is tested first, so a
  // text that is both too long and invalid reports MaxLengthExceeded.
  if (text.size() > MAX_LENGTH) return util::unexpected(UserDataError(UserDataErrorKind::MaxLengthExceeded));
  if (!util::is_utf8(text)) return util::unexpected(UserDataError(UserDataErrorKind::InvalidUtf8));
  return UserData(std::move(text));
}

std::string UserData::debug() const { return "UserData(\"" + text_ + "\")"; }

// ---- endpoint data ----

namespace {

// Keeps the first of equal addresses, in order.
std::vector<TransportAddress> dedup(std::vector<TransportAddress> in) {
  std::unordered_set<TransportAddress> seen;
  seen.reserve(in.size());
  std::vector<TransportAddress> out;
  out.reserve(in.size());
  // The set takes a copy of `a`, which leaves the original free to be moved into `out`. For A, B,
  // A the third insert fails and the result is A, B.
  for (auto& a : in)
    if (seen.insert(a).second) out.push_back(std::move(a));
  return out;
}

}  // namespace

void EndpointData::set_addrs(std::vector<TransportAddress> addrs) { addrs_ = dedup(std::move(addrs)); }

void EndpointData::add_addr(TransportAddress addr) {
  // A linear scan, so filling a long list one address at a time costs quadratic work; set_addrs
  // hashes instead.
  for (const auto& a : addrs_)
    if (a == addr) return;
  addrs_.push_back(std::move(addr));
}

std::vector<RelayUrl> EndpointData::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs_)
    if (auto* r = a.relay()) out.push_back(*r);
  return out;
}

std::vector<SocketAddr> EndpointData::ip_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs_)
    if (auto* i = a.ip()) out.push_back(*i);
  return out;
}

std::string EndpointData::debug() const {
  std::string s = "EndpointData { addrs: [";
  for (std::size_t i = 0; i < addrs_.size(); ++i) {
    if (i) s += ", ";
    s += addrs_[i].debug();
  }
  s += "], user_data: ";
  s += user_data_ ? "Some(" + user_data_->debug() + ")" : std::string("None");
  return s + " }";
}

EndpointData endpoint_data_from_addrs(std::vector<TransportAddress> addrs) {
  EndpointData d;
  d.set_addrs(std::move(addrs));
  return d;
}

void endpoint_data_set_user_data(EndpointData& data, std::optional<UserData> user_data) {
  data.set_user_data(std::move(user_data));
}

std::string EndpointInfo::debug() const {
  return "EndpointInfo { endpoint_id: " + endpoint_id.to_hex() + ", data: " + data.debug() + " }";
}

EndpointAddress endpoint_info_into_addr(EndpointInfo&& info) {
  std::set<TransportAddress> set(std::make_move_iterator(info.data.addrs().begin()),
                                 std::make_move_iterator(info.data.addrs().end()));
  return EndpointAddress(info.endpoint_id, std::move(set));
}

// ---- filters ----

AddrFilter::AddrFilter(Callback callback)
    : callback_(callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr) {}

FilteredData apply_addr_filter(const AddrFilter& filter, const EndpointData& data) {
  const auto* cb = filter.callback();
  if (!cb) return FilteredData::borrowed(data);
  auto replaced = (*cb)(data.addrs());
  // No value means "unchanged", but an empty vector is a real replacement and leaves the endpoint
  // with no addresses.
  if (!replaced) return FilteredData::borrowed(data);
  EndpointData out = endpoint_data_from_addrs(std::move(*replaced));
  out.set_user_data(data.user_data());
  return FilteredData::owned(std::move(out));
}

AddrFilter addr_filter_relay_only() {
  return AddrFilter([](const std::vector<TransportAddress>& addrs) {
    std::vector<TransportAddress> out;
    for (const auto& a : addrs)
      if (a.is_relay()) out.push_back(a);
    // The optional is set even when no relay was found, so an endpoint with only direct addresses
    // ends up with an empty list instead of having them passed on.
    return std::optional<std::vector<TransportAddress>>(std::move(out));
  });
}

// ---- attribute keys ----

std::string_view fmt_endpoint_attr(EndpointAttr attr) {
  // endpoint_attr_from_text compares against these same spellings, so changing one also changes
  // which texts parse_attr_text accepts.
  switch (attr) {
    case EndpointAttr::Relay: return "relay";
    case EndpointAttr::Addr: return "addr";
    case EndpointAttr::UserData: return "user-data";
  }
  return "?";
}

std::optional<EndpointAttr> endpoint_attr_from_text(std::string_view text) {
  // A new attribute must be added to this list as well, or its text would be reported as an
  // unknown key.
  for (auto a : {EndpointAttr::Relay, EndpointAttr::Addr, EndpointAttr::UserData})
    if (fmt_endpoint_attr(a) == text) return a;
  return std::nullopt;
}

// ---- parse errors ----

std::pair<std::string_view, std::string_view> error_names(ParseErrorKind k) {
  switch (k) {
    case ParseErrorKind::UnexpectedFormat: return {"ParseError", "UnexpectedFormat"};
    case ParseErrorKind::AttrFromString: return {"ParseError", "AttrFromString"};
    case ParseErrorKind::NumLabels: return {"ParseError", "NumLabels"};
    case ParseErrorKind::NotAnRuvoRecord: return {"ParseError", "NotAnRuvoRecord"};
    case ParseErrorKind::DecodingError: return {"ParseError", "DecodingError"};
  }
  return {"ParseError", "?"};
}

ParseError ParseError::unexpected_format(std::string s, std::source_location loc) {
  // The message is formatted before `s` is moved into field_; in the other order it would quote a
  // moved-from string. The same holds for not_an_ruvo_record.
  ParseError e(ParseErrorKind::UnexpectedFormat, fmt::format("Expected format `key=value`, received `{}`", s),
               loc);
  e.field_ = std::move(s);
  return e;
}

ParseError ParseError::attr_from_string(std::string key, std::source_location loc) {
  ParseError e(ParseErrorKind::AttrFromString, "Could not convert key to Attr", loc);
  e.field_ = std::move(key);
  return e;
}

ParseError ParseError::num_labels(std::size_t n, std::source_location loc) {
  ParseError e(ParseErrorKind::NumLabels, fmt::format("Expected 2 labels, received {}", n), loc);
  e.num_labels_ = n;
  return e;
}

ParseError ParseError::not_an_ruvo_record(std::string label, std::source_location loc) {
  ParseError e(ParseErrorKind::NotAnRuvoRecord,
               fmt::format("Record is not an `ruvo` record, expected `_ruvo`, got `{}`", label), loc);
  e.field_ = std::move(label);
  return e;
}

ParseError ParseError::decoding_error(const ruvo_base::KeyTextError& source, std::source_location loc) {
  ParseError e(ParseErrorKind::DecodingError, {}, loc);
  e.Error::with_source(source);
  return e;
}

// ---- socket address text ----

namespace {

// Decimal digits only, value at most `max`.
std::optional<std::uint32_t> parse_dec(std::string_view s, std::uint32_t max) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// Four decimal parts of at most three digits, no leading zeros.
std::optional<ip::address_v4> parse_v4(std::string_view s) {
  ip::address_v4::bytes_type b{};
  for (int i = 0; i < 4; ++i) {
    auto dot = s.find('.');
    // The last part takes all that remains, so a surplus dot ends up inside it: "1.2.3.4.5" leaves
    // "4.5", which parse_dec refuses.
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    // Must come before remove_prefix: with no dot found, dot + 1 wraps to 0 and nothing would be
    // removed.
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    // A single "0" passes but "01" does not, as some parsers read a leading zero as octal.
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    auto v = parse_dec(part, 255);
    if (!v) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(*v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return ip::address_v4(b);
}

// The limit of 45 is the longest full form: six groups of four hex digits with their colons (30)
// and a 15-character IPv4 tail.
std::optional<ip::address_v6> parse_v6(std::string_view s) {
  // Hex digits, ":" and "." (an embedded IPv4 tail) only; the system parser
  // does the rest.
  if (s.empty() || s.size() > 45) return std::nullopt;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
  boost::system::error_code ec;
  // The error_code overload reports bad text through `ec`; the one without it would throw.
  auto a = ip::make_address_v6(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  // The last colon is the split, since IPv6 hosts contain colons too. A bare "::1" therefore
  // splits into host ":" and port 1, and parse_v4 then refuses the host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_dec(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  auto host = text.substr(0, colon);
  // The size test comes first because front() on the empty host of ":53" would be undefined; that
  // host goes on to parse_v4 and is refused there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    // The scope is cut off here because parse_v6 accepts no "%". "[fe80::1%3]:53" gives scope 3
    // and host "fe80::1"; an interface name such as "%eth0" is refused.
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      auto s = parse_dec(host.substr(pct + 1), 0xFFFFFFFFu);
      if (!s) return std::nullopt;
      scope = *s;
      host = host.substr(0, pct);
    }
    auto a = parse_v6(host);
    if (!a) return std::nullopt;
    a->scope_id(scope);
    return SocketAddr(*a, static_cast<std::uint16_t>(*port));
  }
  auto a = parse_v4(host);
  if (!a) return std::nullopt;
  return SocketAddr(*a, static_cast<std::uint16_t>(*port));
}

std::string fmt_socket_addr(const SocketAddr& addr) {
  auto a = addr.address();
  if (a.is_v4()) return a.to_string() + ":" + std::to_string(addr.port());
  // The scope as its number: an interface name would not read back.
  auto v6 = a.to_v6();
  auto scope = v6.scope_id();
  // Cleared on the local copy so that to_string adds no scope of its own. Scope 3 on fe80::1 with
  // port 53 gives "[fe80::1%3]:53"; scope 0 is left out and reads back as 0.
  v6.scope_id(0);
  std::string s = "[" + v6.to_string();
  if (scope) s += "%" + std::to_string(scope);
  return s + "]:" + std::to_string(addr.port());
}

// ---- attributes ----

TxtAttributes::TxtAttributes(const EndpointId& id, Map attrs) : endpoint_id_(id) {
  // operator== compares the maps, so a key with an empty list would otherwise make two sets with
  // the same pairs unequal.
  for (auto& [k, v] : attrs)
    if (!v.empty()) attrs_.emplace(k, std::move(v));
}

std::vector<std::pair<EndpointAttr, std::string>> TxtAttributes::to_pairs() const {
  std::vector<std::pair<EndpointAttr, std::string>> out;
  // A key with several values is repeated: two relays give two "relay" pairs.
  for (const auto& [k, vs] : attrs_)
    for (const auto& v : vs) out.emplace_back(k, v);
  return out;
}

util::Result<void, ParseError> parse_attr_text(std::string_view text, TxtAttributes& attrs) {
  // "=x" does have a separator, so it fails as an unknown empty key, not as a format error.
  // "relay=" is accepted here with an empty value.
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return util::unexpected(ParseError::unexpected_format(std::string(text)));
  auto key = text.substr(0, eq);
  auto attr = endpoint_attr_from_text(key);
  if (!attr) return util::unexpected(ParseError::attr_from_string(std::string(key)));
  // The value is kept whole: values written with "=" in them (URL queries,
  // padded encodings) must read back unchanged.
  attrs.add(*attr, std::string(text.substr(eq + 1)));
  return {};
}

util::Result<TxtAttributes, ParseError> TxtAttributes::from_txt_lookup(std::string_view name,
                                                                       std::span<const TxtRecordData> records) {
  std::vector<std::string_view> labels;
  // Splitting yields at least one label, even for an empty name, so labels[0] exists. "_ruvo"
  // alone gives one label and is refused below; "_ruvo." gives two, the second empty, and is left
  // to the key decoder. The labels are views into `name`.
  for (std::size_t start = 0;;) {
    auto dot = name.find('.', start);
    labels.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return util::unexpected(ParseError::num_labels(labels.size()));
  if (labels[0] != RUVO_TXT_NAME) return util::unexpected(ParseError::not_an_ruvo_record(std::string(labels[0])));
  auto key = ruvo_base::public_key_from_z32(labels[1]);
  if (!key) return util::unexpected(ParseError::decoding_error(key.error()));

  TxtAttributes out(*key);
  // With no records the result holds just the key and no attributes, which is not an error.
  for (const auto& rec : records) {
    auto text = rec.to_text();
    if (auto r = parse_attr_text(text, out); !r) return util::unexpected(std::move(r.error()));
  }
  return out;
}

// ---- records <-> attributes ----

TxtAttributes EndpointInfo::to_attrs() const {
  TxtAttributes out(endpoint_id);
  // Whatever is neither relay nor IP is dereferenced as a custom address, so a new kind of address
  // needs its own branch before the last one.
  for (const auto& a : data.addrs()) {
    if (auto* r = a.relay()) out.add(EndpointAttr::Relay, std::string(r->as_str()));
    else if (auto* i = a.ip()) out.add(EndpointAttr::Addr, fmt_socket_addr(*i));
    else out.add(EndpointAttr::Addr, ruvo_base::custom_addr_to_text(*a.custom()));
  }
  if (data.user_data()) out.add(EndpointAttr::UserData, data.user_data()->as_str());
  return out;
}

EndpointInfo EndpointInfo::from_attrs(const TxtAttributes& attrs) {
  const auto& m = attrs.attrs();
  std::vector<TransportAddress> addrs;
  // Relays are gathered first, so a list of IP then relay comes back as relay then IP.
  // EndpointData compares its list in order, so such a round trip does not compare equal.
  if (auto it = m.find(EndpointAttr::Relay); it != m.end())
    for (const auto& v : it->second)
      if (auto u = RelayUrl::parse(v)) addrs.emplace_back(std::move(*u));
  if (auto it = m.find(EndpointAttr::Addr); it != m.end())
    for (const auto& v : it->second) {
      // IP and custom addresses share one key, so the text alone decides: the socket address form
      // is tried first and wins if both would match.
      if (auto sa = parse_socket_addr(v)) addrs.emplace_back(*sa);
      else if (auto c = ruvo_base::custom_addr_from_text(v)) addrs.emplace_back(std::move(*c));
    }
  // Duplicates are dropped after parsing, so different spellings merge: "[::1]:5" and
  // "[0:0:0:0:0:0:0:1]:5" become one address.
  EndpointData data = endpoint_data_from_addrs(std::move(addrs));
  // Only the first value is tried; if it is too long or not UTF-8, later ones are not used in its
  // place and the user data stays unset.
  if (auto it = m.find(EndpointAttr::UserData); it != m.end() && !it->second.empty())
    if (auto ud = UserData::make(it->second.front())) data.set_user_data(std::move(*ud));
  return EndpointInfo(attrs.endpoint_id(), std::move(data));
}

}  // namespace ruvo_dns
