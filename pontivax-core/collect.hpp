#pragma once
// Turning the paths a user chose into the list of regular files to share,
// each with the name the receiver will store it under.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pontivax-core/error.hpp"

namespace pontivax_core {

struct SendFile {
  std::string name;             // relative to the chosen item's parent, "/" between components
  std::filesystem::path path;   // absolute
  std::uint64_t size = 0;       // when listed

  friend bool operator==(const SendFile&, const SendFile&) = default;
};

// Every regular file under the chosen paths (links are not followed, the
// chosen items themselves are resolved), ordered by the bytes of their names.
// Blocking.  Every failure is a Message.
CoreResult<std::vector<SendFile>> collect_files(const std::vector<std::filesystem::path>& chosen);

}  // namespace pontivax_core
