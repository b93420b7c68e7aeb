/*
 * Turns a received name into path components fit for a file system and finds free names next to
 * taken ones. A relative name is cut at both kinds of slash, and each piece then has characters
 * replaced, its ends trimmed, device names prefixed and its length cut, in that order. Numbered
 * variants are built by one function and probed on disk by another until one is free. No state is
 * kept between calls.
 */
#include "pontivax-core/names.hpp"

#include <array>

#include "pontivax-core/text.hpp"
#include "util/os_file.hpp"

namespace pontivax_core::names {

namespace {

bool forbidden(char32_t cp) {
  switch (cp) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  }
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string replace_forbidden_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = util::utf8_decode_front(s);
    // A byte that does not decode is stepped over singly, so the loop advances on ill-formed input
    // too.
    std::size_t len = c ? c->len : 1;
    if (c && forbidden(c->cp))
      out.push_back('_');
    else
      out.append(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

bool is_reserved_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  std::string up;
  for (char c : stem) up.push_back(ascii_upper(c));
  for (auto r : kPlain)
    if (up == r) return true;
  // The exact length of four lets "LPT10" through and makes reading up[3] valid.
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9')
    return true;
  return false;
}

std::string sanitize_component(std::string_view s) {
  // Replacement comes before trimming, so a leading tab turns into '_' and stays, while a leading
  // space is removed.
  std::string t = replace_forbidden_chars(s);
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.pop_back();
  std::string_view v = t;
  while (!v.empty()) {
    auto c = util::utf8_decode_front(v);
    if (!c || !text::is_white_space(c->cp)) break;
    v.remove_prefix(c->len);
  }
  std::string out(v);
  if (out.empty()) return "_";
  // Only the part before the first dot is tested: "nul.tar.gz" is judged by "nul". Trimming has
  // already run, so " CON " is caught as well.
  std::string_view stem = std::string_view(out).substr(0, out.find('.'));
  if (!stem.empty() && is_reserved_device_name(stem)) out.insert(0, "_");
  // The cut follows the prefix, so an added '_' counts towards the limit.
  while (out.size() > kMaxComponentBytes) {
    // Drop one whole character from the end.
    std::size_t start = out.size() - 1;
    // Steps back over at most three continuation bytes to reach a lead byte: 201 bytes ending in a
    // four-byte character become 197.
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80 &&
           out.size() - start < 4)
      --start;
    // If no character decodes there, just the last byte goes, so every pass still shortens the
    // string.
    if (!util::utf8_decode_front(std::string_view(out).substr(start))) start = out.size() - 1;
    out.resize(start);
  }
  return out;
}

std::vector<std::string> split_relative_name(std::string_view name) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t sep = name.find_first_of("/\\", pos);
    std::string_view piece = name.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    // A ".." piece is not dropped but loses its dots and becomes "_", so "../a" gives "_" and "a".
    if (piece != ".") out.push_back(sanitize_component(piece));
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  // Reached when every piece was ".".
  if (out.empty()) out.emplace_back("_");
  return out;
}

bool exists(const Path& path) {
  auto r = util::os::entry_exists(path);
  return r && *r;
}

static bool is_directory_entry(const Path& path) {
  // An error or a missing entry counts as no directory, so the caller splits the name at its dot.
  auto r = util::os::symlink_info(path);
  return r && *r && (*r)->type == util::os::FileType::Directory;
}

Path unique_destination(const Path& path) {
  // The names:: prefix is needed: argument-dependent lookup would also find
  // std::filesystem::exists and make the call ambiguous.
  if (!names::exists(path)) return path;
  for (std::uint32_t n = 2;; ++n) {
    Path c = unique_candidate(path, n);
    if (!names::exists(c)) return c;
    // A 32-bit count of taken names cannot be reached on a real folder.
    if (n == UINT32_MAX) return c;
  }
}

Path unique_candidate(const Path& path, std::uint32_t n) {
  std::string name = path.has_filename() ? util::utf8_lossy(path.filename().string()) : std::string();
  std::string stem = name;
  std::string ext;
  std::size_t dot = name.rfind('.');
  // The last dot decides, so "archive.tar.gz" becomes "archive.tar (2).gz".
  if (dot != std::string::npos && dot != 0 && !is_directory_entry(path)) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string numbered = stem + " (" + std::to_string(n) + ")" + ext;
  Path parent = path.has_filename() ? path.parent_path() : path;
  return parent.empty() ? Path(numbered) : parent / numbered;
}

std::string path_to_slash_text(const Path& path, const Path& base) {
  auto pit = path.begin();
  auto bit = base.begin();
  while (pit != path.end() && bit != base.end() && *pit == *bit) ++pit, ++bit;
  // Trailing empty component of a base written with a final '/'.
  while (bit != base.end() && bit->empty()) ++bit;
  // A base not fully matched starts the output over from the first component.
  if (bit != base.end()) pit = path.begin();

  std::string out;
  bool first = true;
  for (; pit != path.end(); ++pit) {
    std::string part;
    // The root is written as a backslash, so "/other/f" gives "\/other/f".
    if (pit->native() == "/")
      part = "\\";
    else
      part = util::utf8_lossy(pit->string());
    if (part.empty()) continue;  // a final '/' adds nothing
    if (!first) out += '/';
    out += part;
    first = false;
  }
  return out;
}

}  // namespace pontivax_core::names
