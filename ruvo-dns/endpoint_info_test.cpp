/*
 * Exercises the endpoint info types through their public calls, following values in both
 * directions: address lists become endpoint data, then TXT attributes, then endpoint info again.
 * Small helpers build addresses, relay URLs, user data and keys from literals, so each case can
 * state its input and its expected result side by side. Table-driven tests cover the text formats
 * and their limits, and print the offending input when a row fails. The tests share no state; they
 * rely only on the helpers giving equal values for equal arguments.
 */
#include "ruvo-dns/endpoint_info.hpp"

#include <gtest/gtest.h>

#include <array>

#include "util/diag.hpp"

namespace ruvo_dns {
namespace {

namespace ip = boost::asio::ip;

// Takes the address without brackets, also for IPv6. make_address throws on malformed text, so a
// typo in a literal fails the test that uses it.
SocketAddr sa(std::string_view addr, std::uint16_t port) {
  return SocketAddr(ip::make_address(std::string(addr)), port);
}
// Dereferences the parse result unchecked, so pass only URLs that parse. The same holds for ud()
// and its length and encoding limits.
RelayUrl relay(std::string_view u) { return *RelayUrl::parse(u); }
UserData ud(std::string s) { return *UserData::make(std::move(s)); }

// Fills all 32 seed bytes with one value, so the key depends on fill alone and needs no random
// source.
SecretKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SecretKey::from_seed(seed);
}
// Repeated id() calls give the same ID, which is why the tests can call it again for the expected
// side instead of keeping a variable.
EndpointId id(std::uint8_t fill = 1) { return key(fill).public_key(); }

// The debug form shows both the kind of address and its value, so comparing these strings checks
// classification as well as content.
std::vector<std::string> texts(const std::vector<TransportAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.debug());
  return out;
}

TEST(EndpointData, DropsLaterDuplicatesAndKeepsOrder) {
  auto a = relay("https://a.example/");
  auto p = sa("10.0.0.1", 5);
  // Both values occur twice. The first occurrence fixes the position, so {a, p, a, p} becomes {a,
  // p}.
  auto d = endpoint_data_from_addrs({a, p, relay("https://a.example/"), p});
  EXPECT_EQ(d.addrs(), (std::vector<TransportAddress>{a, p}));
  EXPECT_FALSE(d.user_data());

  // Adding p again must leave the list at two entries; the custom address after it becomes the
  // third. Its text is the id in hex, an underscore and the bytes in hex: 7 and {1} give "7_01".
  d.add_addr(p);
  d.add_addr(CustomAddr(7, std::vector<std::uint8_t>{1}));
  EXPECT_EQ(texts(d.addrs()), (std::vector<std::string>{"Relay(RelayUrl(\"https://a.example/\"))",
                                                        "Ip(10.0.0.1:5)", "Custom(7_01)"}));
  endpoint_data_set_user_data(d, ud("hi"));
  EXPECT_EQ(d.user_data()->as_str(), "hi");
  // nullopt clears the value set just before rather than leaving it in place.
  endpoint_data_set_user_data(d, std::nullopt);
  EXPECT_FALSE(d.user_data());
}

TEST(UserData, LengthAndEncodingLimits) {
  // 245 bytes is the longest accepted value, and the empty string is valid too; 246 is the first
  // length refused.
  EXPECT_TRUE(UserData::make(std::string(245, 'x')));
  EXPECT_TRUE(UserData::make(""));
  // Bytes count, not characters: 123 two-byte characters are 246 bytes.
  std::string e_acute;
  for (int i = 0; i < 123; ++i) e_acute += "\xC3\xA9";
  for (const auto& bad : {std::string(246, 'x'), e_acute}) {
    auto r = UserData::make(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), UserDataErrorKind::MaxLengthExceeded);
  }
  // The byte 0xFF cannot occur in UTF-8. The text is one byte long, so the length limit cannot be
  // what rejects it.
  auto r = UserData::make("\xFF");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), UserDataErrorKind::InvalidUtf8);
}

