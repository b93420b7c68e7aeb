#pragma once
// The configuration folder, the identity file that keeps this computer's
// endpoint key between runs, the folders of shares, the engine's relay
// setting and the size text shown to the user.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "pontivax-core/error.hpp"
#include "ruvo-base/key.hpp"
#include "ruvo-base/relay_url.hpp"
#include "util/os.hpp"

namespace pontivax_core {

using Path = std::filesystem::path;

inline constexpr const char* kSecretKeyFile = "secret.key";
inline constexpr const char* kSendFolder = "send";

// PONTIVAX_CONFIG_DIR, else the user's configuration folder joined with
// "PONTIVAX".  Does not create it.  Message "dossier de configuration
// introuvable" when no such folder is known.
CoreResult<Path> config_dir(const util::os::Getenv& env = util::os::process_env);

// This computer's lasting identity, kept in "secret.key" of the
// configuration folder (created 0700 when missing).  A missing file gets a
// new key, written 0600 through "secret.key.tmp".  A file that holds no valid
// key is an error and is never replaced.
CoreResult<ruvo_base::SecretKey> load_or_create_secret_key(const util::os::Getenv& env = util::os::process_env);
// The same in a given folder.
CoreResult<ruvo_base::SecretKey> load_or_create_secret_key_in(const Path& folder);

// ---- share stores ----

// A new store folder for a share: config/"send"/ and 16 lower-case hex
// characters of a random 64-bit value, least significant byte first.  Not
// created here.
Path new_send_store_dir(const Path& config);
bool is_send_store_name(std::string_view name);

// Shares do not outlive the program: removes every store folder left under
// config/"send" by an earlier run (entries of other names are left alone;
// links are removed, never followed).  Returns how many were removed.
CoreResult<std::size_t> remove_leftover_send_stores(const Path& config);

// ---- relay setting ----

struct RelayDefault {};
struct RelayDisabled {};
struct RelayCustom {
  ruvo_base::RelayUrl url;
};
// Mapped onto the endpoint's relay selection when the endpoint is built.
using RelayChoice = std::variant<RelayDefault, RelayDisabled, RelayCustom>;

// ---- size text ----

// Fixed-point text of `value` with `decimals` digits after a decimal comma,
// rounded to nearest from the exact binary value, ties to even.
std::string format_decimal_comma(double value, int decimals);

// "0 o" … "1023 o", then "1,00 Ko", "10,0 Ko", "100 Ko" and so on through
// "Mo", "Go" and "To" (powers of 1024; "To" is the last unit).
std::string format_size(std::uint64_t bytes);

}  // namespace pontivax_core
