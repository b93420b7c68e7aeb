#pragma once
// Safe names: received collection names are untrusted text.  They are split
// into components, each cleaned of the characters and forms that Windows
// forbids or treats specially (the same rules apply on every platform, so a
// collection received here can be shared on), and none can climb out of the
// destination.  Also the free numbered variants of a taken name.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pontivax_core::names {

using Path = std::filesystem::path;

inline constexpr std::size_t kMaxComponentBytes = 200;

// Same number of characters; '<' '>' ':' '"' '/' '\' '|' '?' '*', controls
// below U+0020 and U+007F..U+009F become '_'.  Ill-formed UTF-8 bytes are
// kept as they are.
std::string replace_forbidden_chars(std::string_view s);

// CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9, any ASCII case.
bool is_reserved_device_name(std::string_view stem);

// A non-empty component with no forbidden character, no leading white
// space, no reserved device name, at most 200 bytes, and no trailing '.' or
// ' ' unless the cut to 200 bytes left one.  Never fails.
std::string sanitize_component(std::string_view s);

// Splits at '/' and '\', drops "." pieces and sanitises the rest; never
// empty.
std::vector<std::string> split_relative_name(std::string_view name);

// Whether an entry of any kind is at `path`; a link is not followed, so a
// dangling link counts as taken.  Errors count as free.
bool exists(const Path& path);

// `path` if nothing is there, else its first free numbered variant (n = 2,
// 3, …).
Path unique_destination(const Path& path);

// The numbered variant n of `path`: "stem (n).ext"; no split for a name
// whose only dot leads, or for a directory at the path.
Path unique_candidate(const Path& path, std::uint32_t n);

// `path` relative to `base`, components joined by '/' (the whole path when
// it does not begin with `base`).
std::string path_to_slash_text(const Path& path, const Path& base);

}  // namespace pontivax_core::names
