/*
 * Runs the four parts through one table, checking the name, the ending and the file name.
 */
#include "ruvo-blobs/store/fs/meta/delete_set_handle.hpp"

#include <gtest/gtest.h>

namespace ruvo_blobs::store::fs::meta {
namespace {

TEST(FilePart, NamesAndFiles) {
  const Hash h = Hash::of(std::string_view("blob"));
  struct Case {
    FilePart part;
    std::string_view name, extension;
  } cases[] = {
      {FilePart::Outboard, "Outboard", ".ovorn4"},
      {FilePart::Data, "Data", ".data"},
      {FilePart::Sizes, "Sizes", ".sizes4"},
      {FilePart::Bitfield, "Bitfield", ".bitfield"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_part_name(c.part), c.name);
    EXPECT_EQ(file_part_extension(c.part), c.extension);
    // The ending carries its own dot, so the expected name is the hex text and the ending with
    // nothing between.
    EXPECT_EQ(file_part_file_name(h, c.part), h.to_hex() + std::string(c.extension));
  }
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
