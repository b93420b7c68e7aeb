// Fuzzes the decoder of stored entry states ("blobs-0" values).
//
// Any input either fails with one of the decoder's errors or decodes to a
// state whose encoding decodes to the same state again (the encoder writes
// minimal varints and no trailing bytes, so the check is on values), and
// whose text form can be built.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ruvo-blobs/store/fs/meta/entry_state.hpp"
#include "fuzz/fuzz_check.hpp"

using ruvo_blobs::store::fs::meta::EntryState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = EntryState::from_db_bytes(util::ByteView(data, size));
  if (!decoded) return 0;
  auto encoded = decoded->to_db_bytes();
  // Decoded paths are UTF-8, so the state can always be stored again.
  FUZZ_CHECK(encoded.has_value());
  FUZZ_CHECK(encoded->size() <= size);
  auto again = EntryState::from_db_bytes(encoded->view());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *decoded);
  (void)ruvo_blobs::store::fs::meta::fmt_entry_state(*decoded);
  return 0;
}
