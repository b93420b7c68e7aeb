#pragma once
// Network namespaces for tests: unique names, removed when the value goes
// even when the test failed (a crashed run's namespaces are removed by the
// next create).  Nothing in them routes off the machine: addresses live
// only on the veths made here or by the test inside.  Needs root and
// iproute2; without them `create` gives nothing and the test skips.
//
//   Netns      one namespace, loopback up
//   NetnsPair  two namespaces joined by a veth pair
//   NetnsLan   several namespaces, each on its own veth to a bridge in a
//              hub namespace of their own

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_netns {

class Netns {
 public:
  // Nothing when namespaces cannot be made here (not root, no `ip`).
  static std::optional<Netns> create(std::string_view tag);
  Netns(Netns&& o) noexcept : name_(std::exchange(o.name_, {})) {}
  Netns& operator=(Netns&& o) noexcept;
  ~Netns();

  const std::string& name() const { return name_; }
  // Runs a shell command inside the namespace; true when it succeeded.
  bool run(std::string_view cmd) const;

  // Calls `f` on a thread that joined the namespace: sockets made there
  // belong to it for good.
  template <class F>
  auto enter(F f) const {
    using R = decltype(f());
    std::optional<R> out;
    std::thread t([&] {
      if (join()) out.emplace(f());
    });
    t.join();
    return out;
  }

  // Runs `fn` with the calling thread inside namespace `ns`, then moves the
  // thread back.  Sockets made inside stay in that namespace.  Throws when
  // the namespace cannot be entered.
  static void run_in(const std::string& ns, const std::function<void()>& fn);

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  bool join() const;
  void remove();
  std::string name_;
};

// Two namespaces joined by a veth pair, 10.99.0.1/24 in the first and
// 10.99.0.2/24 in the second, nothing else but loopback.
class NetnsPair {
 public:
  // The pair, or why it cannot be made (the caller skips the test).
  static std::unique_ptr<NetnsPair> create(std::string* why_not = nullptr);

  const std::string& ns_a() const { return a_->name(); }
  const std::string& ns_b() const { return b_->name(); }
  static constexpr const char* kAddrA = "10.99.0.1";
  static constexpr const char* kAddrB = "10.99.0.2";

  static void run_in(const std::string& ns, const std::function<void()>& fn) { Netns::run_in(ns, fn); }

 private:
  NetnsPair() = default;
  std::optional<Netns> a_, b_;
};

// `n` namespaces, member i at 10.98.0.<i+1>/24 on its own veth, whose other
// end is on a bridge in a hub namespace that has no address: the members
// reach each other and nothing else.
class NetnsLan {
 public:
  static std::unique_ptr<NetnsLan> create(std::size_t n, std::string* why_not = nullptr);

  std::size_t size() const { return members_.size(); }
  const std::string& ns(std::size_t i) const { return members_.at(i).name(); }
  static std::string addr(std::size_t i) { return "10.98.0." + std::to_string(i + 1); }

 private:
  NetnsLan() = default;
  std::optional<Netns> hub_;
  std::vector<Netns> members_;
};

}  // namespace testing_netns

// The name the end-to-end tests have always used.
namespace pontivax::testing {
using testing_netns::NetnsPair;
}  // namespace pontivax::testing
