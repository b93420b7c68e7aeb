#pragma once
// A network namespace for one test: a unique name, removed when the object
// goes (a crashed run's namespaces are removed by the next run).  Nothing in
// it routes off the machine: tests add veth pairs and addresses inside.

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace testing_netns {

class Netns {
 public:
  // Nothing when namespaces cannot be made here (not root, no `ip`).
  static std::optional<Netns> create(std::string_view tag);
  Netns(Netns&& o) noexcept : name_(std::exchange(o.name_, {})) {}
  Netns& operator=(Netns&&) = delete;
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

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  bool join() const;
  std::string name_;
};

}  // namespace testing_netns
