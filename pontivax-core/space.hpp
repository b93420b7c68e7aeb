#pragma once
// Free space of the receiving volume and the keep-awake guard, from the
// platform layer; the engine's check that a download fits.

#include <cstdint>

#include "pontivax-core/error.hpp"
#include "util/os.hpp"
#include "util/os_desktop.hpp"

namespace pontivax_core {

using util::os::disk_space;
using util::os::DiskSpace;
using util::os::KeepAwake;

// The bytes still to download, total - local (0 when local is larger), or
// InsufficientSpace with the size texts of that count and of `available`
// when it is strictly greater.
CoreResult<std::uint64_t> check_space(std::uint64_t total, std::uint64_t local, std::uint64_t available);

}  // namespace pontivax_core
