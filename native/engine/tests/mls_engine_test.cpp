/*
 * Tests the engine's identity, its key packages and its state file. It covers the credential
 * rules, the content and validity of generated key packages, and the errors for unknown groups and
 * for messages of the wrong kind. It also checks that the identity and the key package private
 * keys survive a restart, both plain and sealed with a key, and that files which do not load are
 * refused and left untouched. Damaged identity entries and failed saves are tested as well, as is
 * group removal through StoreStorage. Files live in a TempFolder, so every test starts from an
 * empty path.
 */
#include "engine/mls_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "engine/mls_entries.hpp"
#include "engine/tests/engine_test_support.hpp"
#include "mls/codec/leaf_node.hpp"
#include "mls/codec/mls_message.hpp"
#include "mls/crypto/labelled.hpp"
#include "mls/storage/group_entries.hpp"
#include "mls/tree/tree_validation.hpp"

namespace zelquin::engine {
namespace {

namespace fs = std::filesystem;
using testing::contents;
using testing::items_of;
using testing::open_engine;
using testing::read_all;
using testing::TempFolder;

// Loads the state file, unsealing it with the key when one is given, and returns a copy of its
// entries; a failed load is a test failure and leaves the copy empty.
KeyValueStore::Map saved_entries(const fs::path& path, const std::optional<StateKey>& key = std::nullopt) {
  KeyValueStore store;
  EXPECT_TRUE(load_state(path, store, key));
  return contents(store);
}

// Wall-clock seconds since the Unix epoch, used to bracket the time a key package was generated.
std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(MlsEngine, CredentialRules) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  // An empty part is refused whether or not the other part is empty.
  for (auto [user, device] : {std::pair{"", "d"}, std::pair{"u", ""}, std::pair{"", ""}}) {
    auto refused = engine->create_credential(user, device);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (EngineError{"empty user_id or device_id", ErrorKind::InvalidInput}));
  }
  // Without a credential, key package generation fails with NoCredential.
  EXPECT_EQ(engine->generate_key_packages(1).error(),
            (EngineError{"create_credential not called", ErrorKind::NoCredential}));

  // Colons inside either part are kept as they are.
  auto blob = engine->create_credential("u:1", "d");
  ASSERT_TRUE(blob) << blob.error().message;
  // Repeating the same call returns the same blob instead of making a new identity.
  auto again = engine->create_credential("u:1", "d");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), blob.value());
  // The identity text is what counts: another split of the same text is the same identity.
  EXPECT_EQ(engine->create_credential("u", "1:d").value(), blob.value());
  // These join to u:1:e, u:1:e and v:d, none equal to u:1:d, so each is refused.
  for (auto [user, device] : {std::pair{"u:1", "e"}, std::pair{"u", "1:e"}, std::pair{"v", "d"}}) {
    auto other = engine->create_credential(user, device);
    ASSERT_FALSE(other) << user << " " << device;
    EXPECT_EQ(other.error(),
              (EngineError{"credential exists for a different identity", ErrorKind::InvalidInput}));
  }

  // [credential, signature public key], the credential a Basic one naming "u:1:d".
  const auto items = items_of(blob.value());
  ASSERT_EQ(items.size(), 2u);
  // The blob is a count (4 bytes), the length-prefixed credential and the length-prefixed 32-byte
  // signature public key.
  EXPECT_EQ(blob.value().size(), 4 + (4 + items[0].size()) + (4 + 32));
  auto credential = mls::decode<mls::Credential>(items[0]);
  ASSERT_TRUE(credential) << credential.error().message;
  ASSERT_TRUE(credential->holds<mls::BasicCredential>());
  EXPECT_EQ(as_text(credential->get_if<mls::BasicCredential>()->identity), "u:1:d");
  EXPECT_EQ(items[1].size(), 32u);
}

