/*
 * Maps a blob's file part to its display name and file ending, and joins the ending to the hash's
 * hex text to form the file name.
 */
#include "ruvo-blobs/store/fs/meta/delete_set_handle.hpp"

namespace ruvo_blobs::store::fs::meta {

std::string_view file_part_name(FilePart p) {
  switch (p) {
    case FilePart::Outboard: return "Outboard";
    case FilePart::Data: return "Data";
    case FilePart::Sizes: return "Sizes";
    case FilePart::Bitfield: return "Bitfield";
  }
  // Reached only by a value outside the four enumerators, which then reads as Outboard.
  return "Outboard";
}

std::string_view file_part_extension(FilePart p) {
  switch (p) {
    case FilePart::Outboard: return ".ovorn4";
    case FilePart::Data: return ".data";
    case FilePart::Sizes: return ".sizes4";
    case FilePart::Bitfield: return ".bitfield";
  }
  return ".ovorn4";
}

std::string file_part_file_name(const Hash& hash, FilePart p) {
  std::string name = hash.to_hex();
  name += file_part_extension(p);
  return name;
}

}  // namespace ruvo_blobs::store::fs::meta
