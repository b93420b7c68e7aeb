/*
 * Checks size texts, the lookup of the configuration folder, the life of the key file and the
 * cleanup of share stores. Environments are maps wrapped by env_of, so the results do not depend
 * on the real variables of the machine. File cases work in temporary directories and often read
 * the key file back afterwards, to show that loading neither rewrites a good file nor replaces a
 * bad one.
 */
#include "pontivax-core/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "pontivax-core/test_dir.hpp"

namespace pontivax_core {
namespace {

using testing::read_text;
using testing::TestDir;
using testing::write_text;

// The rows sit on both sides of the points where the unit or the number of decimals changes. With
// no unit after "To", 2^50 bytes stays at 1024 To.
TEST(FormatSize, Table) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 o"},
      {1023, "1023 o"},
      {1024, "1,00 Ko"},
      {1536, "1,50 Ko"},
      {10240, "10,0 Ko"},
      {10239, "10,00 Ko"},    // decimals chosen before rounding
      {102399, "100,0 Ko"},
      {102400, "100 Ko"},
      {1048166, "1024 Ko"},   // 1023.6 Ko stays in Ko
      {1048575, "1024 Ko"},
      {1048576, "1,00 Mo"},
      {1610612736, "1,50 Go"},
      {1ull << 40, "1,00 To"},
      {1ull << 50, "1024 To"},
      {UINT64_MAX, "16777216 To"},
      {1024 + 5, "1,00 Ko"},   // 1.0048828125 -> 1,00
      {1024 + 15, "1,01 Ko"},  // 1.0146484375 -> 1,01
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(FormatSize, DecimalCommaRoundsTiesToEven) {
  // 0.125, 0.375 and 2.5 are exact in binary, so they are true ties and go to the even digit: 12
  // over 13, 38 over 37, 2 over 3.
  EXPECT_EQ(format_decimal_comma(0.125, 2), "0,12");
  EXPECT_EQ(format_decimal_comma(0.375, 2), "0,38");
  EXPECT_EQ(format_decimal_comma(2.5, 0), "2");
  EXPECT_EQ(format_decimal_comma(1234.5678, 1), "1234,6");
  // Texts longer than any small buffer come out whole.
  std::string big = format_decimal_comma(1e308, 2);
  // 309 digits before the comma, the comma and two decimals.
  EXPECT_EQ(big.size(), 312u);
  // These are the digits of the double nearest to 1e308, not a one followed by zeros.
  EXPECT_TRUE(big.starts_with("1000000000000000010979063629440455417404923096773118463368106829031575854049114915"));
  EXPECT_TRUE(big.ends_with(",00"));
  EXPECT_EQ(format_decimal_comma(0.5, 600), "0," + std::string(1, '5') + std::string(599, '0'));
}

// The map is captured by value, so the returned function stays valid after the argument is gone.
// An absent name gives nullopt, which keeps it distinct from a variable set to an empty string.
util::os::Getenv env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ConfigDir, OverrideIsUsedUnchangedAndNotCreated) {
  TestDir dir;
  auto p = dir / "not" / "yet";
  // HOME is set as well, to show that the override wins, and the result carries no added
  // "PONTIVAX" component.
  auto got = config_dir(env_of({{"PONTIVAX_CONFIG_DIR", p.string()}, {"HOME", "/nonexistent"}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, p);
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(ConfigDir, EmptyOverrideCountsAsUnset) {
  auto got = config_dir(env_of({{"PONTIVAX_CONFIG_DIR", ""}, {"HOME", "/home/u"}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::filesystem::path("/home/u/.config/PONTIVAX"));
}

TEST(ConfigDir, XdgFolderElseHome) {
  // Both variables are set here, so XDG_CONFIG_HOME must take precedence; the second lookup leaves
  // only HOME.
  auto got = config_dir(env_of({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::filesystem::path("/x/cfg/PONTIVAX"));
  got = config_dir(env_of({{"HOME", "/home/u"}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::filesystem::path("/home/u/.config/PONTIVAX"));
}

// Gives 0 when the file cannot be examined, which matches none of the expected modes. The mask
// keeps the set-id and sticky bits too, so a stray one also fails the comparison.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(SecretKeyFile, CreatedPrivateThenLoadedAgain) {
  TestDir dir;
  auto cfg = dir / "a" / "PONTIVAX";  // missing folders are created
  auto env = env_of({{"PONTIVAX_CONFIG_DIR", cfg.string()}});
  auto first = load_or_create_secret_key(env);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto text = read_text(cfg / "secret.key");
  EXPECT_EQ(text.size(), 64u);
  // Exact equality: the file holds the hex digits alone, with no line end.
  EXPECT_EQ(text, ruvo_base::secret_key_to_hex(*first).view());
  EXPECT_EQ(mode_of(cfg / "secret.key"), 0600u);
  EXPECT_EQ(mode_of(cfg), 0700u);
  EXPECT_FALSE(std::filesystem::exists(cfg / "secret.key.tmp"));

  auto second = load_or_create_secret_key(env);
  ASSERT_TRUE(second.has_value());
  // Equal public keys show that the second call read the stored key instead of generating another.
  EXPECT_EQ(second->public_key(), first->public_key());
}

TEST(SecretKeyFile, SurroundingWhiteSpaceIsTrimmed) {
  TestDir dir;
  auto key = ruvo_base::secret_key_generate();
  std::string hex(ruvo_base::secret_key_to_hex(key).view());
  // The last content starts with a no-break space (U+00A0, two bytes in UTF-8), so trimming must
  // go by Unicode white space and not just ASCII.
  for (std::string content : {hex + "\n", hex + "\r\n", "  " + hex + " \t", "\xC2\xA0" + hex}) {
    write_text(dir / "secret.key", content);
    auto got = load_or_create_secret_key_in(dir.path());
    ASSERT_TRUE(got.has_value()) << content;
    EXPECT_EQ(got->public_key(), key.public_key());
    // Trimming applies to the text in memory; the file keeps its bytes.
    EXPECT_EQ(read_text(dir / "secret.key"), content);
  }
}

TEST(SecretKeyFile, MalformedFileIsAnErrorAndLeftAlone) {
  TestDir dir;
  auto key = ruvo_base::secret_key_generate();
  // One digit short of the 64 a key takes.
  std::string bad(ruvo_base::secret_key_to_hex(key).view().substr(0, 63));
  write_text(dir / "secret.key", bad);
  auto got = load_or_create_secret_key_in(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreErrorKind::Message);
  // The reason is taken from the parser itself, so this case pins the wrapping and the path but
  // not the parser's wording.
  auto parser = ruvo_base::secret_key_from_text(bad);
  ASSERT_FALSE(parser.has_value());
  EXPECT_EQ(got.error().display(),
            "clé secrète illisible (" + (dir / "secret.key").string() + ") : " + parser.error().display());
  EXPECT_EQ(read_text(dir / "secret.key"), bad);
}

TEST(SecretKeyFile, NonUtf8FileIsAnIoError) {
  TestDir dir;
  // 64 good hex digits, then a byte that cannot occur in UTF-8: the encoding check comes before
  // the parser, hence Io and not Message.
  write_text(dir / "secret.key", std::string(64, 'a') + "\xFF");
  auto got = load_or_create_secret_key_in(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreErrorKind::Io);
  EXPECT_EQ(read_text(dir / "secret.key").size(), 65u);
}

TEST(SecretKeyFile, UnreadableFileIsAnIoError) {
  TestDir dir;
  std::filesystem::create_directory(dir / "secret.key");  // exists, cannot be read as a file
  auto got = load_or_create_secret_key_in(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreErrorKind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "secret.key"));
}

TEST(SecretKeyFile, LeftOverTemporaryFileIsOverwritten) {
  TestDir dir;
  write_text(dir / "secret.key.tmp", "partial");
  ::chmod((dir / "secret.key.tmp").c_str(), 0644);
  auto got = load_or_create_secret_key_in(dir.path());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(read_text(dir / "secret.key").size(), 64u);
  // The leftover was 0644, so its mode must not carry over to the key file.
  EXPECT_EQ(mode_of(dir / "secret.key"), 0600u);
}

TEST(SendStores, NamedBySixteenHexAndLeftOversRemoved) {
  TestDir dir;
  auto a = new_send_store_dir(dir.path());
  auto b = new_send_store_dir(dir.path());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir / "send");
  EXPECT_TRUE(is_send_store_name(a.filename().string()));

  // new_send_store_dir only names a folder; these writes bring it into being.
  write_text(a / "blobs.db", "x");
  write_text(b / "data" / "f", "y");
  write_text(dir / "send" / "notes.txt", "keep");
  TestDir outside;
  write_text(outside / "precious", "z");
  // The link's name passes the store name rule, so it is removed and counted: two stores and one
  // link make 3.
  std::filesystem::create_directory_symlink(outside.path(), dir / "send" / "00112233445566ff");

  auto removed = remove_leftover_send_stores(dir.path());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 3u);
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(b));
  // symlink_status examines the link itself, where a plain exists would look at its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "send" / "00112233445566ff")));
  EXPECT_TRUE(std::filesystem::exists(dir / "send" / "notes.txt"));
  EXPECT_EQ(read_text(outside / "precious"), "z");  // the link was not followed

  // No "send" folder at all counts as nothing to remove, not as an error.
  TestDir empty;
  auto none = remove_leftover_send_stores(empty.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

TEST(SendStores, NameRule) {
  EXPECT_TRUE(is_send_store_name("0123456789abcdef"));
  // Refused in turn for upper case, for 15 characters and for a 'g'.
  EXPECT_FALSE(is_send_store_name("0123456789ABCDEF"));
  EXPECT_FALSE(is_send_store_name("0123456789abcde"));
  EXPECT_FALSE(is_send_store_name("0123456789abcdeg"));
}

}  // namespace
}  // namespace pontivax_core