TEST(MlsEngine, KeyPackagesAreSignedByTheIdentityAndValid) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  const auto blob = engine->create_credential("alice", "laptop");
  ASSERT_TRUE(blob);
  const auto identity = items_of(blob.value());

  // A request for zero packages succeeds with an empty list.
  auto none = engine->generate_key_packages(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none.value().empty());

  // This clock read and one taken later bracket the time used for the lifetime.
  const auto before = unix_seconds();
  auto generated = engine->generate_key_packages(3);
  ASSERT_TRUE(generated) << generated.error().message;
  ASSERT_EQ(generated.value().size(), 3u);
  std::vector<Bytes> init_keys;
  for (const auto& encoded : generated.value()) {
    auto decoded = mls::decode<mls::KeyPackage>(encoded);  // a bare KeyPackage, all bytes consumed
    ASSERT_TRUE(decoded) << decoded.error().message;
    const auto& package = decoded.value();
    EXPECT_EQ(package.version, mls::ProtocolVersion::mls10);
    EXPECT_EQ(package.cipher_suite, mls::CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519);
    EXPECT_EQ(package.leaf_node.signature_key, identity[1]);
    EXPECT_EQ(mls::encode(package.leaf_node.credential).value(), identity[0]);
    EXPECT_NE(package.init_key, package.leaf_node.encryption_key);
    EXPECT_TRUE(mls::verify_with_label(package.leaf_node.signature_key, "KeyPackageTBS",
                                       mls::encode(package.signed_content()).value(), package.signature));
    auto leaf_valid = mls::validate_leaf_node(package.leaf_node, std::nullopt, {});
    EXPECT_TRUE(leaf_valid) << (leaf_valid ? "" : leaf_valid.error().message);

    const auto* lifetime = package.leaf_node.leaf_node_source.get_if<mls::Lifetime>();
    ASSERT_NE(lifetime, nullptr);
    // not_before + 3'600 is the generation time, which must lie between the two clock reads.
    EXPECT_GE(lifetime->not_before + 3'600, before);
    EXPECT_LE(lifetime->not_before + 3'600, unix_seconds());
    // The full span is 3'600 + 7'257'600 = 7'261'200 seconds.
    EXPECT_EQ(lifetime->not_after - lifetime->not_before, 3'600u + 7'257'600u);

    // A signature over anything else does not verify.
    auto tampered = package;
    // Changing one byte of the init key must make the package signature fail.
    tampered.init_key[0] ^= 1;
    EXPECT_FALSE(mls::verify_with_label(tampered.leaf_node.signature_key, "KeyPackageTBS",
                                        mls::encode(tampered.signed_content()).value(), tampered.signature));
    init_keys.push_back(package.init_key);
  }
  // Each package gets its own init key; only neighbouring pairs are compared.
  EXPECT_NE(init_keys[0], init_keys[1]);
  EXPECT_NE(init_keys[1], init_keys[2]);
}

TEST(MlsEngine, OperationsOnAnUnknownGroup) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  const Bytes group = to_bytes("g");
  // Without an identity the identity rule answers first.
  EXPECT_EQ(engine->encrypt(group, to_bytes("p")).error().kind, ErrorKind::NoCredential);
  EXPECT_EQ(engine->group_create(group, {}).error().kind, ErrorKind::NoCredential);
  ASSERT_TRUE(engine->create_credential("u", "d"));
  // Once an identity exists, every group operation on an unknown group fails with the same
  // NotFound error.
  const std::vector<EngineError> errors = {
      engine->group_add(group, {}).error(),        engine->group_remove(group, {}).error(),
      engine->stage_change(group, {}, {}).error(), engine->has_staged(group).error(),
      engine->merge_staged(group).error(),         engine->discard_staged(group).error(),
      engine->encrypt(group, {}).error(),          engine->export_secret(group, {}, 32).error(),
      engine->group_members(group).error(),        engine->group_epoch(group).error(),
      engine->fingerprint(group).error(),
  };
  for (const auto& error : errors) EXPECT_EQ(error, (EngineError{"group not found", ErrorKind::NotFound}));
  EXPECT_TRUE(engine->delete_group(group));  // deleting an unknown group is no error
}

// Messages are decoded whole and their wire format checked before any group is looked at.
TEST(MlsEngine, MessagesOfTheWrongKindAreRefusedFirst) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  // Encodes a body inside an MLSMessage with protocol version mls10.
  const auto wrap = [](mls::MLSMessageBody body) {
    return mls::encode(mls::MLSMessage{mls::ProtocolVersion::mls10, std::move(body)}).value();
  };
  mls::GroupInfo info;
  info.group_context.group_id = to_bytes("g");
  const Bytes group_info = wrap(info);
  const Bytes welcome = wrap(mls::Welcome{mls::CipherSuite{1}, {}, Bytes{1, 2}});
  const Bytes private_message = wrap(mls::PrivateMessage{});
  Bytes welcome_and_more = welcome;
  welcome_and_more.push_back(0);
  // stage_join also checks for a credential before it reads the message.
  EXPECT_EQ(engine->stage_join(to_bytes("g"), group_info).error().kind, ErrorKind::NoCredential);
  ASSERT_TRUE(engine->create_credential("u", "d"));
  // A key package is wrapped in an MLSMessage so that a fourth wire format can be tested.
  const auto key_package =
      wrap(mls::decode<mls::KeyPackage>(engine->generate_key_packages(1).value()[0]).value());

  const auto expect = [](const auto& result, EngineError error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
  };
  const EngineError protocol{"expected protocol message", ErrorKind::UnexpectedMessage};
  // process accepts only protocol messages, so key package, Welcome and GroupInfo bodies are
  // refused by their kind alone.
  for (const auto& message : {key_package, welcome, group_info}) expect(engine->process(message), protocol);
  // A single trailing byte fails decoding before the wire format is checked.
  EXPECT_EQ(engine->process(welcome_and_more).error().kind, ErrorKind::Codec);
  // A private message has the right kind, so it gets as far as the group lookup and fails there.
  EXPECT_EQ(engine->process(private_message).error().kind, ErrorKind::NotFound);

  expect(engine->group_from_welcome(group_info), {"expected welcome", ErrorKind::UnexpectedMessage});
  EXPECT_EQ(engine->group_from_welcome(welcome_and_more).error().kind, ErrorKind::Codec);
  // A Welcome of the right kind reaches MLS processing and fails there.
  EXPECT_EQ(engine->group_from_welcome(welcome).error().kind, ErrorKind::Mls);

  expect(engine->stage_join(to_bytes("g"), welcome), {"expected group info", ErrorKind::UnexpectedMessage});
  // The group id inside the GroupInfo is compared with the requested id before any MLS work is
  // done.
  expect(engine->stage_join(to_bytes("g2"), group_info),
         {"group info is for another group", ErrorKind::InvalidInput});
  // With a matching id, the nearly empty GroupInfo fails in MLS processing.
  EXPECT_EQ(engine->stage_join(to_bytes("g"), group_info).error().kind, ErrorKind::Mls);
}

