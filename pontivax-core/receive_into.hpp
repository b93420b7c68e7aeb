#pragma once
// A whole receive into a destination folder, apart from the endpoint: the
// caller binds it before, hands over how to reach the sender, and closes
// it after.  Creates the destination and the partial store, keeps the
// computer awake, runs the attempts and the export, shuts the store down
// and, after a success only, removes the partial store.

#include <functional>
#include <memory>
#include <optional>

#include "pontivax-core/download.hpp"
#include "pontivax-core/receive.hpp"
#include "util/os_desktop.hpp"

namespace pontivax_core {

struct ReceiveInto {
  Path dest;
  ruvo_blobs::HashAndFormat content;
  std::shared_ptr<SenderDialer> dialer;
  std::optional<std::uint32_t> max_attempts = std::nullopt;
  util::rt::Clock clock{};
  std::function<util::IoResult<util::os::DiskSpace>(const Path&)> disk_space = util::os::disk_space;
  util::os::KeepAwake::Options keep_awake{};
};

// Io when the destination or the store folder cannot be made, BlobStore
// when the store cannot be opened, else the attempt loop's result.  The
// partial store (dest/".pontivax-partial"/<root hex>) stays after any
// failure; after a success it goes, and ".pontivax-partial" too when
// nothing else is left in it.
util::rt::awaitable<CoreResult<ReceiveOutcome>> receive_into(ReceiveInto what, util::rt::CancellationToken cancel,
                                                             ReceiveCallback on_event);

}  // namespace pontivax_core
