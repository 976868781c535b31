#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "engine/mls_engine.hpp"
#include "mls/codec/mls_message.hpp"

namespace zelquin::engine {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("engine-groups-" + std::to_string(std::random_device{}()));
  TempFolder() { fs::create_directories(path); }
  ~TempFolder() { fs::remove_all(path); }
};

std::unique_ptr<MlsEngine> device(const std::string& user, std::optional<fs::path> path = std::nullopt) {
  auto opened = MlsEngine::open(std::move(path), std::nullopt);
  EXPECT_TRUE(opened) << opened.error().message;
  if (!opened) return nullptr;
  auto engine = std::move(opened).value();
  EXPECT_TRUE(engine->create_credential(user, "d1"));
  return engine;
}

Bytes key_package_of(MlsEngine& engine) { return engine.generate_key_packages(1).value().at(0); }

std::vector<Bytes> items_of(BytesView list) {
  std::vector<Bytes> items;
  std::size_t offset = 4;
  for (std::uint32_t i = 0, count = read_u32_le(list, 0); i < count; ++i) {
    const auto size = read_u32_le(list, offset);
    items.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                       list.begin() + static_cast<std::ptrdiff_t>(offset + 4 + size));
    offset += 4 + size;
  }
  return items;
}

// (leaf index, identity) of every member.
std::vector<std::pair<std::uint32_t, std::string>> members_of(MlsEngine& engine, const Bytes& group) {
  auto list = engine.group_members(group);
  EXPECT_TRUE(list) << list.error().message;
  std::vector<std::pair<std::uint32_t, std::string>> members;
  const auto items = items_of(list.value());
  for (std::size_t i = 0; i + 2 < items.size(); i += 3) {
    EXPECT_EQ(items[i + 2].size(), 32u);
    members.emplace_back(read_u32_le(items[i], 0), std::string(as_text(items[i + 1])));
  }
  return members;
}

// The application message `from` sends arrives at `to` with its sender and text.
void expect_delivered(MlsEngine& from, MlsEngine& to, const Bytes& group, const std::string& text,
                      const std::string& sender) {
  auto message = from.encrypt(group, to_bytes(text));
  ASSERT_TRUE(message) << message.error().message;
  auto outcome = to.process(message.value());
  ASSERT_TRUE(outcome) << outcome.error().message;
  const auto* application = std::get_if<ApplicationMessage>(&outcome.value());
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->group_id, group);
  EXPECT_EQ(as_text(application->plaintext), text);
  const auto credential = mls::decode<mls::Credential>(application->sender).value();
  EXPECT_EQ(as_text(credential.get_if<mls::BasicCredential>()->identity), sender + ":d1");
}

void expect_same_epoch(MlsEngine& a, MlsEngine& b, const Bytes& group) {
  EXPECT_EQ(a.group_epoch(group).value(), b.group_epoch(group).value());
  EXPECT_EQ(a.fingerprint(group).value(), b.fingerprint(group).value());
  EXPECT_EQ(a.export_secret(group, to_bytes("label"), 32).value(),
            b.export_secret(group, to_bytes("label"), 32).value());
}

