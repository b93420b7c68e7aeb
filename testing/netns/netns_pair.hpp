#pragma once
// Two network namespaces joined by a veth pair, for tests that need a
// network: unique names, an address on each end of the veth and nothing
// else (no route leaves the pair), removed when the value goes, even when
// the test failed.  Needs root (CI runs as root) and iproute2.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pontivax::testing {

class NetnsPair {
 public:
  // The pair, or why it cannot be made (the caller skips the test).
  static std::unique_ptr<NetnsPair> create(std::string* why_not = nullptr);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& ns_a() const { return ns_a_; }
  const std::string& ns_b() const { return ns_b_; }
  // The veth addresses (10.99.0.1 in a, 10.99.0.2 in b, a /24).
  static constexpr const char* kAddrA = "10.99.0.1";
  static constexpr const char* kAddrB = "10.99.0.2";

  // Runs `fn` with the calling thread inside namespace `ns`, then moves the
  // thread back.  Sockets made inside stay in that namespace.
  static void run_in(const std::string& ns, const std::function<void()>& fn);

 private:
  NetnsPair() = default;
  std::string ns_a_, ns_b_;
};

}  // namespace pontivax::testing
