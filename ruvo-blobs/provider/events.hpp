#pragma once
// Provider events: what the provider tells its owner about connections and
// requests, and the owner's answers that allow, refuse or throttle them.
// The mask chooses per kind whether an event is sent at all, sent as a
// notification or asked as a question; `EventSender` is the handle every
// provider task holds; `RequestTracker` reports one request's transfer.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/protocol/request.hpp"
#include "util/error.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::provider {

namespace mpsc = util::rt::mpsc;
namespace oneshot = util::rt::oneshot;
using util::rt::awaitable;
using protocol::GetManyRequest;
using protocol::GetRequest;
using protocol::ObserveWireRequest;
using protocol::PushRequest;

// The 32 bytes of the remote endpoint's public key.
using EndpointId = std::array<std::uint8_t, 32>;

enum class ConnectMode : std::uint8_t { None = 0, Notify = 1, Intercept = 2 };
enum class RequestMode : std::uint8_t { None = 0, Notify = 1, Intercept = 2, NotifyLog = 3, InterceptLog = 4, Disabled = 5 };
enum class ObserveMode : std::uint8_t { None = 0, Notify = 1, Intercept = 2, Disabled = 3 };
enum class ThrottleMode : std::uint8_t { None = 0, Intercept = 1 };

struct EventMask {
  ConnectMode connected = ConnectMode::None;
  RequestMode get = RequestMode::None;
  RequestMode get_many = RequestMode::None;
  RequestMode push = RequestMode::Disabled;
  ObserveMode observe = ObserveMode::Disabled;
  ThrottleMode throttle = ThrottleMode::None;
  std::string debug() const;
  friend bool operator==(const EventMask&, const EventMask&) = default;
};

enum class AbortReason : std::uint8_t { RateLimited = 0, Permission = 1 };
// The listener's answer: success or the reason to refuse.
using EventResult = util::Result<void, AbortReason>;

enum class ProgressErrorKind { Limit, Permission, Internal };
std::pair<std::string_view, std::string_view> error_names(ProgressErrorKind k);

// A refusal ("limit", "permission") or a failure of the event channel
// ("ProgressError::Internal", with the failure as source).
class ProgressError : public util::TypedError<ProgressErrorKind> {
 public:
  ProgressError() = default;
  static ProgressError limit(std::source_location loc = std::source_location::current());
  static ProgressError permission(std::source_location loc = std::source_location::current());
  static ProgressError internal(util::Error source, std::source_location loc = std::source_location::current());
  static ProgressError from_abort(AbortReason r, std::source_location loc = std::source_location::current());
  // The QUIC application code: 2, 1 or 3.
  std::uint64_t code() const;
  // The connection close reason: "limit", "permission" or "internal".
  std::string_view close_reason() const;

 private:
  ProgressError(ProgressErrorKind k, std::string text, std::source_location loc) : TypedError(k, std::move(text), loc) {}
};

struct TransferStats {
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  std::uint64_t other_bytes_read = 0;
  std::chrono::nanoseconds elapsed{0};
};

struct Started {
  std::uint64_t index = 0;
  Hash hash;
  std::uint64_t size = 0;
};
struct Progress {
  std::uint64_t end_offset = 0;
};
struct Completed {
  TransferStats stats;
};
struct Aborted {
  TransferStats stats;
};
using RequestUpdate = std::variant<Started, Progress, Completed, Aborted>;
// Room of a request's update stream.
inline constexpr std::size_t UPDATE_CAPACITY = 32;

struct ClientConnectedInfo {
  std::uint64_t connection_id = 0;
  std::optional<EndpointId> endpoint_id;
};
template <class R>
struct RequestReceived {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  R request;
};
struct ThrottleInfo {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  std::uint64_t size = 0;
};

// ---- the messages, in case order

struct ClientConnected {
  ClientConnectedInfo info;
  oneshot::Sender<EventResult> reply;
};
struct ClientConnectedNotify {
  ClientConnectedInfo info;
};
struct ConnectionClosed {
  std::uint64_t connection_id = 0;
};
// A request asked about: answer on `reply`; transfer updates follow on `updates`.
template <class R>
struct RequestAsked {
  RequestReceived<R> info;
  mpsc::Receiver<RequestUpdate> updates;
  oneshot::Sender<EventResult> reply;
};
template <class R>
struct RequestNotified {
  RequestReceived<R> info;
  mpsc::Receiver<RequestUpdate> updates;
};
struct Throttle {
  ThrottleInfo info;
  oneshot::Sender<EventResult> reply;
};

