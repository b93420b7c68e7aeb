#pragma once
// What the runtime kit's own sources share and nobody else uses.

#include "util/rt.hpp"

namespace util::rt::detail {

// `ex` without the strands and spans around the context's own executor.
Executor context_executor(Executor ex);

}  // namespace util::rt::detail
