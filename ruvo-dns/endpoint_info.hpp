#pragma once
// Endpoint records: what an endpoint publishes about itself (its relay URLs,
// direct addresses and optional user data) and the TXT attribute form in
// which records travel, one "key=value" text per value.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ruvo-base/endpoint_addr.hpp"
#include "ruvo-base/key.hpp"
#include "ruvo-base/relay_url.hpp"
#include "ruvo-dns/txt_record.hpp"
#include "util/error.hpp"

namespace ruvo_dns {

using ruvo_base::CustomAddr;
using ruvo_base::EndpointAddress;
using ruvo_base::EndpointId;
using ruvo_base::PublicKey;
using ruvo_base::RelayUrl;
using ruvo_base::SecretKey;
using ruvo_base::SocketAddr;
using ruvo_base::TransportAddress;

class SignedPacket;
class EncodingError;
class Timestamps;
class ParseError;
class TxtAttributes;

// ---- user data ----

enum class UserDataErrorKind { MaxLengthExceeded, InvalidUtf8 };
std::pair<std::string_view, std::string_view> error_names(UserDataErrorKind k);

// "user data is longer than 245 bytes", "user data is not valid UTF-8".
class UserDataError : public util::TypedError<UserDataErrorKind> {
 public:
  UserDataError() = default;
  explicit UserDataError(UserDataErrorKind kind,
                         std::source_location loc = std::source_location::current());
};

// Free text an endpoint publishes beside its addresses: valid UTF-8 of at
// most 245 bytes, so that "user-data=" and the text fit one DNS
// character-string.
class UserData {
 public:
  static constexpr std::size_t MAX_LENGTH = 245;

  static util::Result<UserData, UserDataError> make(std::string text);

  const std::string& as_str() const { return text_; }
  // UserData("<text>").
  std::string debug() const;

  friend auto operator<=>(const UserData&, const UserData&) = default;

