/*
 * Finds the configuration folder, loads or creates the secret key kept there, names and clears the
 * share store folders, and formats sizes for display. Key loading resolves the folder from the
 * environment first and then works on that folder alone. The generator and the checker of store
 * names must agree on one format, because the cleanup deletes only what the checker accepts.
 */
#include "pontivax-core/config.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <system_error>

#include "pontivax-core/text.hpp"
#include "util/codec.hpp"
#include "util/os_file.hpp"

namespace pontivax_core {

CoreResult<Path> config_dir(const util::os::Getenv& env) {
  auto dir = util::os::config_dir(env);
  if (!dir) return util::unexpected(CoreError::message("dossier de configuration introuvable"));
  return *dir;
}

namespace {

// The file's bytes, wiped when they go.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() { util::os::wipe(bytes); }
};

}  // namespace

CoreResult<ruvo_base::SecretKey> load_or_create_secret_key_in(const Path& folder) {
  if (auto r = util::os::create_private_dir_all(folder); !r) return util::unexpected(CoreError::io(r.error()));
  Path key_path = folder / kSecretKeyFile;

  struct stat st;
  if (::stat(key_path.c_str(), &st) == 0) {
    auto read = util::os::read_file(key_path);
    if (!read) return util::unexpected(CoreError::io(read.error()));
    // The text view below points into these bytes, so they must stay in this scope until the key
    // is parsed; the destructor then wipes them on every return path.
    WipedBytes content{std::move(*read)};
    std::string_view text(reinterpret_cast<const char*>(content.bytes.data()), content.bytes.size());
    // Bytes that are not UTF-8 give an Io error, while valid text that holds no key gives the
    // Message below.
    if (!util::is_utf8(text))
      return util::unexpected(
          CoreError::io(util::IoError(util::IoKind::InvalidData, "stream did not contain valid UTF-8")));
    auto key = ruvo_base::secret_key_from_text(text::trim_white_space(text));
    if (!key)
      return util::unexpected(CoreError::message(
          fmt::format("clé secrète illisible ({}) : {}", key_path.string(), key.error().display())));
    return std::move(*key);
  }

  auto key = ruvo_base::secret_key_generate();
  auto hex = ruvo_base::secret_key_to_hex(key);
  auto view = hex.view();
  // A view over the characters of hex, which must therefore outlive the write.
  util::ByteView data(reinterpret_cast<const std::uint8_t*>(view.data()), view.size());
  if (auto r = util::os::write_secret_file(key_path, data); !r) return util::unexpected(CoreError::io(r.error()));
  return key;
}

CoreResult<ruvo_base::SecretKey> load_or_create_secret_key(const util::os::Getenv& env) {
  auto dir = config_dir(env);
  if (!dir) return util::unexpected(dir.error());
  return load_or_create_secret_key_in(*dir);
}

Path new_send_store_dir(const Path& config) {
  std::uint64_t v = util::os::thread_rng_u64();
  std::string name;
  // Byte i is shifted down and printed as two digits: 0x0123456789abcdef gives "efcdab8967452301".
  // The zero padding keeps the name at the 16 characters is_send_store_name requires.
  for (int i = 0; i < 8; ++i) name += fmt::format("{:02x}", static_cast<unsigned>((v >> (8 * i)) & 0xFF));
  return config / kSendFolder / name;
}

bool is_send_store_name(std::string_view name) {
  if (name.size() != 16) return false;
  for (char c : name)
    if (util::codec::hex_digit_value(c, /*lower_only=*/true) < 0) return false;
  return true;
}

CoreResult<std::size_t> remove_leftover_send_stores(const Path& config) {
  namespace fs = std::filesystem;
  Path root = config / kSendFolder;
  std::error_code ec;
  // The status of the entry itself: a link standing in for the folder is not a directory here, so
  // nothing behind it is touched and the count is 0, as for a missing folder.
  auto st = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(st)) return std::size_t{0};
  std::size_t removed = 0;
  fs::directory_iterator it(root, ec), end;
  if (ec) return util::unexpected(CoreError::io(util::IoError::from_errno(ec.value())));
  // A failed increment turns the iterator into the end one, so the loop stops and the check after
  // it reports the error.
  for (; it != end; it.increment(ec)) {
    if (!is_send_store_name(it->path().filename().string())) continue;
    fs::remove_all(it->path(), ec);  // does not follow links
    if (ec) return util::unexpected(CoreError::io(util::IoError::from_errno(ec.value())));
    ++removed;
  }
  if (ec) return util::unexpected(CoreError::io(util::IoError::from_errno(ec.value())));
  return removed;
}

std::string format_decimal_comma(double value, int decimals) {
  // glibc's printf rounds the exact binary value, ties to even.  1e308
  // with 200 decimals is over 500 characters: ask for the length first.
  int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (n <= 0) return std::string();
  // One extra byte for the terminator snprintf writes; the resize drops it again.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out)
    if (c == '.') c = ',';
  return out;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} o", bytes);
  static constexpr const char* kUnits[] = {"Ko", "Mo", "Go", "To"};
  // Scaling by a power of two is exact, so only this conversion can round: UINT64_MAX becomes
  // 2^64, which ends as 2^24, "16777216 To".
  double v = static_cast<double>(bytes) * (1.0 / 1024.0);
  std::size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v *= 1.0 / 1024.0;
    ++unit;
  }
  // Chosen from the unrounded value: 102399 bytes is 99.999 Ko, gets one decimal and reads "100,0
  // Ko".
  int decimals = v >= 100.0 ? 0 : v >= 10.0 ? 1 : 2;
  return fmt::format("{} {}", format_decimal_comma(v, decimals), kUnits[unit]);
}

}  // namespace pontivax_core