// A round trip does not keep the overall address order. Attributes are grouped by key, so the
// input {p, a, c, v6} comes back as {a, p, c, v6}: the relay moves to the front and the others
// keep their relative order.
TEST(EndpointInfo, ToAttrsGroupsByKeyAndFromAttrsPutsRelaysFirst) {
  auto p = sa("192.0.2.1", 443);
  auto a = relay("https://relay.example/");
  CustomAddr c(0x2a, std::vector<std::uint8_t>{0x01, 0xff});
  auto data = endpoint_data_from_addrs({p, a, c, sa("2001:db8::1", 7)});
  data.set_user_data(ud("hello"));
  EndpointInfo info(id(), data);

  auto attrs = info.to_attrs();
  EXPECT_EQ(attrs.endpoint_id(), id());
  // IP and custom addresses share the Addr key in insertion order. The custom id 0x2a with bytes
  // 01 ff is written "2a_01ff", and the IPv6 address gains brackets to set off its port.
  TxtAttributes::Map want{{EndpointAttr::Relay, {"https://relay.example/"}},
                          {EndpointAttr::Addr, {"192.0.2.1:443", "2a_01ff", "[2001:db8::1]:7"}},
                          {EndpointAttr::UserData, {"hello"}}};
  EXPECT_EQ(attrs.attrs(), want);
  // The relay pair leads although p was added before it, so the pairs follow the order of the
  // keys, not of insertion.
  EXPECT_EQ(attrs.to_pairs().front(), std::make_pair(EndpointAttr::Relay, std::string("https://relay.example/")));

  auto back = EndpointInfo::from_attrs(attrs);
  EXPECT_EQ(back.endpoint_id, id());
  EXPECT_EQ(back.data.addrs(), (std::vector<TransportAddress>{a, p, c, sa("2001:db8::1", 7)}));
  EXPECT_EQ(back.data.user_data(), ud("hello"));
}

// Unparsable values are passed over one by one without failing the conversion, so a single bad
// record does not cost the endpoint its good addresses.
TEST(EndpointInfo, FromAttrsSkipsWhatDoesNotParse) {
  TxtAttributes attrs(id());
  // Two of the four are not absolute URLs. The other two differ only in the final slash and become
  // equal once the path is completed, leaving one relay.
  for (auto v : {"not a url", "https://r.example", "/relative/", "https://r.example/"})
    attrs.add(EndpointAttr::Relay, v);
  for (auto v : {"nonsense", "[::1]:7", "1.2.3.4:5", "1.2.3.4", "01.2.3.4:5", "a_01ff", "a_01FF", "[::1]:7"})
    attrs.add(EndpointAttr::Addr, v);
  auto info = EndpointInfo::from_attrs(attrs);
  // A relay URL without a path comes back with "/"; equal values appear once.
  EXPECT_EQ(texts(info.data.addrs()),
            (std::vector<std::string>{"Relay(RelayUrl(\"https://r.example/\"))", "Ip([::1]:7)", "Ip(1.2.3.4:5)",
                                      "Custom(a_01ff)"}));
  // Index 1 is the first Addr value that parsed, right behind the single relay.
  ASSERT_TRUE(info.data.addrs()[1].ip()->address().is_v6());
}

TEST(EndpointInfo, FromAttrsCompletesARelayPath) {
  // The capture has to exist before from_attrs runs, because the event looked up below is emitted
  // during that call.
  util::diag::ScopedCapture cap;
  TxtAttributes attrs(id(), {{EndpointAttr::Relay, {"https://r.example/base"}}});
  auto info = EndpointInfo::from_attrs(attrs);
  ASSERT_EQ(info.data.addrs().size(), 1u);
  EXPECT_EQ(info.data.addrs()[0].relay()->as_str(), "https://r.example/base/");
  auto ev = cap->find("Added a trailing slash to the relay URL's path");
  ASSERT_TRUE(ev);
  // The event carries the URL as received, without the added slash, while the stored address above
  // has it.
  EXPECT_EQ(*ev->field("url"), "https://r.example/base");
}

