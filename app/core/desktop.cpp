/*
 * Puts the platform layer behind the desktop interface: each override passes its arguments to the
 * util::os function and returns that result, errors included, unchanged. It keeps no state; other
 * files reach it through the factory, as a shared interface pointer.
 */
#include "app/core/desktop.hpp"

namespace app_core {

namespace {

class SystemDesktop final : public Desktop {
 public:
  util::IoResult<void> reveal_item(const Path& item) override { return util::os::reveal_item(item); }
  util::IoResult<void> open_path(const Path& path) override { return util::os::open_path(path); }
  util::IoResult<util::os::DiskSpace> disk_space(const Path& path) override { return util::os::disk_space(path); }
  util::os::KeepAwake keep_awake() override { return util::os::KeepAwake::start(); }
  util::IoResult<Path> downloads_dir() override { return util::os::downloads_dir(); }
  util::IoResult<Path> home_dir() override { return util::os::home_dir(); }
};

}  // namespace

std::shared_ptr<Desktop> system_desktop() { return std::make_shared<SystemDesktop>(); }

}  // namespace app_core
