#pragma once
// The transfer registry: every send and receive of this run, by id, and
// the "transfers" event that carries the whole list to the page after each
// change.  Progress-driven emissions are limited to one per 100 ms for all
// transfers together; every other change is emitted at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/emitter.hpp"
#include "app/core/views.hpp"
#include "pontivax-core/transfer.hpp"
#include "ruvo-tickets/ticket.hpp"
#include "util/os_desktop.hpp"
#include "util/rt_core.hpp"

namespace app_core {

inline constexpr std::chrono::milliseconds kEmitSpacing{100};

namespace state {
inline constexpr const char* kPreparing = "preparing";
inline constexpr const char* kSharing = "sharing";
inline constexpr const char* kWaiting = "waiting";
inline constexpr const char* kActive = "active";
inline constexpr const char* kExporting = "exporting";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kDone = "done";
inline constexpr const char* kError = "error";
}  // namespace state

// One transfer: what the page sees, and what only the program holds.
struct Transfer {
  TransferView view;

  // A ready share, until the transfer is removed.
  std::optional<pontivax_core::ShareSession> share;
  // Held while a share has at least one receiver.
  std::optional<util::os::KeepAwake> keep_awake;
  // A receive's folder and parsed ticket.
  std::optional<std::filesystem::path> dest_path;
  // The folder as compared between receives (absolute, normalised).
  std::optional<std::filesystem::path> dest_key;
  std::optional<ruvo_tickets::ShareTicket> share_ticket;
  // Cancels the running receive.
  std::optional<util::rt::CancellationToken> cancel_token;
};

// A receive whose task has not ended, also after its record was removed:
// the content and the folder it works on (one partial store).
struct LiveReceive {
  std::string hash;
  std::filesystem::path dest_key;
  friend bool operator==(const LiveReceive&, const LiveReceive&) = default;
};

// A record as `new_transfer` makes it: the given fields, the start time from
// `now`, everything else empty.
Transfer new_transfer(std::uint64_t id, std::string dir, std::string name, std::string state,
                      util::rt::SystemTime now);

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_millis(util::rt::SystemTime t);

enum class Emit { Forced, Throttled };

class Transfers : public std::enable_shared_from_this<Transfers> {
 public:
  static std::shared_ptr<Transfers> create(std::shared_ptr<Emitter> emitter, util::rt::Clock clock = {});

  // The next id: 1 for the first of a run, never given twice.
  std::uint64_t next_id();

  // Adds `t` under its id (a programming error when taken).
  void insert(Transfer t);

  // Changes the record `id` under the lock when it is there (`change` must
  // not block), then emits.  An unknown id changes nothing and still emits.
  // Returns whether the record was there.
  bool update(std::uint64_t id, const std::function<void(Transfer&)>& change, Emit emit);

  // Runs `fn` on the record under the lock, without emitting; false when
  // there is none.
  bool with(std::uint64_t id, const std::function<void(Transfer&)>& fn);
  // Runs `fn` over every record under the lock, in ascending id.
  void for_each(const std::function<void(Transfer&)>& fn);
  // Runs `fn` on the records and the live receives under the lock (no
  // emission).
  using Records = std::map<std::uint64_t, Transfer>;
  using LiveReceives = std::map<std::uint64_t, LiveReceive>;
  void locked(const std::function<void(Records&, LiveReceives&)>& fn);
  // The receive task of transfer `id` has ended.
  void end_receive(std::uint64_t id);
  bool receive_live(std::uint64_t id) const;

  // Takes the record out (nothing is emitted).
  std::optional<Transfer> take(std::uint64_t id);
  // Takes every record out, for the end of the program.
  std::vector<Transfer> take_all();

  // Every record's view, ascending id.
  std::vector<TransferView> snapshot() const;

  // Sends "transfers" with the whole list, unless `emit` is Throttled and
  // the last emission is less than 100 ms old.  Any emission that is sent
  // restarts the 100 ms.  The list is taken when the emitter delivers it,
  // so the payloads follow the order of the changes.
  void emit_transfers(Emit emit);

  const util::rt::Clock& clock() const { return clock_; }

 private:
  Transfers(std::shared_ptr<Emitter> emitter, util::rt::Clock clock);

  std::shared_ptr<Emitter> emitter_;
  util::rt::Clock clock_;
  std::atomic<std::uint64_t> next_id_{0};

  mutable std::mutex records_mu_;
  Records records_;
  LiveReceives live_receives_;

  std::mutex last_emit_mu_;
  std::optional<util::rt::Instant> last_emit_;

  // Held while an emission is handed to the emitter, so that the order of
  // the hand-overs is the order of the throttle's decisions.
  std::mutex order_mu_;
};

}  // namespace app_core
