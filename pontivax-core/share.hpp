#pragma once
// The sending side's work against the store: importing the chosen files in
// place with throttled progress and recording them as a collection, and
// turning the provider's connection events into the send's receiver
// events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pontivax-core/collect.hpp"
#include "pontivax-core/config.hpp"
#include "pontivax-core/error.hpp"
#include "pontivax-core/events.hpp"
#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/format/temp_tag.hpp"
#include "ruvo-blobs/provider/events.hpp"
#include "util/rt.hpp"

namespace pontivax_core {

inline constexpr std::chrono::milliseconds kImportProgressSpacing{100};
inline constexpr std::size_t kProviderEventCapacity = 64;

// The share's provider events: connections notified, requests served
// without events, push and observe refused, no throttling.
ruvo_blobs::provider::EventMask share_event_mask();

// Files imported at once: the option, else the processors the system
// reports (4 when it cannot tell); never below 1.
std::size_t import_concurrency(std::optional<unsigned> option);

struct SharedFile {
  std::string name;
  std::uint64_t size = 0;
  ruvo_blobs::Hash hash;
};

struct ImportedShare {
  std::vector<SharedFile> files;  // by the bytes of their names
  // Keeps the collection, and with it every file blob, in the store.
  ruvo_blobs::TempTag root_tag;
  std::uint64_t total = 0;
};

// Imports every file in place (the store keeps the user's file as the
// blob's data where it can), `concurrency` at a time; ImportProgress at
// the start, at most every 100 ms, and at the end.  Every import runs to
// its end; the first to fail decides the error: BlobStore "import de {} :
// {}", or "import interrompu : {}" for one that ended without a result.
// Then stores the collection in name order.
util::rt::awaitable<CoreResult<ImportedShare>> import_share(ruvo_blobs::api::Store store,
                                                            std::vector<SendFile> files, std::size_t concurrency,
                                                            SendCallback on_event, util::rt::Clock clock = {});

// ---- a share's store, before and after it is served ----

struct PreparedShare {
  ruvo_blobs::api::Store store;
  Path store_dir;  // config/"send"/<16 hex>
  std::vector<SharedFile> files;
  ruvo_blobs::TempTag root_tag;
  std::uint64_t total = 0;
  // For the blob handler that serves the share: connection events go to the
  // listener started here, which ends once every copy of it is gone.
  ruvo_blobs::provider::EventSender events;
};

// The send up to serving, apart from the endpoint: lists the chosen files
// (Message "aucun fichier à envoyer" when none is chosen), opens a fresh
// store under config/"send" (Io when its folder cannot be made, BlobStore
// when it cannot be opened), starts the provider-event listener and runs
// the import phase.  After a failure the store folder stays.
util::rt::awaitable<CoreResult<PreparedShare>> prepare_share(std::vector<Path> chosen, Path config,
                                                             std::optional<unsigned> concurrency,
                                                             SendCallback on_event, util::rt::Clock clock = {});

// What ends a share once its router has stopped: the store shut down, the
// collection's tag released, the store folder removed (errors ignored).
util::rt::awaitable<void> close_share_store(PreparedShare share);

// "?" without an id, else its first 5 bytes in lower-case hex.
std::string peer_text(const std::optional<ruvo_blobs::provider::EndpointId>& id);

// ReceiverConnected for every connection the provider announces,
// ReceiverDisconnected when an announced one closes; other events are
// dropped.  Ends when the channel closes.
util::rt::awaitable<void> watch_provider_events(
    util::rt::mpsc::Receiver<ruvo_blobs::provider::ProviderProto> events, SendCallback on_event);

}  // namespace pontivax_core
