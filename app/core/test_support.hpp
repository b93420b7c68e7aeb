#pragma once
// Shared by app_core's tests: an emitter that records, a desktop that
// records, tickets made up on the spot.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/desktop.hpp"
#include "app/core/emitter.hpp"
#include "ruvo-base/key.hpp"
#include "ruvo-tickets/ticket.hpp"

namespace app_core::testing {

// Every event, in delivery order.  With `deferred`, emit_with keeps the
// maker and runs it only in deliver(), as the window does on its own
// thread.
class Recorder final : public Emitter {
 public:
  explicit Recorder(bool deferred = false) : deferred_(deferred) {}

  void emit(std::string name, Json payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::move(name), std::move(payload));
    cv_.notify_all();
  }
  void emit_with(std::string name, std::function<Json()> make) override {
    if (!deferred_) return emit(std::move(name), make());
    std::lock_guard lock(mu_);
    pending_.emplace_back(std::move(name), std::move(make));
  }
  // Runs the kept makers in order.
  void deliver() {
    std::vector<std::pair<std::string, std::function<Json()>>> todo;
    {
      std::lock_guard lock(mu_);
      todo.swap(pending_);
    }
    for (auto& [n, f] : todo) emit(n, f());
  }

  std::vector<Json> payloads(const std::string& name = "transfers") const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::size_t count() const { return payloads().size(); }
  Json last() const {
    auto all = payloads();
    return all.empty() ? Json() : all.back();
  }

  // Waits until a "transfers" payload satisfies `pred` (true) or `limit`
  // passes (false).  For tests over a real network only.
  bool wait_for(const std::function<bool(const Json&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& [n, p] : events_) {
        if (n == "transfers" && pred(p)) return true;
      }
      return false;
    });
  }

 private:
  bool deferred_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::pair<std::string, std::function<Json()>>> pending_;
};

class FakeDesktop final : public Desktop {
 public:
  util::IoResult<void> reveal_item(const Path& item) override {
    std::lock_guard lock(mu);
    calls.push_back("reveal " + item.string());
    return open_result;
  }
  util::IoResult<void> open_path(const Path& path) override {
    std::lock_guard lock(mu);
    calls.push_back("open " + path.string());
    return open_result;
  }
  util::IoResult<util::os::DiskSpace> disk_space(const Path& path) override {
    std::lock_guard lock(mu);
    calls.push_back("space " + path.string());
    if (!space_ok) return util::unexpected(util::IoError(util::IoKind::Other, "statvfs failed"));
    util::os::DiskSpace d;
    d.available = 12345;
    d.free = 20000;
    return d;
  }
  util::os::KeepAwake keep_awake() override {
    std::lock_guard lock(mu);
    ++keep_awake_started;
    return util::os::KeepAwake{};
  }
  util::IoResult<Path> downloads_dir() override {
    if (downloads) return *downloads;
    return util::unexpected(util::IoError(util::IoKind::NotFound));
  }
  util::IoResult<Path> home_dir() override {
    if (home) return *home;
    return util::unexpected(util::IoError(util::IoKind::NotFound));
  }

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  util::IoResult<void> open_result{};
  bool space_ok = true;
  int keep_awake_started = 0;
  std::optional<Path> downloads;
  std::optional<Path> home;
};

// A ticket for `content` at `addr` (nobody need be there).
inline ruvo_tickets::ShareTicket make_ticket(std::string_view content, const ruvo_base::SocketAddr& addr) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  auto key = ruvo_base::SecretKey::from_seed(seed);
  ruvo_base::EndpointAddress ea(key.public_key());
  ea.with_ip_addr(addr);
  ruvo_tickets::ShareTicket t{std::move(ea), ruvo_blobs::BlobKind::HashSeq, ruvo_blobs::Hash::of(content)};
  return t;
}

}  // namespace app_core::testing
