#include "pontivax-core/export_plan.hpp"

#include <set>
#include <map>
#include <system_error>

#include "pontivax-core/names.hpp"
#include "pontivax-core/text.hpp"
#include "util/os_file.hpp"

namespace pontivax_core {

namespace {

// A component of a plan line is trusted when the character rules of safe
// names leave it unchanged.  The 200-byte cut is not applied again: numbering
// lengthens a cut name, and a cut may end in '.' or ' ' (at least 197 bytes
// remain then), so a plan we wrote ourselves must still pass.
bool trusted_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  if (!util::is_utf8(c)) return false;
  if (names::replace_forbidden_chars(c) != c) return false;
  auto first = util::utf8_decode_front(c);
  if (!first || text::is_white_space(first->cp)) return false;
  if ((c.back() == '.' || c.back() == ' ') && c.size() < names::kMaxComponentBytes - 3) return false;
  std::string_view stem = c.substr(0, c.find('.'));
  if (!stem.empty() && names::is_reserved_device_name(stem)) return false;
  return true;
}

}  // namespace

Path partial_store_dir(const Path& dest, const ruvo_blobs::Hash& root) {
  return dest / kPartialFolder / root.to_hex();
}

Path export_plan_path(const Path& store_dir) { return store_dir / kExportPlanFile; }

ExportPlan build_export_plan(const Path& dest, const std::vector<std::string>& entry_names) {
  // Keyed by the first component and whether the entry lies below it: a
  // top-level file and a top-level folder of one name (a file A/x and a
  // folder B/x chosen together) need two items, or the folder's files would
  // be planned below the file.
  std::map<std::pair<std::string, bool>, Path> top_level;
  std::set<Path> top_taken;
  std::set<Path> planned;
  // The next number to try per base path: every smaller one is taken (by
  // something on disk, which planning does not change, or by the plan,
  // which only grows), so 8,000 entries of one name cost linear time.
  std::map<Path, std::uint32_t> next_number;
  // Folders below a top-level item, by the path their names give, and the
  // path chosen for each: a folder never lies on a planned file, a file
  // never on a planned folder (a/b and a/b/c sent together), or one of
  // the two exports would fail on every resume.
  std::map<Path, Path> folders;
  std::set<Path> folder_paths;
  auto taken = [&](const Path& p) { return names::exists(p) || planned.contains(p) || folder_paths.contains(p); };
  ExportPlan plan;
  plan.reserve(entry_names.size());
  for (const auto& name : entry_names) {
    auto comps = names::split_relative_name(name);
    const bool folder = comps.size() > 1;
    auto it = top_level.find({comps.front(), folder});
    if (it == top_level.end()) {
      Path first = dest / comps.front();
      Path top = first;
      for (std::uint32_t n = 2; names::exists(top) || top_taken.contains(top) || planned.contains(top); ++n)
        top = names::unique_candidate(first, n);
      top_taken.insert(top);
      it = top_level.emplace(std::pair(comps.front(), folder), std::move(top)).first;
    }
    Path base = it->second;
    for (std::size_t i = 1; i + 1 < comps.size(); ++i) {
      const Path named = base / comps[i];
      auto [folder, fresh] = folders.try_emplace(named, named);
      if (fresh) {
        for (std::uint32_t n = 2; planned.contains(folder->second); ++n)
          folder->second = names::unique_candidate(named, n);
        folder_paths.insert(folder->second);
      }
      base = folder->second;
    }
    if (comps.size() > 1) base /= comps.back();
    Path target = base;
    auto [next, fresh] = next_number.try_emplace(base, 2);
    if (!fresh || taken(base)) {
      std::uint32_t n = next->second;
      while (taken(target = names::unique_candidate(base, n))) ++n;
      next->second = n + 1;
    }
    planned.insert(target);
    plan.push_back(std::move(target));
  }
  return plan;
}

std::string export_plan_text(const Path& dest, const ExportPlan& plan) {
  std::string out;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i) out += '\n';
    out += names::path_to_slash_text(plan[i], dest);
  }
  return out;
}

std::optional<ExportPlan> parse_export_plan(std::string_view text_in, const Path& dest, std::size_t entries) {
  if (!util::is_utf8(text_in)) return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = text_in;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (lines.size() != entries) return std::nullopt;

  ExportPlan plan;
  std::set<Path> seen;
  plan.reserve(entries);
  for (auto line : lines) {
    Path target = dest;
    std::size_t pos = 0;
    while (true) {
      std::size_t slash = line.find('/', pos);
      std::string_view piece = line.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
      if (!trusted_component(piece)) return std::nullopt;
      target /= std::string(piece);
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
    // Two entries on one target cannot come from a plan we built.
    if (!seen.insert(target).second) return std::nullopt;
    plan.push_back(std::move(target));
  }
  return plan;
}

std::optional<ExportPlan> read_export_plan(const Path& plan_file, const Path& dest, std::size_t entries) {
  auto bytes = util::os::read_file(plan_file);
  if (!bytes) return std::nullopt;
  std::string_view text_in(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return parse_export_plan(text_in, dest, entries);
}

CoreResult<void> write_export_plan(const Path& plan_file, const Path& dest, const ExportPlan& plan) {
  std::string content = export_plan_text(dest, plan);
  Path tmp = plan_file;
  tmp += ".tmp";
  auto fd = util::os::open(tmp, util::os::OpenOptions::create_truncate());
  if (!fd) return util::unexpected(CoreError::io(fd.error()));
  util::ByteView data(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  if (auto r = util::os::write_all(*fd, data); !r) return util::unexpected(CoreError::io(r.error()));
  if (auto r = util::os::sync_all(*fd); !r) return util::unexpected(CoreError::io(r.error()));
  if (auto r = fd->close(); !r) return util::unexpected(CoreError::io(r.error()));
  std::error_code ec;
  std::filesystem::rename(tmp, plan_file, ec);
  if (ec) return util::unexpected(CoreError::io(util::IoError::from_errno(ec.value())));
  return {};
}

CoreResult<PlanChoice> load_or_build_export_plan(const Path& store_dir, const Path& dest,
                                                 const std::vector<std::string>& entry_names) {
  Path file = export_plan_path(store_dir);
  if (auto read = read_export_plan(file, dest, entry_names.size())) return PlanChoice{std::move(*read), true};
  PlanChoice choice{build_export_plan(dest, entry_names), false};
  if (auto w = write_export_plan(file, dest, choice.plan); !w) return util::unexpected(w.error());
  return choice;
}

bool already_exported(const Path& target, std::uint64_t size) {
  auto info = util::os::symlink_info(target);
  return info && *info && (*info)->type == util::os::FileType::Regular && (*info)->size == size;
}

std::vector<Path> exported_top_level(const Path& dest, const ExportPlan& plan) {
  std::vector<Path> out;
  for (const auto& target : plan) {
    auto pit = target.begin();
    auto bit = dest.begin();
    while (pit != target.end() && bit != dest.end() && *pit == *bit) ++pit, ++bit;
    while (bit != dest.end() && bit->empty()) ++bit;
    if (bit != dest.end() || pit == target.end()) continue;  // not below dest
    Path top = dest / *pit;
    bool seen = false;
    for (const auto& p : out) seen = seen || p == top;
    if (!seen) out.push_back(std::move(top));
  }
  return out;
}

}  // namespace pontivax_core
