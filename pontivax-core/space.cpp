/*
 * Decides whether a download fits; comparing before subtracting keeps the unsigned difference from
 * wrapping, so local 2000 of total 1000 needs 0.
 */
#include "pontivax-core/space.hpp"

#include "pontivax-core/config.hpp"

namespace pontivax_core {

CoreResult<std::uint64_t> check_space(std::uint64_t total, std::uint64_t local, std::uint64_t available) {
  std::uint64_t needed = total > local ? total - local : 0;
  if (needed > available)
    return util::unexpected(CoreError::insufficient_space(format_size(needed), format_size(available)));
  return needed;
}

}  // namespace pontivax_core
