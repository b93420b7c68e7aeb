#pragma once
// The records the page sees: one transfer, one file row, the program's
// information; their JSON (compact, keys in a fixed order, absent values
// and non-finite numbers as null), and the small conversions the send and
// the receive make into them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/emitter.hpp"

namespace pontivax_core {
struct SharedFile;
}

namespace app_core {

struct FileView {
  std::string name;
  std::optional<std::uint64_t> size;
  bool done = false;

  friend bool operator==(const FileView&, const FileView&) = default;
};

// The visible fields of a transfer, under the names the page reads.
struct TransferView {
  std::uint64_t id = 0;
  std::string dir;  // "in" or "out"
  std::string name;
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  double rate = 0;
  double avgRate = 0;
  double maxRate = 0;
  std::optional<std::uint64_t> etaSecs;
  std::string state;
  std::optional<std::string> conn;  // "direct" or "relay"
  std::optional<std::uint64_t> rttMs;
  std::string peer;
  std::optional<std::string> ticket;
  std::optional<std::string> hash;
  std::optional<std::string> dest;
  std::optional<std::string> openPath;
  std::vector<FileView> files;
  std::vector<std::string> receivers;
  std::optional<std::string> error;
  std::optional<std::string> note;
  std::uint64_t startedMs = 0;
  std::optional<std::uint64_t> elapsedMs;
};

struct AppInfo {
  std::string nodeId;
  std::string host;
  std::string version;
  std::string defaultDest;
  std::string configDir;
};

Json to_json(const FileView& f);
Json to_json(const TransferView& t);
Json to_json(const std::vector<TransferView>& list);
Json to_json(const AppInfo& info);

// The last component of `path` as text (invalid UTF-8 becomes U+FFFD); the
// whole path the same way when it has none (a root, or one ending in "..").
std::string file_name_text(const std::filesystem::path& path);
// The whole path as text, invalid UTF-8 as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// "{n} éléments"
std::string items_text(std::size_t n);

// A send's rows: name, size, not done, in the share's order.
std::vector<FileView> send_files_to_views(const std::vector<pontivax_core::SharedFile>& files);
// Each row's name up to its first "/" (the whole name when it has none).
std::vector<std::string> top_level_names(const std::vector<FileView>& rows);
// The name of a ready share: its single top-level name, else the count of
// top-level names; equal names merge only when they are neighbours.
std::string send_display_name(const std::vector<FileView>& rows);

}  // namespace app_core
