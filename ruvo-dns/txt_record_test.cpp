#include "ruvo-dns/txt_record.hpp"

#include <gtest/gtest.h>

namespace ruvo_dns {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(TxtRecordData, DecodesEachStringOnItsOwn) {
  EXPECT_EQ((TxtRecordData{{"relay=", "https://a/"}}).to_text(), "relay=https://a/");
  // A character split across two strings is not joined back together.
  EXPECT_EQ((TxtRecordData{{"x\xE2\x82", "\xAC"}}).to_text(), "x" + R + R);
  EXPECT_EQ(TxtRecordData{}.to_text(), "");
}

}  // namespace
}  // namespace ruvo_dns
