/*
 * Shows a tag's bytes as text; the quotes tell a UTF-8 name that merely looks like hex from bytes
 * shown as hex.
 */
#include "ruvo-blobs/format/tag.hpp"

#include "util/codec.hpp"

namespace ruvo_blobs {

std::string tag_text(util::ByteView bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (util::is_utf8(s)) return "\"" + std::string(s) + "\"";
  return util::codec::hex_encode(bytes);
}

std::string Tag::text() const { return tag_text(view()); }

std::string Tag::debug() const { return "Tag(" + text() + ")"; }

}  // namespace ruvo_blobs