using GetRequestReceived = RequestAsked<GetRequest>;
using GetRequestReceivedNotify = RequestNotified<GetRequest>;
using GetManyRequestReceived = RequestAsked<GetManyRequest>;
using GetManyRequestReceivedNotify = RequestNotified<GetManyRequest>;
using PushRequestReceived = RequestAsked<PushRequest>;
using PushRequestReceivedNotify = RequestNotified<PushRequest>;
using ObserveRequestReceived = RequestAsked<ObserveWireRequest>;
using ObserveRequestReceivedNotify = RequestNotified<ObserveWireRequest>;

using ProviderProto =
    std::variant<ClientConnected, ClientConnectedNotify, ConnectionClosed, GetRequestReceived,
                 GetRequestReceivedNotify, GetManyRequestReceived, GetManyRequestReceivedNotify, PushRequestReceived,
                 PushRequestReceivedNotify, ObserveRequestReceived, ObserveRequestReceivedNotify, Throttle>;

// ---- one request's reporting

class RequestTracker {
 public:
  enum class Updates : std::uint8_t { None, Active, Disabled };

  RequestTracker() = default;
  RequestTracker(Updates mode, std::optional<mpsc::Sender<RequestUpdate>> updates,
                 const mpsc::Sender<ProviderProto>* throttle, std::uint64_t connection_id, std::uint64_t request_id)
      : mode_(mode), updates_(std::move(updates)), connection_id_(connection_id), request_id_(request_id) {
    if (throttle) throttle_.emplace(*throttle);
  }

  Updates updates() const { return mode_; }
  bool throttles() const { return throttle_.has_value(); }

  // Started, waiting for room; the result is the caller's to ignore.
  awaitable<util::Result<void, util::Error>> transfer_started(std::uint64_t index, Hash hash, std::uint64_t size);
  // Offers Progress without waiting, then asks the throttle question.
  awaitable<util::Result<void, ProgressError>> transfer_progress(std::uint64_t len, std::uint64_t end_offset);
  // The first half alone, all that transfer_progress() does when nothing
  // throttles: a sender of many leaves calls it without a coroutine each.
  void offer_progress(std::uint64_t end_offset);
  // Completed or Aborted, waiting for room; failures are ignored.
  awaitable<void> send_end(bool completed, TransferStats stats);

 private:
  Updates mode_ = Updates::None;
  std::optional<mpsc::Sender<RequestUpdate>> updates_;
  std::optional<mpsc::Sender<ProviderProto>> throttle_;
  std::uint64_t connection_id_ = 0;
  std::uint64_t request_id_ = 0;
};

// ---- the handle provider tasks hold

class EventSender {
 public:
  // No channel, the default mask: Push and Observe refused, nothing sent.
  EventSender() = default;
  // A mask and no listener.
  explicit EventSender(EventMask mask) : mask_(mask) {}
  EventSender(EventMask mask, mpsc::Sender<ProviderProto> channel) : mask_(mask), inner_(std::move(channel)) {}

  const EventMask& mask() const { return mask_; }
  bool has_channel() const { return inner_.has_value(); }
  std::string debug() const;

  awaitable<util::Result<void, ProgressError>> client_connected(std::uint64_t connection_id,
                                                                std::optional<EndpointId> endpoint_id) const;
  awaitable<void> connection_closed(std::uint64_t connection_id) const;

  awaitable<util::Result<RequestTracker, ProgressError>> get_request(std::uint64_t connection_id, std::uint64_t request_id,
                                                                     const GetRequest& req) const;
  awaitable<util::Result<RequestTracker, ProgressError>> get_many_request(std::uint64_t connection_id,
                                                                          std::uint64_t request_id,
                                                                          const GetManyRequest& req) const;
  awaitable<util::Result<RequestTracker, ProgressError>> push_request(std::uint64_t connection_id,
                                                                      std::uint64_t request_id,
                                                                      const PushRequest& req) const;
  awaitable<util::Result<RequestTracker, ProgressError>> observe_request(std::uint64_t connection_id,
                                                                         std::uint64_t request_id,
                                                                         const ObserveWireRequest& req) const;

 private:
  template <class R>
  awaitable<util::Result<RequestTracker, ProgressError>> request(RequestMode mode, std::uint64_t connection_id,
                                                                 std::uint64_t request_id, const R& req) const;
  util::Result<RequestTracker, ProgressError> with_throttle(RequestTracker::Updates mode,
                                                            std::optional<mpsc::Sender<RequestUpdate>> updates,
                                                            std::uint64_t connection_id, std::uint64_t request_id) const;
  EventMask mask_;
  std::optional<mpsc::Sender<ProviderProto>> inner_;
};

}  // namespace ruvo_blobs::provider
