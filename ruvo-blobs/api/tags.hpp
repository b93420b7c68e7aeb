#pragma once
// Tags as the store's clients see them: a listed tag.  The tag name and the
// TempTag guard are the store-wide types of ruvo-blobs/format.

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/format/tag.hpp"
#include "ruvo-blobs/format/temp_tag.hpp"

namespace ruvo_blobs::api {

struct TagEntry {
  Tag name;
  Hash hash;
  BlobKind format = BlobKind::Raw;
  friend bool operator==(const TagEntry&, const TagEntry&) = default;
};

}  // namespace ruvo_blobs::api
