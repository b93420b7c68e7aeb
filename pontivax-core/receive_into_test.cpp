#include "pontivax-core/receive_into.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "pontivax-core/export_plan.hpp"
#include "pontivax-core/provider_test_support.hpp"
#include "pontivax-core/share.hpp"
#include "pontivax-core/store_test_support.hpp"
#include "pontivax-core/test_dir.hpp"
#include "ruvo-blobs/store/fs/actor/test_support.hpp"

namespace pontivax_core {
namespace {

namespace fs = std::filesystem;
namespace rt = util::rt;
using ruvo_blobs::store::fs::FileStore;
using testing::Dialer;
using testing::read_text;
using testing::TestDir;
using testing::write_text;

// What the sender shares, by name below the chosen folder "envoi".
const std::map<std::string, std::string>& sent_files() {
  static const std::map<std::string, std::string> files = {
      {"envoi/grand fichier.bin", std::string(700 * 1024 + 11, 'g')},
      {"envoi/vide.txt", ""},
      {"envoi/sous-dossier/déjà vu.txt", "encore"},
      {"envoi/sous-dossier/profond/x.txt", "x"},
  };
  return files;
}

struct Received {
  CoreResult<ReceiveOutcome> result = util::unexpected(CoreError::message("not run"));
  std::vector<std::string> kinds;
  int connects = 0;
};

// Shares "envoi" from a store of its own and receives it into `dest` with
// the given free space; the first `refused` connects fail.  `after_share`
// runs once the ticket could be made.
Received send_and_receive(TestDir& t, const Path& dest, int refused, std::uint64_t available,
                          std::function<void()> after_share = {},
                          std::optional<std::uint32_t> max_attempts = std::nullopt) {
  Received out;
  for (const auto& [name, content] : sent_files()) write_text(t / "src" / name, content);
  rt::block_on([&]() -> rt::awaitable<void> {
    auto opening = FileStore::load(t / "sender");
    auto sender = co_await std::move(opening);
    CO_ASSERT(sender.has_value());
    {
      auto files = collect_files({t / "src" / "envoi"});
      CO_ASSERT(files.has_value());
      auto importing = import_share(sender->store(), *files, 2, {});
      auto share = co_await std::move(importing);
      CO_ASSERT(share.has_value());
      if (after_share) after_share();
      auto dialer = std::make_shared<Dialer>();
      dialer->refuse_first = refused;
      dialer->sender = sender->store();
      ReceiveInto what{dest, ruvo_blobs::HashAndFormat::hash_seq(share->root_tag.hash()), dialer};
      what.disk_space = [available](const Path&) -> util::IoResult<util::os::DiskSpace> {
        return util::os::DiskSpace{available, available, 1ull << 40, 4096};
      };
      what.max_attempts = max_attempts;
      what.keep_awake.bus_address = "unix:path=/nonexistent/pontivax-bus";
      ReceiveCallback cb = [&](ReceiveEvent ev) {
        static const char* kNames[] = {"Connecting", "PathChanged", "Started", "Progress", "Retrying", "Exporting"};
        std::string k = kNames[ev.index()];
        if (out.kinds.empty() || out.kinds.back() != k) out.kinds.push_back(k);  // runs of one kind as one
      };
      auto receiving = receive_into(what, rt::CancellationToken(), cb);
      out.result = co_await std::move(receiving);
      out.connects = dialer->connects;
    }
    auto closing = sender->store().shutdown();
    (void)co_await std::move(closing);
  }());
  EXPECT_TRUE(ruvo_blobs::store::fs::testing::wait_stores_ended());
  return out;
}

void expect_received(const Path& dest) {
  for (const auto& [name, content] : sent_files()) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / name))) << name;
    EXPECT_EQ(read_text(dest / name), content) << name;
  }
}

TEST(ReceiveInto, ArrivesByteIdenticalAfterARetryAndCleansUp) {
  TestDir t;
  const Path dest = t / "reçu";
  auto r = send_and_receive(t, dest, 1, 1ull << 40);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().display();
  EXPECT_EQ(r.kinds, (std::vector<std::string>{"Connecting", "Retrying", "Connecting", "Started", "PathChanged",
                                               "Progress", "Exporting"}));
  EXPECT_EQ(r.connects, 2);
  expect_received(dest);
  EXPECT_EQ(r.result->count, sent_files().size());
  EXPECT_EQ(r.result->paths, std::vector<Path>{dest / "envoi"});
  EXPECT_EQ(r.result->conn, ConnKind::Direct);
  EXPECT_FALSE(fs::exists(dest / kPartialFolder));
}

TEST(ReceiveInto, AFailureKeepsThePartialStoreForTheNextReceive) {
  TestDir t;
  const Path dest = t / "dest";
  // Another receive into the same folder keeps its own partial store.
  fs::create_directories(dest / kPartialFolder / std::string(64, 'a'));
  auto full = send_and_receive(t, dest, 0, 10);
  ASSERT_FALSE(full.result.has_value());
  EXPECT_EQ(full.result.error().kind(), CoreErrorKind::InsufficientSpace);
  EXPECT_EQ(full.kinds, std::vector<std::string>{"Connecting"});
  EXPECT_FALSE(fs::exists(dest / "envoi"));
  std::size_t stores = 0;
  for (const auto& e : fs::directory_iterator(dest / kPartialFolder)) stores += e.is_directory();
  EXPECT_EQ(stores, 2u);

  fs::remove_all(t / "sender");  // the sender starts afresh; the receiver's data stays
  auto again = send_and_receive(t, dest, 0, 1ull << 40);
  ASSERT_TRUE(again.result.has_value()) << again.result.error().display();
  expect_received(dest);
  // Only the other receive's store is left.
  std::vector<Path> left;
  for (const auto& e : fs::directory_iterator(dest / kPartialFolder)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<Path>{std::string(64, 'a')});
}

TEST(ReceiveInto, ASenderWhoseDataNoLongerMatchesIsDetectedAndNothingIsExported) {
  TestDir t;
  const Path dest = t / "dest";
  // The share keeps the user's file in place; a byte of it changes after
  // the ticket was made, so what the sender now serves fails verification.
  // The byte lies in neither its first nor its last chunk group, which the
  // listing reads.
  auto r = send_and_receive(
      t, dest, 0, 1ull << 40,
      [&] {
        const Path big = t / "src" / "envoi" / "grand fichier.bin";
        std::string content = read_text(big);
        content[content.size() / 2] ^= 0x01;
        std::ofstream(big, std::ios::binary | std::ios::in | std::ios::out) << content;
      },
      1);
  ASSERT_FALSE(r.result.has_value());
  // The fetch failed (its verification, or the stream the provider then
  // ended), not the listing.
  const std::string text = r.result.error().display();
  EXPECT_EQ(text.rfind("erreur réseau : abandon après 1 tentatives : GetError::", 0), 0u) << text;
  EXPECT_EQ(text.find("liste des fichiers"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dest / "envoi"));
  EXPECT_TRUE(fs::exists(dest / kPartialFolder));
}

}  // namespace
}  // namespace pontivax_core

