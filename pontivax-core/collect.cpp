/*
 * Turns chosen paths into one list of files to send, each named with slashes relative to the
 * parent of its chosen path. Every path is resolved, walked and its files named in turn, with one
 * set of names shared across all of them. The first failure ends the call with a message, so no
 * partial list is returned.
 */
#include "pontivax-core/collect.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "pontivax-core/text.hpp"
#include "util/os_file.hpp"

namespace pontivax_core {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) {
  return util::IoError::from_errno(ec.value()).display();
}

}  // namespace

CoreResult<std::vector<SendFile>> collect_files(const std::vector<fs::path>& chosen) {
  std::vector<SendFile> files;
  std::unordered_set<std::string> names;

  for (const auto& given : chosen) {
    std::error_code ec;
    // Resolves symlinks and "..", and fails if the path doesn't exist; a chosen link is thus named
    // after its target.
    fs::path canon = fs::canonical(given, ec);
    if (ec) return util::unexpected(CoreError::message(fmt::format("{} : {}", given.string(), os_text(ec))));
    if (!canon.has_relative_path())
      return util::unexpected(CoreError::message(fmt::format("{} n'a pas de dossier parent", canon.string())));
    fs::path parent = canon.parent_path();

    auto walked = util::os::walk_files(canon);
    if (!walked) return util::unexpected(CoreError::message(walked.error().display()));

    for (auto& entry : *walked) {
      // The walker names files below the root; a folder root's own name is
      // the first component of every name.
      fs::path rel = entry.path.lexically_relative(parent);
      // With /a/pics chosen, /a/pics/x/1.png is named "pics/x/1.png".
      std::string name;
      for (const auto& comp : rel) {
        std::string c = comp.string();
        if (c.empty() || c == "." || c == ".." || c == "/")
          return util::unexpected(CoreError::message(fmt::format("chemin invalide : {}", rel.string())));
        if (!util::is_utf8(c))
          return util::unexpected(
              CoreError::message(fmt::format("nom non UTF-8 : {}", util::utf8_lossy(rel.string()))));
        if (!name.empty()) name += '/';
        name += c;
      }
      // An empty relative path skips the loop above and is caught here.
      if (name.empty())
        return util::unexpected(CoreError::message(fmt::format("chemin invalide : {}", rel.string())));
      // Choosing /a/f.txt and /b/f.txt, or one file twice, fails here.
      if (!names.insert(name).second)
        return util::unexpected(CoreError::message(fmt::format("deux éléments portent le même nom : {}", name)));
      files.push_back(SendFile{std::move(name), std::move(entry.path), entry.size});
    }
  }

  // Reached when nothing was chosen or the walks found no files.
  if (files.empty()) return util::unexpected(CoreError::message("aucun fichier trouvé à envoyer"));
  // std::string compares as unsigned bytes.
  std::stable_sort(files.begin(), files.end(),
                   [](const SendFile& a, const SendFile& b) { return a.name < b.name; });
  return files;
}

}  // namespace pontivax_core