// Only the first user-data value is considered. If it is too long, the result has no user data,
// even when a later value would fit.
TEST(EndpointInfo, FromAttrsUserData) {
  struct Case {
    const char* what;
    std::vector<std::string> values;
    // nullopt means no user data at all, which differs from the empty string: the "empty" row
    // expects a value that is present and has length zero.
    std::optional<std::string> want;
  } cases[] = {
      {"245 bytes", {std::string(245, 'u')}, std::string(245, 'u')},
      {"246 bytes", {std::string(246, 'u')}, std::nullopt},
      {"empty", {""}, ""},
      {"first of two", {"one", "two"}, "one"},
      {"first too long, second ignored", {std::string(246, 'u'), "two"}, std::nullopt},
      {"absent", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    TxtAttributes attrs(id(), {{EndpointAttr::UserData, c.values}});
    auto got = EndpointInfo::from_attrs(attrs).data.user_data();
    // Converts to an optional string so that absence and content are checked in one comparison.
    EXPECT_EQ(got ? std::optional<std::string>(got->as_str()) : std::nullopt, c.want) << c.what;
  }
}

// The text is split at the first "=", then the key is looked up with exact case. Without any "="
// the format is wrong; with one, even an empty key as in "=x" counts as an unknown attribute. For
// "addr==" the key is "addr" and the value "=".
TEST(ParseAttrText, Table) {
  struct Case {
    std::string text;
    // Empty for rows that must parse. Failing rows leave out the two members below, which are read
    // only on success.
    std::optional<ParseErrorKind> err;
    EndpointAttr attr = EndpointAttr::Relay;
    std::string value = {};
  } cases[] = {
      {"relay=https://r.example/", std::nullopt, EndpointAttr::Relay, "https://r.example/"},
      {"addr=1.2.3.4:5", std::nullopt, EndpointAttr::Addr, "1.2.3.4:5"},
      {"user-data=", std::nullopt, EndpointAttr::UserData, ""},
      // Everything after the first "=" is the value, further "=" included.
      {"user-data=a=b==", std::nullopt, EndpointAttr::UserData, "a=b=="},
      {"relay=https://r.example/?x=1", std::nullopt, EndpointAttr::Relay, "https://r.example/?x=1"},
      {"addr==", std::nullopt, EndpointAttr::Addr, "="},
      {"no equals sign", ParseErrorKind::UnexpectedFormat},
      {"", ParseErrorKind::UnexpectedFormat},
      {"Relay=x", ParseErrorKind::AttrFromString},
      {"USER-DATA=x", ParseErrorKind::AttrFromString},
      {"=x", ParseErrorKind::AttrFromString},
      {"port=1", ParseErrorKind::AttrFromString},
  };
  for (const auto& c : cases) {
    // Each row gets fresh attributes, so the comparison below proves that the parse added exactly
    // one value and nothing else.
    TxtAttributes attrs(id());
    auto r = parse_attr_text(c.text, attrs);
    if (c.err) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), *c.err) << c.text;
      // A failed parse must leave the target untouched.
      EXPECT_TRUE(attrs.attrs().empty());
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(attrs.attrs(), (TxtAttributes::Map{{c.attr, {c.value}}})) << c.text;
    }
  }

  TxtAttributes attrs(id());
  auto e = parse_attr_text("garbage", attrs).error();
  // The format error quotes the whole text. The key error further down has a fixed message, so the
  // offending key has to be read through key().
  EXPECT_EQ(e.display(), "Expected format `key=value`, received `garbage`");
  EXPECT_EQ(e.s(), "garbage");
  e = parse_attr_text("Addr=1", attrs).error();
  EXPECT_EQ(e.display(), "Could not convert key to Attr");
  EXPECT_EQ(e.key(), "Addr");
}

