/*
 * Keeps the transfer records and the live receives behind one mutex and announces changes to the
 * emitter. Callers change records through callbacks that run under that mutex; update() does the
 * same and then emits. An emission passes the throttle first, then hands over a closure that takes
 * the snapshot when it is run. Callbacks must therefore not emit or call other locking methods of
 * the registry, since the mutex is not recursive.
 */
#include "app/core/transfers.hpp"

#include "util/error.hpp"

namespace app_core {

// The sign is tested before the unsigned cast, which would turn -1 into 18446744073709551615.
std::uint64_t unix_millis(util::rt::SystemTime t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Transfer new_transfer(std::uint64_t id, std::string dir, std::string name, std::string state,
                      util::rt::SystemTime now) {
  Transfer t;
  t.view.id = id;
  t.view.dir = std::move(dir);
  t.view.name = std::move(name);
  t.view.state = std::move(state);
  t.view.startedMs = unix_millis(now);
  return t;
}

// The registry must be owned by a shared_ptr, because emit_transfers() calls shared_from_this().
// The constructor is private, which rules out make_shared.
std::shared_ptr<Transfers> Transfers::create(std::shared_ptr<Emitter> emitter, util::rt::Clock clock) {
  return std::shared_ptr<Transfers>(new Transfers(std::move(emitter), std::move(clock)));
}

Transfers::Transfers(std::shared_ptr<Emitter> emitter, util::rt::Clock clock)
    : emitter_(std::move(emitter)), clock_(std::move(clock)) {}

// fetch_add returns the value before the addition, so the first call gets 0 and gives 1.
std::uint64_t Transfers::next_id() { return next_id_.fetch_add(1) + 1; }

void Transfers::insert(Transfer t) {
  std::lock_guard lock(records_mu_);
  auto id = t.view.id;
  if (!records_.emplace(id, std::move(t)).second) util::panic("transfer id given twice");
}

bool Transfers::update(std::uint64_t id, const std::function<void(Transfer&)>& change, Emit emit) {
  // with() has released the lock by the time the emission starts; an emitter that builds the
  // payload at once needs it for the snapshot.
  bool found = with(id, change);
  emit_transfers(emit);
  return found;
}

bool Transfers::with(std::uint64_t id, const std::function<void(Transfer&)>& fn) {
  std::lock_guard lock(records_mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  fn(it->second);
  return true;
}

void Transfers::for_each(const std::function<void(Transfer&)>& fn) {
  std::lock_guard lock(records_mu_);
  for (auto& [_, t] : records_) fn(t);
}

void Transfers::locked(const std::function<void(Records&, LiveReceives&)>& fn) {
  // Both maps are open in one critical section, so a check of the live receives and a change of
  // the records cannot be separated by another thread.
  std::lock_guard lock(records_mu_);
  fn(records_, live_receives_);
}

void Transfers::end_receive(std::uint64_t id) {
  std::lock_guard lock(records_mu_);
  // Erasing an absent id does nothing, so ending a receive twice is harmless.
  live_receives_.erase(id);
}

bool Transfers::receive_live(std::uint64_t id) const {
  std::lock_guard lock(records_mu_);
  return live_receives_.contains(id);
}

std::optional<Transfer> Transfers::take(std::uint64_t id) {
  std::lock_guard lock(records_mu_);
  auto node = records_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<Transfer> Transfers::take_all() {
  std::map<std::uint64_t, Transfer> all;
  {
    std::lock_guard lock(records_mu_);
    // The swap keeps the lock short; the records are moved into the vector after it is released,
    // still in ascending id.
    all.swap(records_);
  }
  std::vector<Transfer> out;
  out.reserve(all.size());
  for (auto& [_, t] : all) out.push_back(std::move(t));
  return out;
}

std::vector<TransferView> Transfers::snapshot() const {
  std::lock_guard lock(records_mu_);
  std::vector<TransferView> out;
  out.reserve(records_.size());
  for (const auto& [_, t] : records_) out.push_back(t.view);
  return out;
}

void Transfers::emit_transfers(Emit emit) {
  {
    std::lock_guard lock(last_emit_mu_);
    auto now = clock_.now();
    // A skipped emission leaves last_emit_ alone, so steady progress cannot postpone the next one.
    // After an emission at 0 ms, one at 99 ms is dropped and one at 100 ms passes.
    if (emit == Emit::Throttled && last_emit_ && now - *last_emit_ < kEmitSpacing) return;
    last_emit_ = now;
  }
  if (!emitter_) return;
  std::lock_guard order(order_mu_);
  try {
    // The closure owns a reference to the registry, so a delivery that comes later still finds it.
    // With an emitter that builds at once, order_mu_ also keeps an older snapshot from being
    // delivered after a newer one.
    emitter_->emit_with("transfers", [self = shared_from_this()] { return to_json(self->snapshot()); });
  } catch (const std::exception&) {
    // A failed delivery is not the change's failure: the next emission
    // carries the whole list again.
  }
}

}  // namespace app_core
