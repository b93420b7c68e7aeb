// Received collection names becoming paths: split_relative_name and
// sanitize_component, and the export plan that joins them to a destination.
// The input is a list of names, each after a length byte.  Every component
// must be a plain name (not empty, "." or ".."; no separator, forbidden
// character or control; no leading white space; no reserved device name;
// at most 200 bytes; no trailing dot or space unless the cut to 200 bytes
// left one), and every planned path must lie inside the destination, each
// a different one.  These checks are written apart from the code under test.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/asan_options.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_input.hpp"
#include "pontivax-core/export_plan.hpp"
#include "pontivax-core/names.hpp"

namespace {

namespace names = pontivax_core::names;

bool reserved(std::string_view c) {
  std::string stem(c.substr(0, c.find('.')));
  for (char& ch : stem) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool leading_white_space(std::string_view c) {
  static constexpr std::string_view kWhite[] = {" ", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\x80", "\xe2\x80\x83",
                                               "\xe2\x80\xa8", "\xe1\x9a\x80"};
  for (auto w : kWhite) {
    if (c.starts_with(w)) return true;
  }
  return false;
}

void check_component(std::string_view c) {
  FUZZ_CHECK(!c.empty() && c != "." && c != "..");
  FUZZ_CHECK(c.size() <= names::kMaxComponentBytes);
  for (std::size_t i = 0; i < c.size(); ++i) {
    auto b = static_cast<unsigned char>(c[i]);
    FUZZ_CHECK(std::string_view("<>:\"/\\|?*").find(c[i]) == std::string_view::npos);
    FUZZ_CHECK(b >= 0x20 && b != 0x7f);
    // U+0080..U+009F: C2 80..C2 9F (C2 is never a continuation byte).
    FUZZ_CHECK(!(b == 0xc2 && i + 1 < c.size() && static_cast<unsigned char>(c[i + 1]) <= 0x9f &&
                 static_cast<unsigned char>(c[i + 1]) >= 0x80));
  }
  FUZZ_CHECK(!leading_white_space(c));
  FUZZ_CHECK(!reserved(c));
  if (c.back() == '.' || c.back() == ' ') FUZZ_CHECK(c.size() > names::kMaxComponentBytes - 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string> list;
  while (!in.empty() && list.size() < 32) {
    auto b = in.bytes(in.byte());
    list.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  for (const auto& name : list) {
    check_component(names::sanitize_component(name));
    auto comps = names::split_relative_name(name);
    FUZZ_CHECK(!comps.empty());
    for (const auto& c : comps) check_component(c);
  }

  // Nothing exists under this destination, so the plan is the names' own.
  const names::Path dest = "/nonexistent-fuzz-destination/into";
  auto plan = pontivax_core::build_export_plan(dest, list);
  FUZZ_CHECK(plan.size() == list.size());
  std::set<names::Path> seen;
  for (const auto& p : plan) {
    FUZZ_CHECK(seen.insert(p).second);
    names::Path rel = p.lexically_normal().lexically_relative(dest);
    FUZZ_CHECK(!rel.empty() && rel.is_relative());
    FUZZ_CHECK(p.lexically_normal() == p);  // no "." or ".." left to resolve
    for (const auto& part : rel) {
      FUZZ_CHECK(part != "." && part != "..");
      FUZZ_CHECK(!reserved(part.native()));
    }
  }
  return 0;
}
