/*
 * Derives the data and temp folders by joining paths under the root, and wraps general errors as
 * I/O errors.
 */
#include "ruvo-blobs/store/fs/options.hpp"

namespace ruvo_blobs::store::fs {

Options Options::new_(const std::filesystem::path& root) {
  Options o;
  o.path.data_dir = root / "data";
  o.path.temp_dir = root / "temp";
  return o;
}

util::IoError to_io_error(const util::Error& source) {
  util::IoError e(util::IoKind::Other, source.display());
  e.with_source(source);
  return e;
}

}  // namespace ruvo_blobs::store::fs
