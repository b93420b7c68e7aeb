#pragma once
// What the application asks of the desktop besides the window: showing and
// opening files, the space of a volume, keeping the computer awake, the
// user's folders.  The default is the platform layer; tests record calls.

#include <filesystem>
#include <memory>

#include "util/error.hpp"
#include "util/os.hpp"
#include "util/os_desktop.hpp"

namespace app_core {

using Path = std::filesystem::path;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Shows `item` selected in the file manager.
  virtual util::IoResult<void> reveal_item(const Path& item) = 0;
  // Opens a file or folder with the user's default application.
  virtual util::IoResult<void> open_path(const Path& path) = 0;
  virtual util::IoResult<util::os::DiskSpace> disk_space(const Path& path) = 0;
  // A guard held while a share has receivers.
  virtual util::os::KeepAwake keep_awake() = 0;
  virtual util::IoResult<Path> downloads_dir() = 0;
  virtual util::IoResult<Path> home_dir() = 0;
};

// util::os behind the interface.
std::shared_ptr<Desktop> system_desktop();

}  // namespace app_core
