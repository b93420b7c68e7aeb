/*
 * Reports connections, requests and transfer progress to a listener over a channel and, where the
 * mask says Intercept, waits for its permission. EventSender applies the mask: client_connected
 * settles the connection, then each request method returns either a refusal or a RequestTracker.
 * The tracker reports that one request's start, progress and end, and asks before data goes out if
 * throttling is on. A missing channel is harmless for Notify modes but refuses in Intercept modes.
 */
#include "ruvo-blobs/provider/events.hpp"

#include <fmt/format.h>

namespace ruvo_blobs::provider {

namespace {

// As in the overloads below, the last enumerator leaves the switch and is answered after it.
// Without a default label the compiler can still warn about an unhandled enumerator.
std::string_view name(ConnectMode m) {
  switch (m) {
    case ConnectMode::None: return "None";
    case ConnectMode::Notify: return "Notify";
    case ConnectMode::Intercept: break;
  }
  return "Intercept";
}
std::string_view name(RequestMode m) {
  switch (m) {
    case RequestMode::None: return "None";
    case RequestMode::Notify: return "Notify";
    case RequestMode::Intercept: return "Intercept";
    case RequestMode::NotifyLog: return "NotifyLog";
    case RequestMode::InterceptLog: return "InterceptLog";
    case RequestMode::Disabled: break;
  }
  return "Disabled";
}
std::string_view name(ObserveMode m) {
  switch (m) {
    case ObserveMode::None: return "None";
    case ObserveMode::Notify: return "Notify";
    case ObserveMode::Intercept: return "Intercept";
    case ObserveMode::Disabled: break;
  }
  return "Disabled";
}
std::string_view name(ThrottleMode m) { return m == ThrottleMode::None ? "None" : "Intercept"; }

// Shared by all channel failures here; only the text tells a failed send, a dropped reply slot and
// a closed update stream apart.
util::Error channel_closed(std::string_view what) { return util::Error("EventChannel", "Closed", std::string(what)); }

// Sends `msg` and waits for the answer of `rx`.
awaitable<util::Result<void, ProgressError>> ask(const mpsc::Sender<ProviderProto>& ch, ProviderProto msg,
                                                 oneshot::Receiver<EventResult> rx) {
  // `rx` must be the receiving end of the reply sender packed into `msg`, otherwise no answer can
  // arrive.
  auto send = ch.send(std::move(msg));
  auto sent = co_await std::move(send);
  if (!sent) co_return util::unexpected(ProgressError::internal(channel_closed("send failed")));
  auto answer = co_await rx.recv();
  // The listener let go of the reply sender without answering. That counts as an internal failure
  // (code 3), not as a refusal.
  if (!answer) co_return util::unexpected(ProgressError::internal(channel_closed("reply slot dropped")));
  // The listener answered no; its reason decides between limit (code 2) and permission (code 1).
  if (!*answer) co_return util::unexpected(ProgressError::from_abort(answer->error()));
  co_return util::Result<void, ProgressError>();
}

}  // namespace

// The doubled braces are fmt's escape for literal ones.
std::string EventMask::debug() const {
  return fmt::format("EventMask {{ connected: {}, get: {}, get_many: {}, push: {}, observe: {}, throttle: {} }}",
                     name(connected), name(get), name(get_many), name(push), name(observe), name(throttle));
}

// ---- ProgressError

std::pair<std::string_view, std::string_view> error_names(ProgressErrorKind k) {
  switch (k) {
    case ProgressErrorKind::Limit: return {"ProgressError", "Limit"};
    case ProgressErrorKind::Permission: return {"ProgressError", "Permission"};
    case ProgressErrorKind::Internal: break;
  }
  return {"ProgressError", "Internal"};
}

ProgressError ProgressError::limit(std::source_location loc) { return {ProgressErrorKind::Limit, "limit", loc}; }
ProgressError ProgressError::permission(std::source_location loc) {
  return {ProgressErrorKind::Permission, "permission", loc};
}
// The text stays empty because the cause is carried as the source.
ProgressError ProgressError::internal(util::Error source, std::source_location loc) {
  ProgressError e(ProgressErrorKind::Internal, {}, loc);
  e.with_source(std::move(source));
  return e;
}
// Only RateLimited becomes a limit; every other reason is reported as permission.
ProgressError ProgressError::from_abort(AbortReason r, std::source_location loc) {
  return r == AbortReason::RateLimited ? limit(loc) : permission(loc);
}

// The numbers do not follow the order of the cases: limit is 2, permission 1, internal 3.
std::uint64_t ProgressError::code() const {
  switch (kind()) {
    case ProgressErrorKind::Limit: return protocol::ERR_LIMIT;
    case ProgressErrorKind::Permission: return protocol::ERR_PERMISSION;
    case ProgressErrorKind::Internal: break;
  }
  return protocol::ERR_INTERNAL;
}

std::string_view ProgressError::close_reason() const {
  switch (kind()) {
    case ProgressErrorKind::Limit: return "limit";
    case ProgressErrorKind::Permission: return "permission";
    case ProgressErrorKind::Internal: break;
  }
  return "internal";
}

// ---- RequestTracker

awaitable<util::Result<void, util::Error>> RequestTracker::transfer_started(std::uint64_t index, Hash hash,
                                                                            std::uint64_t size) {
  // Without active updates there is nobody to tell, and that counts as success.
  if (mode_ != Updates::Active || !updates_) co_return util::Result<void, util::Error>();
  auto send = updates_->send(RequestUpdate(Started{index, hash, size}));
  auto sent = co_await std::move(send);
  // Unlike progress, the start is awaited and its loss is reported to the caller.
  if (!sent) co_return util::unexpected(channel_closed("update stream closed"));
  co_return util::Result<void, util::Error>();
}

awaitable<util::Result<void, ProgressError>> RequestTracker::transfer_progress(std::uint64_t len,
                                                                               std::uint64_t end_offset) {
  // Offered before the throttle question, so the listener can see the offset even if the transfer
  // is then refused or held up.
  offer_progress(end_offset);
  // throttle_ is set by with_throttle only when the mask intercepts; otherwise this call does not
  // suspend.
  if (!throttle_) co_return util::Result<void, ProgressError>();
  auto [tx, rx] = oneshot::channel<EventResult>();
  ProviderProto msg(Throttle{ThrottleInfo{connection_id_, request_id_, len}, std::move(tx)});
  // The transfer waits here for the listener's answer about these `len` bytes, so a slow listener
  // slows the sending down.
  auto aw = ask(*throttle_, std::move(msg), std::move(rx));
  co_return co_await std::move(aw);
}

void RequestTracker::offer_progress(std::uint64_t end_offset) {
  // Progress never holds the transfer back: a full or closed stream drops it.
  if (mode_ == Updates::Active && updates_) (void)updates_->try_send(RequestUpdate(Progress{end_offset}));
}

awaitable<void> RequestTracker::send_end(bool completed, TransferStats stats) {
  if (mode_ != Updates::Active || !updates_) co_return;
  // One final update either way, carrying the statistics also for an aborted transfer. It is
  // awaited, so a full stream delays it rather than dropping it, but a failed send is ignored
  // because the transfer is already over.
  RequestUpdate u = completed ? RequestUpdate(Completed{stats}) : RequestUpdate(Aborted{stats});
  auto send = updates_->send(std::move(u));
  (void)co_await std::move(send);
}

// ---- EventSender

std::string EventSender::debug() const {
  return fmt::format("EventSender {{ mask: {}, inner: {} }}", mask_.debug(), inner_ ? "Some(..)" : "None");
}

awaitable<util::Result<void, ProgressError>> EventSender::client_connected(std::uint64_t connection_id,
                                                                           std::optional<EndpointId> endpoint_id) const {
  switch (mask_.connected) {
    case ConnectMode::None: co_return util::Result<void, ProgressError>();
    case ConnectMode::Notify: {
      // Notify is informational: without a channel, or if the send fails, the connection is still
      // accepted.
      if (inner_) {
        auto send = inner_->send(ProviderProto(ClientConnectedNotify{{connection_id, endpoint_id}}));
        (void)co_await std::move(send);
      }
      co_return util::Result<void, ProgressError>();
    }
    case ConnectMode::Intercept: break;
  }
  // Intercept promises that a listener decides; with no listener to ask, the connection is
  // refused.
  if (!inner_) co_return util::unexpected(ProgressError::permission());
  auto [tx, rx] = oneshot::channel<EventResult>();
  ProviderProto msg(ClientConnected{{connection_id, endpoint_id}, std::move(tx)});
  auto aw = ask(*inner_, std::move(msg), std::move(rx));
  co_return co_await std::move(aw);
}

awaitable<void> EventSender::connection_closed(std::uint64_t connection_id) const {
  // Sent in both Notify and Intercept mode, so a listener told of a connection also hears of its
  // end.
  if (!inner_ || mask_.connected == ConnectMode::None) co_return;
  auto send = inner_->send(ProviderProto(ConnectionClosed{connection_id}));
  (void)co_await std::move(send);
}

util::Result<RequestTracker, ProgressError> EventSender::with_throttle(RequestTracker::Updates mode,
                                                                       std::optional<mpsc::Sender<RequestUpdate>> updates,
                                                                       std::uint64_t connection_id,
                                                                       std::uint64_t request_id) const {
  // Throttling is independent of the request's own mode. With get set to Notify, throttle to
  // Intercept and no channel, request() would let the Get through, but this step still refuses it.
  if (mask_.throttle == ThrottleMode::Intercept) {
    if (!inner_) return util::unexpected(ProgressError::permission());
    return RequestTracker(mode, std::move(updates), &*inner_, connection_id, request_id);
  }
  // The null pointer stands for no throttling, and transfer_progress then does not ask.
  return RequestTracker(mode, std::move(updates), nullptr, connection_id, request_id);
}

template <class R>
awaitable<util::Result<RequestTracker, ProgressError>> EventSender::request(RequestMode mode, std::uint64_t connection_id,
                                                                            std::uint64_t request_id, const R& req) const {
  using U = RequestTracker::Updates;
  // Disabled refuses before the channel is looked at, so the listener does not hear of the
  // request.
  if (mode == RequestMode::Disabled) co_return util::unexpected(ProgressError::permission());
  if (mode == RequestMode::None) co_return with_throttle(U::None, std::nullopt, connection_id, request_id);
  // The four remaining modes split into two independent choices: whether to ask or only tell, and
  // whether updates follow. InterceptLog, for example, asks and then logs.
  const bool notify = mode == RequestMode::Notify || mode == RequestMode::NotifyLog;
  const bool log = mode == RequestMode::NotifyLog || mode == RequestMode::InterceptLog;
  if (!inner_) {
    if (notify) co_return with_throttle(U::None, std::nullopt, connection_id, request_id);
    co_return util::unexpected(ProgressError::permission());
  }
  // The receiving end travels with the announcement, so the listener holds the update stream
  // before the transfer starts. UPDATE_CAPACITY bounds the updates waiting in it; progress beyond
  // that is dropped.
  auto [utx, urx] = mpsc::channel<RequestUpdate>(UPDATE_CAPACITY);
  RequestReceived<R> info{connection_id, request_id, req};
  if (notify) {
    auto send = inner_->send(ProviderProto(RequestNotified<R>{std::move(info), std::move(urx)}));
    auto sent = co_await std::move(send);
    // The listener is gone, but a notification cannot refuse: the request goes on with a tracker
    // that sends no updates.
    if (!sent) co_return with_throttle(U::None, std::nullopt, connection_id, request_id);
  } else {
    auto [tx, rx] = oneshot::channel<EventResult>();
    ProviderProto msg(RequestAsked<R>{std::move(info), std::move(urx), std::move(tx)});
    auto aw = ask(*inner_, std::move(msg), std::move(rx));
    auto answer = co_await std::move(aw);
    // Covers both a refusal and a broken channel; the error's kind keeps them apart.
    if (!answer) co_return util::unexpected(std::move(answer.error()));
  }
  // Without logging the tracker still gets the sending end, but its Disabled mode keeps it from
  // sending any update.
  co_return with_throttle(log ? U::Active : U::Disabled, std::move(utx), connection_id, request_id);
}

// The returned awaitable refers to `req` instead of copying it, so the caller must keep the
// request alive until the await has finished. The same holds for the three methods below.
awaitable<util::Result<RequestTracker, ProgressError>> EventSender::get_request(std::uint64_t c, std::uint64_t r,
                                                                                const GetRequest& req) const {
  return request(mask_.get, c, r, req);
}
awaitable<util::Result<RequestTracker, ProgressError>> EventSender::get_many_request(std::uint64_t c, std::uint64_t r,
                                                                                     const GetManyRequest& req) const {
  return request(mask_.get_many, c, r, req);
}
awaitable<util::Result<RequestTracker, ProgressError>> EventSender::push_request(std::uint64_t c, std::uint64_t r,
                                                                                 const PushRequest& req) const {
  return request(mask_.push, c, r, req);
}
awaitable<util::Result<RequestTracker, ProgressError>> EventSender::observe_request(std::uint64_t c, std::uint64_t r,
                                                                                    const ObserveWireRequest& req) const {
  // ObserveMode has no logging variants, so it is mapped to the matching RequestMode, and an
  // observe request's tracker is never in Active mode.
  RequestMode m = RequestMode::None;
  switch (mask_.observe) {
    case ObserveMode::None: m = RequestMode::None; break;
    case ObserveMode::Notify: m = RequestMode::Notify; break;
    case ObserveMode::Intercept: m = RequestMode::Intercept; break;
    case ObserveMode::Disabled: m = RequestMode::Disabled; break;
  }
  return request(m, c, r, req);
}

}  // namespace ruvo_blobs::provider