struct RestartCase {
  const char* name;
  // No key means a plain state file; a key means a sealed one.
  std::optional<StateKey> key;
};

class MlsEngineRestart : public ::testing::TestWithParam<RestartCase> {};

StateKey some_key() {
  StateKey key;
  // The bytes follow 3*i + 1 as uint8: 1, 4, 7 and so on.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  return key;
}

TEST_P(MlsEngineRestart, KeepsTheIdentityAndTheKeyPackageKeys) {
  TempFolder folder;
  const auto path = folder.path / "account.mls";
  const auto key = GetParam().key;
  Bytes blob;
  std::vector<Bytes> key_packages;
  {
    auto engine = open_engine(path, key);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(fs::exists(path));  // nothing is written until something changes
    blob = engine->create_credential("alice", "phone").value();
    // Creating the credential is the first change, so it writes the file.
    ASSERT_TRUE(fs::exists(path));
    key_packages = engine->generate_key_packages(2).value();
  }
  // A sealed file must start with "ZQMLS1S" and a plain one with "ZQMLS1"; rfind at position 0
  // tests only the prefix.
  EXPECT_EQ(as_text(read_all(path)).rfind(key ? "ZQMLS1S" : "ZQMLS1", 0), 0u);

  auto reopened = open_engine(path, key);
  ASSERT_TRUE(reopened);
  auto more = reopened->generate_key_packages(1);  // no create_credential needed
  ASSERT_TRUE(more) << more.error().message;
  EXPECT_EQ(mls::decode<mls::KeyPackage>(more.value()[0])->leaf_node.signature_key, items_of(blob)[1]);
  // The reloaded identity returns the same blob for the same user and device and refuses another
  // device.
  EXPECT_EQ(reopened->create_credential("alice", "phone").value(), blob);
  EXPECT_EQ(reopened->create_credential("alice", "tablet").error().kind, ErrorKind::InvalidInput);

  // Every key package's private keys are in the file, found by its reference and matching its keys.
  const auto entries = saved_entries(path, key);
  // The identity is stored under fixed entry names: the public blob and the "user:device" text.
  EXPECT_EQ(entries.at(to_bytes(kIdentityPublicEntry)), blob);
  EXPECT_EQ(as_text(entries.at(to_bytes(kIdentityIdEntry))), "alice:phone");
  KeyValueStore store;
  // The saved entries are copied into a fresh store, so StoreStorage can look up key packages
  // without the engine.
  ASSERT_TRUE(store.replace(entries));
  const StoreStorage storage(store);
  key_packages.push_back(more.value()[0]);
  for (const auto& encoded : key_packages) {
    const auto package = mls::decode<mls::KeyPackage>(encoded).value();
    // Each package, including the one made after the restart, is found by its reference, and its
    // stored private keys derive its public init and encryption keys.
    auto found = mls::find_key_package(storage, mls::make_key_package_ref(encoded).value());
    ASSERT_TRUE(found && found.value());
    EXPECT_EQ(found.value()->key_package, encoded);
    EXPECT_EQ(mls::crypto::x25519_public_key(found.value()->init_private_key).value(), package.init_key);
    EXPECT_EQ(mls::crypto::x25519_public_key(found.value()->encryption_private_key).value(),
              package.leaf_node.encryption_key);
  }
}

