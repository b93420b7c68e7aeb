#pragma once
// What the engine's notifications and the ends of the tasks do to a
// transfer's record.  Each handler changes the record when it is still
// there and emits "transfers" either way: progress throttled, all else at
// once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/core/transfers.hpp"
#include "pontivax-core/events.hpp"

namespace app_core {

// How a share keeps the computer awake while receivers are connected.
using KeepAwakeStarter = std::function<util::os::KeepAwake()>;

// "{n} récepteur(s)"
std::string receivers_text(std::size_t n);
inline constexpr const char* kWaitingForReceiver = "En attente d'un récepteur";
inline constexpr const char* kSenderPeer = "Émetteur";

// "direct", "relay", or nothing.
std::optional<std::string> conn_text(pontivax_core::ConnKind kind);
// Whole milliseconds, rounded down.
std::optional<std::uint64_t> millis(std::optional<std::chrono::nanoseconds> d);

// ---- send ----
void on_import_progress(Transfers& reg, std::uint64_t id, std::uint64_t done, std::uint64_t total);
void on_receiver_connected(Transfers& reg, std::uint64_t id, const std::string& peer,
                           const KeepAwakeStarter& keep_awake);
void on_receiver_disconnected(Transfers& reg, std::uint64_t id, const std::string& peer);
void fail_transfer(Transfers& reg, std::uint64_t id, const pontivax_core::CoreError& err);

// The callback a send hands the engine, for transfer `id`.
pontivax_core::SendCallback send_event_sink(std::shared_ptr<Transfers> reg, std::uint64_t id,
                                            KeepAwakeStarter keep_awake);

// ---- receive ----
void on_receive_connecting(Transfers& reg, std::uint64_t id);
void on_receive_path(Transfers& reg, std::uint64_t id, pontivax_core::ConnKind kind);
void on_receive_started(Transfers& reg, std::uint64_t id, std::uint64_t count, std::uint64_t total,
                        std::uint64_t done);
void on_receive_progress(Transfers& reg, std::uint64_t id, const pontivax_core::ProgressRecord& p);
void on_receive_retrying(Transfers& reg, std::uint64_t id, const std::string& message);
void on_receive_exporting(Transfers& reg, std::uint64_t id);
// The end of a receive task, whatever its result.
void finish_receive(Transfers& reg, std::uint64_t id,
                    const pontivax_core::CoreResult<pontivax_core::ReceiveOutcome>& result);

pontivax_core::ReceiveCallback receive_event_sink(std::shared_ptr<Transfers> reg, std::uint64_t id);

}  // namespace app_core
