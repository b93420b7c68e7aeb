/*
 * Turns transfer records into the JSON the page reads, and paths and share files into the text and
 * rows those records hold. The overloads of to_json() nest: a list calls the one for a transfer,
 * which calls the one for a file row. A send's display name is worked out from its rows, by way of
 * their top-level names. Nothing here keeps state, so the functions depend on their arguments
 * alone.
 */
#include "app/core/views.hpp"

#include <cmath>

#include "pontivax-core/share.hpp"
#include "util/utf8.hpp"

namespace app_core {

namespace {

template <class T>
Json opt(const std::optional<T>& v) {
  // An absent value becomes null, so its key stays in the object.
  return v ? Json(*v) : Json(nullptr);
}

// JSON has no notation for NaN or infinity, so a rate that is either is written as null.
Json number(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

}  // namespace

Json to_json(const FileView& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["size"] = opt(f.size);
  j["done"] = f.done;
  return j;
}

Json to_json(const TransferView& t) {
  Json files = Json::array();
  for (const auto& f : t.files) files.push_back(to_json(f));
  Json receivers = Json::array();
  for (const auto& r : t.receivers) receivers.push_back(r);
  // The order of these assignments is the key order that the tests compare, so a new field needs
  // the same place in both.
  Json j = Json::object();
  j["id"] = t.id;
  j["dir"] = t.dir;
  j["name"] = t.name;
  j["count"] = t.count;
  j["total"] = t.total;
  j["done"] = t.done;
  j["rate"] = number(t.rate);
  j["avgRate"] = number(t.avgRate);
  j["maxRate"] = number(t.maxRate);
  j["etaSecs"] = opt(t.etaSecs);
  j["state"] = t.state;
  j["conn"] = opt(t.conn);
  j["rttMs"] = opt(t.rttMs);
  j["peer"] = t.peer;
  j["ticket"] = opt(t.ticket);
  j["hash"] = opt(t.hash);
  j["dest"] = opt(t.dest);
  j["openPath"] = opt(t.openPath);
  j["files"] = std::move(files);
  j["receivers"] = std::move(receivers);
  j["error"] = opt(t.error);
  j["note"] = opt(t.note);
  j["startedMs"] = t.startedMs;
  j["elapsedMs"] = opt(t.elapsedMs);
  return j;
}

Json to_json(const std::vector<TransferView>& list) {
  // Starting from an explicit array makes an empty list come out as [].
  Json j = Json::array();
  for (const auto& t : list) j.push_back(to_json(t));
  return j;
}

Json to_json(const AppInfo& info) {
  Json j = Json::object();
  j["nodeId"] = info.nodeId;
  j["host"] = info.host;
  j["version"] = info.version;
  j["defaultDest"] = info.defaultDest;
  j["configDir"] = info.configDir;
  return j;
}

std::string path_text(const std::filesystem::path& path) { return util::utf8_lossy(path.native()); }

std::string file_name_text(const std::filesystem::path& path) {
  // The last named component, reading "a/b/" and "a/b/." as "b"; a root or a
  // trailing ".." has none.
  std::optional<std::filesystem::path> last;
  // Iterating "a/b/" ends in an empty part and "a/b/." in a dot; skipping both leaves "b". For
  // "/a/.." the last part kept is "..", and for "/" it is the root, so both fall through to the
  // whole path.
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last && *last != ".." && !last->has_root_directory() && !last->has_root_name()) {
    return util::utf8_lossy(last->native());
  }
  return path_text(path);
}

// There is no singular form; send_display_name() returns the name itself when the count is 1.
std::string items_text(std::size_t n) { return std::to_string(n) + " éléments"; }

std::vector<FileView> send_files_to_views(const std::vector<pontivax_core::SharedFile>& files) {
  std::vector<FileView> rows;
  rows.reserve(files.size());
  for (const auto& f : files) rows.push_back(FileView{f.name, f.size, false});
  return rows;
}

std::vector<std::string> top_level_names(const std::vector<FileView>& rows) {
  std::vector<std::string> names;
  names.reserve(rows.size());
  // Without a slash find() gives npos, and substr() then keeps the whole name.
  for (const auto& r : rows) names.push_back(r.name.substr(0, r.name.find('/')));
  return names;
}

std::string send_display_name(const std::vector<FileView>& rows) {
  std::vector<std::string> names = top_level_names(rows);
  std::vector<std::string> merged;
  for (auto& n : names) {
    // Only the previous name is compared, so "x", "y", "x" counts as three. No rows leave merged
    // empty and give "0 éléments".
    if (merged.empty() || merged.back() != n) merged.push_back(std::move(n));
  }
  if (merged.size() == 1) return merged.front();
  return items_text(merged.size());
}

}  // namespace app_core