TEST(GroupOperations, MembersTalkAddAndRemoveEachOther) {
  auto alice = device("alice");
  auto bob = device("bob");
  auto carol = device("carol");
  const Bytes group = to_bytes("team");

  auto created = alice->group_create(group, {key_package_of(*bob)});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(alice->group_epoch(group).value(), 1u);
  auto joined = bob->group_from_welcome(created.value().welcome);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined.value(), group);
  expect_same_epoch(*alice, *bob, group);
  EXPECT_EQ(alice->fingerprint(group).value().size(), 8u);

  expect_delivered(*alice, *bob, group, "hello bob", "alice");
  expect_delivered(*bob, *alice, group, "hello alice", "bob");

  // Bob adds Carol; Alice follows the commit.
  const auto fingerprint_before = alice->fingerprint(group).value();
  auto added = bob->group_add(group, {key_package_of(*carol)});
  ASSERT_TRUE(added) << added.error().message;
  auto merged = alice->process(added.value().commit);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(std::get<CommitMerged>(merged.value()).epoch, 2u);
  ASSERT_TRUE(carol->group_from_welcome(added.value().welcome));
  expect_same_epoch(*alice, *carol, group);
  EXPECT_NE(alice->fingerprint(group).value(), fingerprint_before);
  expect_delivered(*carol, *alice, group, "hi all", "carol");
  expect_delivered(*alice, *bob, group, "welcome carol", "alice");

  // Alice removes Bob (leaf 1): the list skips the blank leaf.
  auto removal = alice->group_remove(group, {1});
  ASSERT_TRUE(removal) << removal.error().message;
  ASSERT_TRUE(carol->process(removal.value()));
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {{0, "alice:d1"}, {2, "carol:d1"}};
  EXPECT_EQ(members_of(*alice, group), expected);
  EXPECT_EQ(members_of(*carol, group), expected);
  expect_same_epoch(*alice, *carol, group);
  // Bob learns he is out: the group is inactive and exports nothing.
  ASSERT_TRUE(bob->process(removal.value()));
  EXPECT_EQ(bob->export_secret(group, to_bytes("label"), 32).error().kind, ErrorKind::Mls);
}

TEST(GroupOperations, ArgumentRules) {
  auto alice = device("alice");
  auto bob = device("bob");
  const Bytes group = to_bytes("g");

  // The group is created before the empty list is noticed, and stays.
  EXPECT_EQ(alice->group_create(group, {}).error(),
            (EngineError{"no key packages", ErrorKind::InvalidInput}));
  EXPECT_EQ(members_of(*alice, group), (std::vector<std::pair<std::uint32_t, std::string>>{{0, "alice:d1"}}));
  EXPECT_EQ(alice->group_epoch(group).value(), 0u);
  EXPECT_EQ(alice->group_add(group, {}).error(), (EngineError{"no key packages", ErrorKind::InvalidInput}));

  Bytes trailing = key_package_of(*bob);
  trailing.push_back(0);
  EXPECT_EQ(alice->group_add(group, {trailing}).error().kind, ErrorKind::Codec);
  Bytes forged = key_package_of(*bob);
  forged[forged.size() - 1] ^= 1;  // inside the signature
  EXPECT_EQ(alice->group_add(group, {forged}).error().kind, ErrorKind::Mls);
  EXPECT_EQ(alice->group_epoch(group).value(), 0u);

  EXPECT_EQ(alice->export_secret(group, to_bytes("x"), 32).value().size(), 32u);
  EXPECT_EQ(alice->export_secret(group, to_bytes("x"), 65'536).error().kind, ErrorKind::Mls);
  EXPECT_EQ(alice->export_secret(group, Bytes{0xff, 0xfe}, 32).error(),
            (EngineError{"export label not utf-8", ErrorKind::InvalidInput}));
  EXPECT_EQ(alice->group_remove(group, {5}).error().kind, ErrorKind::Mls);
}

TEST(GroupOperations, ProcessAndEncryptSaveTheStore) {
  TempFolder folder;
  const auto path = folder.path / "bob.mls";
  auto alice = device("alice");
  const Bytes group = to_bytes("g");
  Bytes welcome;
  {
    auto bob = device("bob", path);
    welcome = alice->group_create(group, {key_package_of(*bob)}).value().welcome;
    ASSERT_TRUE(bob->group_from_welcome(welcome));
    expect_delivered(*alice, *bob, group, "one", "alice");
  }
  // After a restart Bob still reads Alice and the receiving ratchet has moved on.
  auto opened = MlsEngine::open(path, std::nullopt);
  ASSERT_TRUE(opened);
  auto& bob = *opened.value();
  expect_delivered(*alice, bob, group, "two", "alice");
  expect_delivered(bob, *alice, group, "three", "bob");
  // The key package served its Welcome and is gone.
  EXPECT_EQ(bob.group_from_welcome(welcome).error().kind, ErrorKind::Mls);
}

}  // namespace
}  // namespace zelquin::engine