// The name is checked from left to right: at least two labels, then the first label with exact
// case, then the second as a key. Labels after the second are ignored, so any origin domain may
// follow.
TEST(TxtAttributes, FromTxtLookupName) {
  std::string z = ruvo_base::public_key_to_z32(id());
  struct Case {
    std::string name;
    std::optional<ParseErrorKind> err;
    std::string display;
  } cases[] = {
      {"_ruvo", ParseErrorKind::NumLabels, "Expected 2 labels, received 1"},
      {"", ParseErrorKind::NumLabels, "Expected 2 labels, received 1"},
      {"_other." + z, ParseErrorKind::NotAnRuvoRecord,
       "Record is not an `ruvo` record, expected `_ruvo`, got `_other`"},
      {"_RUVO." + z, ParseErrorKind::NotAnRuvoRecord, "Record is not an `ruvo` record, expected `_ruvo`, got `_RUVO`"},
      {"_ruvo.notakey", ParseErrorKind::DecodingError, "ParseError::DecodingError"},
      {"_ruvo.", ParseErrorKind::DecodingError, "ParseError::DecodingError"},
      {"_ruvo." + z, std::nullopt, ""},
      {"_ruvo." + z + ".dns.example.", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // No records are passed, so a success here depends on the name alone and yields an ID with
    // empty attributes. "_ruvo." has an empty second label and therefore gets past the label
    // count, failing only at key decoding.
    auto r = TxtAttributes::from_txt_lookup(c.name, {});
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.err) << c.name;
      EXPECT_EQ(r.error().display(), c.display) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->endpoint_id(), id());
      EXPECT_TRUE(r->attrs().empty());
    }
  }
  auto r = TxtAttributes::from_txt_lookup("_ruvo.notakey", {});
  ASSERT_NE(r.error().source(), nullptr);  // the key error is kept
  // Even a name without any dot counts as one label.
  EXPECT_EQ(TxtAttributes::from_txt_lookup("_ruvo", {}).error().num_labels_value(), 1u);
}

TEST(TxtAttributes, FromTxtLookupRecords) {
  std::string name = "_ruvo." + ruvo_base::public_key_to_z32(id()) + ".dns.example";
  // Each inner list is one TXT record made of several strings. The pieces "user-data=a" and "b=c"
  // join to "user-data=ab=c", which splits at the first "=" into the value "ab=c".
  std::vector<TxtRecordData> good{{{"relay=https://a/"}},
                                  {{"addr=1.2.3.4:5"}},
                                  {{"user-data=a", "b=c"}},  // strings joined without separator
                                  {{"relay=https://b/"}}};
  auto r = TxtAttributes::from_txt_lookup(name, good);
  ASSERT_TRUE(r);
  // The two relay records are not adjacent, yet their values end up under one key in record order.
  EXPECT_EQ(r->attrs(), (TxtAttributes::Map{{EndpointAttr::Relay, {"https://a/", "https://b/"}},
                                            {EndpointAttr::Addr, {"1.2.3.4:5"}},
                                            {EndpointAttr::UserData, {"ab=c"}}}));

  // Invalid UTF-8 is replaced, not refused.
  r = TxtAttributes::from_txt_lookup(name, std::vector<TxtRecordData>{{{"user-data=x\xFF"}}});
  ASSERT_TRUE(r);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(r->attrs().at(EndpointAttr::UserData).front(), "x\xEF\xBF\xBD");

  // One bad text rejects the whole set.
  auto bad = good;
  // The foreign record sits between valid ones, so neither the good record before it nor those
  // after it rescue the lookup. This is stricter than from_attrs, which skips values it cannot
  // parse.
  bad.insert(bad.begin() + 1, TxtRecordData{{"v=spf1"}});
  r = TxtAttributes::from_txt_lookup(name, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ParseErrorKind::AttrFromString);
  EXPECT_EQ(r.error().key(), "v");
}

TEST(EndpointInfo, IntoAddrSortsTheSet) {
  auto a = relay("https://a.example/");
  auto b = relay("https://b.example/");
  auto q = sa("10.0.0.1", 1);
  auto rr = sa("::1", 1);
  CustomAddr c(1, std::vector<std::uint8_t>{9});
  // Inserted in mixed order on purpose. The set yields relays first, then IP addresses, then
  // custom ones; within a kind a.example precedes b.example and IPv4 precedes IPv6.
  EndpointInfo info(id(), endpoint_data_from_addrs({c, q, b, rr, a}));
  info.data.set_user_data(ud("dropped"));
  auto addr = endpoint_info_into_addr(std::move(info));
  EXPECT_EQ(addr.id, id());
  // Copied into a vector so that the comparison covers the iteration order of the set as well as
  // its contents.
  std::vector<TransportAddress> got(addr.addrs.begin(), addr.addrs.end());
  EXPECT_EQ(got, (std::vector<TransportAddress>{a, b, q, rr, c}));
}

