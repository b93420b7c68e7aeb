#pragma once
// Where each file of a received collection goes.  The plan is decided once,
// with safe and non-colliding names, and kept in "export-plan.txt" inside
// the receive's store folder, so that an interrupted export resumes with the
// same targets and skips the files already in place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pontivax-core/error.hpp"
#include "ruvo-blobs/format/hash.hpp"

namespace pontivax_core {

using Path = std::filesystem::path;

inline constexpr const char* kPartialFolder = ".pontivax-partial";
inline constexpr const char* kExportPlanFile = "export-plan.txt";

// dest/".pontivax-partial"/<root hash as 64 lower-case hex>.
Path partial_store_dir(const Path& dest, const ruvo_blobs::Hash& root);
// store_dir/"export-plan.txt".
Path export_plan_path(const Path& store_dir);

// One absolute target per collection entry, in entry order.
using ExportPlan = std::vector<Path>;

// A new plan for the collection's names (in entry order) below `dest`: safe
// components, one unique top-level item per distinct first component (two
// when that name is both a file and a folder), and no target on anything
// that exists or that an earlier entry took.
ExportPlan build_export_plan(const Path& dest, const std::vector<std::string>& names);

// The plan file's text: each target relative to `dest` with '/' between
// components, one per line, no line end after the last.
std::string export_plan_text(const Path& dest, const ExportPlan& plan);

// The plan a file's text describes, or nothing when it cannot be trusted:
// a line count other than `entries`, text that is not UTF-8, or a line with
// a component that is not its own safe form (".", "..", empty pieces and
// forbidden characters included).  Lines may end in CR LF.
std::optional<ExportPlan> parse_export_plan(std::string_view text, const Path& dest, std::size_t entries);

// Reads and checks the plan file; nothing when it is absent, unreadable or
// not trusted.
std::optional<ExportPlan> read_export_plan(const Path& plan_file, const Path& dest, std::size_t entries);

// Writes the plan file whole (through a temporary file renamed over it, so
// a cut write never leaves a plan that reads as complete).  Io on failure.
CoreResult<void> write_export_plan(const Path& plan_file, const Path& dest, const ExportPlan& plan);

struct PlanChoice {
  ExportPlan plan;
  bool from_file = false;  // read back from an earlier run
};

// The plan of an earlier run when the file holds a trusted one, else a new
// plan, written to the file.
CoreResult<PlanChoice> load_or_build_export_plan(const Path& store_dir, const Path& dest,
                                                 const std::vector<std::string>& names);

// On resume, whether an earlier run put this entry in place: only a regular
// file (not a link) of the blob's size counts.
bool already_exported(const Path& target, std::uint64_t size);

// The distinct top-level items below `dest` that the plan's targets lie in,
// in plan order.
std::vector<Path> exported_top_level(const Path& dest, const ExportPlan& plan);

}  // namespace pontivax_core