// Runs the restart test once with a plain file and once sealed with some_key; the case name
// becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(StateFiles, MlsEngineRestart,
                         ::testing::Values(RestartCase{"plain", std::nullopt},
                                           RestartCase{"sealed", some_key()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MlsEngine, AFileThatDoesNotLoadFailsOpenAndStaysAsItWas) {
  TempFolder folder;
  const auto path = folder.path / "account.mls";
  {
    // Writes a sealed file so the opens below have something to refuse.
    auto engine = open_engine(path, some_key());
    ASSERT_TRUE(engine && engine->create_credential("u", "d"));
  }
  const auto sealed = read_all(path);
  // With no key the error message is kSealedWithoutKey; with a key that does not unseal the file
  // it is kSealedDoesNotOpen. Both are Storage errors.
  for (const auto& key : {std::optional<StateKey>{}, std::optional<StateKey>{StateKey{}}}) {
    auto refused = MlsEngine::open(path, key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Storage);
    EXPECT_EQ(refused.error().message, key ? kSealedDoesNotOpen : kSealedWithoutKey);
  }
  // Failed opens leave the file byte for byte as it was.
  EXPECT_EQ(read_all(path), sealed);
  // The plain header followed by content that cannot be decoded also fails to open, and the file
  // is not rewritten.
  std::ofstream(path, std::ios::binary) << "ZQMLS1garbage";
  auto damaged = MlsEngine::open(path, std::nullopt);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, ErrorKind::Storage);
  EXPECT_EQ(as_text(read_all(path)), "ZQMLS1garbage");
}