// Applying a filter gives either the caller's own data, borrowed, or new data holding the filtered
// list. A borrowed result refers to its input, so the input has to outlive it.
TEST(AddrFilter, ApplyReturnsInputOrNewData) {
  auto p = sa("10.0.0.1", 1);
  auto a = relay("https://a.example/");
  auto data = endpoint_data_from_addrs({p, a});
  data.set_user_data(ud("kept"));

  AddrFilter identity;
  EXPECT_EQ(identity.debug(), "identity");
  auto same = apply_addr_filter(identity, data);
  EXPECT_TRUE(same.is_borrowed());
  // Compares addresses, not values: the identity filter must hand back the very same object
  // without a copy.
  EXPECT_EQ(&*same, &data);

  auto relay_only = addr_filter_relay_only();
  EXPECT_EQ(relay_only.debug(), "AddrFilter");
  auto filtered = apply_addr_filter(relay_only, data);
  EXPECT_FALSE(filtered.is_borrowed());
  EXPECT_EQ(filtered->addrs(), std::vector<TransportAddress>{a});
  // Filters see only the address list; user data is carried over into the new object.
  EXPECT_EQ(filtered->user_data(), ud("kept"));

  auto none = apply_addr_filter(relay_only, endpoint_data_from_addrs({p}));
  // An empty filtered list is a valid result and does not fall back to the unfiltered input.
  EXPECT_TRUE(none->addrs().empty());

  // A filter that returns nullopt declares the list unchanged, which has the same effect as the
  // identity filter.
  AddrFilter leave([](const std::vector<TransportAddress>&) { return std::nullopt; });
  EXPECT_TRUE(apply_addr_filter(leave, data).is_borrowed());

  AddrFilter doubled([](const std::vector<TransportAddress>& in) {
    auto out = in;
    out.insert(out.end(), in.begin(), in.end());
    return std::optional(out);
  });
  // The filter returns {p, a, p, a}, but the new data drops later duplicates again, so a filter
  // cannot break the uniqueness of the list.
  EXPECT_EQ(apply_addr_filter(doubled, data)->addrs(), data.addrs());
}

// IPv6 needs brackets and IPv4 must not have them. A zone is accepted only as a number, so "%3"
// passes and "%eth0" does not. Ports end at 65535 and take no sign.
TEST(SocketAddrText, ParseAndFormat) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"1.2.3.4:5", true},          {"0.0.0.0:0", true},          {"255.255.255.255:65535", true},
      {"[::1]:5", true},            {"[2001:db8::2:1]:443", true}, {"[::ffff:1.2.3.4]:9", true},
      {"[fe80::1%3]:9", true},      {"1.2.3.4", false},           {"1.2.3:5", false},
      {"1.2.3.4.5:6", false},       {"256.1.1.1:1", false},       {"01.2.3.4:5", false},
      {"1.2.3.4:65536", false},     {"1.2.3.4:", false},          {"1.2.3.4:+5", false},
      {"[::1]", false},             {"::1:5", false},             {"[::1%eth0]:5", false},
      {"[1.2.3.4]:5", false},       {" 1.2.3.4:5", false},        {"host.example:5", false},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_addr(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a && c.ok) {
      // Checks the round trip on parsed values rather than on text, since an address may have
      // several spellings.
      EXPECT_EQ(parse_socket_addr(fmt_socket_addr(*a)), a) << c.text;
    }
  }
  auto scoped = parse_socket_addr("[fe80::1%3]:9");
  EXPECT_EQ(scoped->address().to_v6().scope_id(), 3u);
  EXPECT_EQ(fmt_socket_addr(*scoped), "[fe80::1%3]:9");
  EXPECT_EQ(fmt_socket_addr(sa("2001:db8::1", 80)), "[2001:db8::1]:80");
}

// Spells out the whole debug string, so a change to any nested debug form shows up here too.
TEST(EndpointInfo, DebugForm) {
  EndpointInfo info(id(), endpoint_data_from_addrs({sa("10.0.0.1", 1)}));
  EXPECT_EQ(info.debug(), "EndpointInfo { endpoint_id: " + id().to_hex() +
                              ", data: EndpointData { addrs: [Ip(10.0.0.1:1)], user_data: None } }");
  EXPECT_EQ(fmt_endpoint_attr(EndpointAttr::UserData), "user-data");
  EXPECT_EQ(endpoint_attr_from_text("addr"), EndpointAttr::Addr);
}

}  // namespace
}  // namespace ruvo_dns