 private:
  explicit UserData(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// ---- endpoint data and records ----

// The addresses keep the order in which they were first added and never
// hold two equal ones; the list is not sorted.
class EndpointData {
 public:
  EndpointData() = default;

  const std::vector<TransportAddress>& addrs() const { return addrs_; }
  const std::optional<UserData>& user_data() const { return user_data_; }

  // Replaces the list, dropping later duplicates.
  void set_addrs(std::vector<TransportAddress> addrs);
  // Appends unless an equal address is already there.
  void add_addr(TransportAddress addr);
  void set_user_data(std::optional<UserData> user_data) { user_data_ = std::move(user_data); }

  std::vector<RelayUrl> relay_urls() const;
  std::vector<SocketAddr> ip_addrs() const;

  // EndpointData { addrs: [...], user_data: Some(UserData("...")) | None }.
  std::string debug() const;

  friend bool operator==(const EndpointData&, const EndpointData&) = default;

 private:
  std::vector<TransportAddress> addrs_;
  std::optional<UserData> user_data_;
};

EndpointData endpoint_data_from_addrs(std::vector<TransportAddress> addrs);
void endpoint_data_set_user_data(EndpointData& data, std::optional<UserData> user_data);

struct EndpointInfo {
  EndpointId endpoint_id;
  EndpointData data;

  EndpointInfo(const EndpointId& id, EndpointData d) : endpoint_id(id), data(std::move(d)) {}

  // Relays as their URL text, IP addresses as socket address text, custom
  // addresses in their text form, then the user data.
  TxtAttributes to_attrs() const;
  // Never fails: values that do not parse are skipped, relays come before
  // the other addresses, and only a first user data value of at most 245
  // bytes is kept.
  static EndpointInfo from_attrs(const TxtAttributes& attrs);

  // to_attrs, then TxtAttributes::to_signed_packet.
  util::Result<SignedPacket, EncodingError> to_signed_packet(const SecretKey& key,
                                                             std::uint32_t ttl) const;
  util::Result<SignedPacket, EncodingError> to_signed_packet(const SecretKey& key, std::uint32_t ttl,
                                                             Timestamps& timestamps) const;
  // TxtAttributes::from_signed_packet, then from_attrs.
  static util::Result<EndpointInfo, ParseError> from_signed_packet(const SignedPacket& packet);

  // EndpointInfo { endpoint_id: <hex>, data: EndpointData { ... } }.
  std::string debug() const;

  friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

// The id with the record's addresses as an ordered set; the user data is
// dropped.
EndpointAddress endpoint_info_into_addr(EndpointInfo&& info);

// ---- address filters ----

// Decides which addresses are handed on.  The callback returns nothing to
// leave the list as it is, or the list to use instead.  It may run on
// several threads at once.
class AddrFilter {
 public:
  using Callback = std::function<std::optional<std::vector<TransportAddress>>(
      const std::vector<TransportAddress>&)>;

  // The identity: everything passes.
  AddrFilter() = default;
  explicit AddrFilter(Callback callback);

  bool is_identity() const { return callback_ == nullptr; }
  const Callback* callback() const { return callback_.get(); }
  // "identity" or "AddrFilter".
  std::string_view debug() const { return callback_ ? "AddrFilter" : "identity"; }

 private:
  std::shared_ptr<const Callback> callback_;
};

// Either the caller's value (which must outlive this) or a new one.
class FilteredData {
 public:
  static FilteredData borrowed(const EndpointData& data) { return FilteredData(&data); }
  static FilteredData owned(EndpointData data) { return FilteredData(std::move(data)); }

  bool is_borrowed() const { return std::holds_alternative<const EndpointData*>(v_); }
  const EndpointData& get() const {
    if (auto* p = std::get_if<const EndpointData*>(&v_)) return **p;
    return std::get<EndpointData>(v_);
  }
  const EndpointData& operator*() const { return get(); }
  const EndpointData* operator->() const { return &get(); }

 private:
  explicit FilteredData(const EndpointData* p) : v_(p) {}
  explicit FilteredData(EndpointData&& d) : v_(std::move(d)) {}
  std::variant<const EndpointData*, EndpointData> v_;
};

// Without a callback, or when it leaves the list as it is: the input.
// Otherwise new data with the returned list (later duplicates dropped) and
// a copy of the input's user data.
FilteredData apply_addr_filter(const AddrFilter& filter, const EndpointData& data);
// Keeps only the relay addresses, in their order.
AddrFilter addr_filter_relay_only();

// ---- TXT attributes ----

enum class EndpointAttr : std::uint8_t { Relay = 0, Addr = 1, UserData = 2 };

// "relay", "addr", "user-data".
std::string_view fmt_endpoint_attr(EndpointAttr attr);
// The key whose text is exactly `text` (case-sensitive).
std::optional<EndpointAttr> endpoint_attr_from_text(std::string_view text);

enum class ParseErrorKind { UnexpectedFormat, AttrFromString, NumLabels, NotAnRuvoRecord, DecodingError };
std::pair<std::string_view, std::string_view> error_names(ParseErrorKind k);

class ParseError : public util::TypedError<ParseErrorKind> {
 public:
  ParseError() = default;

  // "Expected format `key=value`, received `{s}`".
  static ParseError unexpected_format(std::string s,
                                      std::source_location loc = std::source_location::current());
  // "Could not convert key to Attr".
  static ParseError attr_from_string(std::string key,
                                     std::source_location loc = std::source_location::current());
  // "Expected 2 labels, received {n}".
  static ParseError num_labels(std::size_t n, std::source_location loc = std::source_location::current());
  // "Record is not an `ruvo` record, expected `_ruvo`, got `{label}`".
  static ParseError not_an_ruvo_record(std::string label,
                                       std::source_location loc = std::source_location::current());
  // No text of its own; the key error is kept as the source.
  static ParseError decoding_error(const ruvo_base::KeyTextError& source,
                                   std::source_location loc = std::source_location::current());

  // The field of the variant: the text (UnexpectedFormat), the key
  // (AttrFromString) or the label (NotAnRuvoRecord).
  const std::string& s() const { return field_; }
  const std::string& key() const { return field_; }
  const std::string& label() const { return field_; }
  std::size_t num_labels_value() const { return num_labels_; }

 private:
  ParseError(ParseErrorKind kind, std::string text, std::source_location loc)
      : util::TypedError<ParseErrorKind>(kind, std::move(text), loc) {}
  std::string field_;
  std::size_t num_labels_ = 0;
};

// The first label of every record name.
inline constexpr std::string_view RUVO_TXT_NAME = "_ruvo";

class TxtAttributes {
 public:
  using Map = std::map<EndpointAttr, std::vector<std::string>>;

  explicit TxtAttributes(const EndpointId& id) : endpoint_id_(id) {}
  // Keys with no values are left out.
  TxtAttributes(const EndpointId& id, Map attrs);

  const EndpointId& endpoint_id() const { return endpoint_id_; }
  // Keys in the order relay, addr, user-data; values in the order added.
  const Map& attrs() const { return attrs_; }
  void add(EndpointAttr attr, std::string value) { attrs_[attr].push_back(std::move(value)); }

  // Every (key, value) pair in map order.
  std::vector<std::pair<EndpointAttr, std::string>> to_pairs() const;

  // The looked-up name must be "_ruvo.<z-base-32 key>" followed by any
  // labels; every record's text must be a known "key=value".  The first
  // failure rejects the whole set.
  static util::Result<TxtAttributes, ParseError> from_txt_lookup(std::string_view name,
                                                                 std::span<const TxtRecordData> records);

  // A packet under the name "_ruvo" with every pair in map order.
  util::Result<SignedPacket, EncodingError> to_signed_packet(const SecretKey& key, std::uint32_t ttl) const;
  util::Result<SignedPacket, EncodingError> to_signed_packet(const SecretKey& key, std::uint32_t ttl,
                                                             Timestamps& timestamps) const;
  // The packet's key and the attributes of its "_ruvo" TXT answers.
  static util::Result<TxtAttributes, ParseError> from_signed_packet(const SignedPacket& packet);

  friend bool operator==(const TxtAttributes&, const TxtAttributes&) = default;

 private:
  EndpointId endpoint_id_;
  Map attrs_;
};

// Adds the value of one "key=value" text.  The key is the text before the
// first "="; the value is everything after it, further "=" included.
util::Result<void, ParseError> parse_attr_text(std::string_view text, TxtAttributes& attrs);

// IP socket address text: "1.2.3.4:5" or "[v6]:5" with an optional numeric
// "%scope" inside the brackets.  The inverse of fmt_socket_addr.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);
std::string fmt_socket_addr(const SocketAddr& addr);

}  // namespace ruvo_dns