TEST(MlsEngine, IncompleteIdentityEntriesOpenWithoutIdentity) {
  TempFolder folder;
  const auto path = folder.path / "account.mls";
  {
    auto engine = open_engine(path);
    ASSERT_TRUE(engine && engine->create_credential("u", "d"));
  }
  const auto complete = saved_entries(path);
  // Each of the three entries open reads, and the key pair it points at, is needed (none: the entry is
  // removed); an undecodable credential leaves no identity either.
  const Bytes signature_key_pair =
      mls::signature_key_entry(complete.at(to_bytes(kIdentitySignatureKeyEntry)));
  // Each row damages one entry: nullopt removes it, and a value overwrites it with bytes that do
  // not decode as a credential.
  const std::pair<Bytes, std::optional<Bytes>> damages[] = {
      {to_bytes(kIdentityIdEntry), std::nullopt},
      {to_bytes(kIdentitySignatureKeyEntry), std::nullopt},
      {to_bytes(kIdentityCredentialEntry), std::nullopt},
      {signature_key_pair, std::nullopt},
      {to_bytes(kIdentityCredentialEntry), Bytes{0, 9}},
  };
  for (const auto& [entry, replacement] : damages) {
    KeyValueStore store;
    // Each round starts from the complete entries, so only one damage applies at a time.
    ASSERT_TRUE(store.replace(complete));
    ASSERT_TRUE(replacement ? store.put(entry, *replacement) : store.remove(entry));
    // The file is saved plain, to match the open without a key just below.
    ASSERT_TRUE(save_state(path, store, std::nullopt));
    auto engine = open_engine(path);
    ASSERT_TRUE(engine);
    // The engine still opens but has no identity.
    EXPECT_EQ(engine->generate_key_packages(1).error().kind, ErrorKind::NoCredential) << as_text(entry);
  }
}

TEST(MlsEngine, AFailedSaveIsTheErrorAndTheChangeStaysInMemory) {
  TempFolder folder;
  const auto path = folder.path / "account.mls";
  auto engine = open_engine(path);
  ASSERT_TRUE(engine);
  // A non-empty folder where the file should go: the rename over it fails.
  fs::create_directories(path / "blocker");
  auto failed = engine->create_credential("u", "d");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Storage);
  // The identity is in memory: the same call answers the blob and does not save.
  auto blob = engine->create_credential("u", "d");
  ASSERT_TRUE(blob) << blob.error().message;
  // Generating a key package changes the store, so its save fails too while the folder blocks the
  // path.
  EXPECT_EQ(engine->generate_key_packages(1).error().kind, ErrorKind::Storage);

  fs::remove_all(path);
  ASSERT_TRUE(engine->generate_key_packages(0));  // saves even when there is nothing to return
  // This save writes the identity that has been held in memory since the failed saves.
  EXPECT_EQ(saved_entries(path).at(to_bytes(kIdentityPublicEntry)), blob.value());
  // The file is removed so the next call shows whether it writes one.
  fs::remove(path);
  ASSERT_TRUE(engine->create_credential("u", "d"));
  EXPECT_FALSE(fs::exists(path));  // an existing identity is not saved again
}

TEST(StoreStorage, RemovingAGroupTakesAllItsEntriesAndNothingElse) {
  KeyValueStore store;
  StoreStorage storage(store);
  // These ids share prefixes with "g", and one is empty, so removal must match whole ids only.
  const std::vector<Bytes> groups = {to_bytes("g"), to_bytes("g/"), to_bytes("g/x"), to_bytes("gg"), Bytes{}};
  for (const auto& group : groups) {
    ASSERT_TRUE(storage.put(mls::group_entry(group, "epoch"), to_bytes("e")));
    // Two entries per group, one of them with a slash inside its name.
    ASSERT_TRUE(storage.put(mls::group_entry(group, "x/epoch"), to_bytes("p")));
  }
  // An unrelated entry that must survive the removals.
  ASSERT_TRUE(store.put(to_bytes("zq/identity/id"), to_bytes("u:d")));
  ASSERT_TRUE(mls::remove_group(storage, to_bytes("g")));
  ASSERT_TRUE(mls::remove_group(storage, Bytes{}));
  std::size_t left = 0;
  ASSERT_TRUE(store.visit([&](const KeyValueStore::Map& map) { left = map.size(); }));
  // What remains is the identity entry plus two entries each for g/, g/x and gg: 1 + 6 = 7.
  EXPECT_EQ(left, 1 + 2 * 3u);
  EXPECT_FALSE(storage.get(mls::group_entry(to_bytes("g"), "epoch")).value());
  EXPECT_TRUE(storage.get(mls::group_entry(to_bytes("g/"), "epoch")).value());
  EXPECT_TRUE(storage.get(mls::group_entry(to_bytes("g/x"), "x/epoch")).value());
}

}  // namespace
}  // namespace zelquin::engine
