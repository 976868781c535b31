/*
 * Tests the on-disk state image from end to end. A store's map is encoded as a plain image: a
 * six-byte magic, a little-endian entry count, then length-prefixed key and value pairs. The image
 * may be sealed with AES-256-GCM, giving a seven-byte header (also the associated data), a 12-byte
 * nonce, the ciphertext and a 16-byte tag. It is then written through a temporary sibling that is
 * renamed over the state path. The helpers build images byte by byte so malformed input can go
 * straight to read_state_image, while the fixture drives save_state and load_state in a temporary
 * folder. Every failure must be a Storage error whose message is compared exactly.
 */
#include "engine/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "engine/tests/engine_test_support.hpp"

namespace zelquin::engine {
namespace {

namespace fs = std::filesystem;
using testing::contents;
using testing::read_all;

// Key bytes count up from fill and wrap at 256, so key_of(7) starts 07 08 09 and key_of(1) differs
// from key_of(2) in every byte.
StateKey key_of(std::uint8_t fill) {
  StateKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

Bytes image_of(std::string_view text) { return to_bytes(text); }

// Little-endian, as the image stores counts and lengths: u32(1) is 01 00 00 00.
Bytes u32(std::uint32_t value) {
  Bytes out;
  append_u32_le(out, value);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A plain header claiming count entries with none following it, 10 bytes in all.
Bytes plain_header(std::uint32_t count) { return concat({image_of("ZQMLS1"), u32(count)}); }

// One encoded entry: key length, value length, key bytes, value bytes; entry("k", "v") is 8 length
// bytes followed by k and v, 10 bytes in all.
Bytes entry(std::string_view key, std::string_view value) {
  return concat({u32(static_cast<std::uint32_t>(key.size())), u32(static_cast<std::uint32_t>(value.size())),
                 to_bytes(key), to_bytes(value)});
}

// Holds the edge cases a round trip must keep: an empty key, an empty value, a binary key holding
// 0x00 and 0xFF, and a 3000-byte value.
KeyValueStore::Map sample_entries() {
  KeyValueStore::Map map;
  map[to_bytes("zq/identity/id")] = to_bytes("alice:dev1");
  map[to_bytes("")] = to_bytes("empty key");
  map[to_bytes("empty value")] = {};
  map[Bytes{0, 0xFF, 0x53}] = Bytes(3000, 0xA5);
  return map;
}

// Truncates whatever is at the path and writes the bytes as given, to plant corrupt or crash-left
// files.
void write_all(const fs::path& path, BytesView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Collapses a read result into one comparable string: "<ok>" on success, otherwise the message,
// after checking that the failure is a Storage error.
std::string error_of(const EngineResult<KeyValueStore::Map>& result) {
  if (result) return "<ok>";
  EXPECT_EQ(result.error().kind, ErrorKind::Storage);
  return result.error().message;
}

class StateFileTest : public ::testing::Test {
 protected:
  // Fills a heap store through replace; callers keep it in stores_, so the reference they take
  // from emplace_back stays valid for the whole test.
  static std::unique_ptr<KeyValueStore> filled_store(const KeyValueStore::Map& entries = sample_entries()) {
    auto store = std::make_unique<KeyValueStore>();
    EXPECT_TRUE(store->replace(entries));
    return store;
  }

  // temp_ is declared before folder_, so it is constructed first and folder_ can copy its path.
  testing::TempFolder temp_;
  const fs::path folder_ = temp_.path;
  std::vector<std::unique_ptr<KeyValueStore>> stores_;
};

// An empty store saves as the magic plus a zero count, 10 bytes; sealed it is 45 bytes: a 7-byte
// header, a 12-byte nonce, those 10 bytes encrypted and a 16-byte tag.
TEST_F(StateFileTest, EmptyStoreImagesHaveTheirFixedSizes) {
  KeyValueStore store;
  const auto path = folder_ / "acct.db";
  ASSERT_TRUE(save_state(path, store, std::nullopt));
  EXPECT_EQ(read_all(path), concat({image_of("ZQMLS1"), Bytes{0, 0, 0, 0}}));

  ASSERT_TRUE(save_state(path, store, key_of(1)));
  const auto sealed = read_all(path);
  ASSERT_EQ(sealed.size(), 45u);
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 7), image_of("ZQMLS1S"));
}

TEST_F(StateFileTest, RoundTripsPlainAndSealedAcrossRestart) {
  const auto path = folder_ / "acct.db";
  // Runs once unsealed and once under key_of(7), both at the same path.
  for (const std::optional<StateKey>& key : {std::optional<StateKey>{}, std::optional<StateKey>{key_of(7)}}) {
    {
      auto& store = *stores_.emplace_back(filled_store());
      ASSERT_TRUE(save_state(path, store, key));
    }
    KeyValueStore reopened;
    // This entry must be gone after the load, which shows that a load replaces the store's
    // contents instead of merging into them.
    reopened.write(to_bytes("stale"), to_bytes("gone after load"));
    ASSERT_TRUE(load_state(path, reopened, key));
    EXPECT_EQ(contents(reopened), sample_entries());
  }
}

TEST_F(StateFileTest, EverySealedSaveDrawsAFreshNonce) {
  auto& store = *stores_.emplace_back(filled_store());
  const auto path = folder_ / "acct.db";
  ASSERT_TRUE(save_state(path, store, key_of(3)));
  const auto first = read_all(path);
  ASSERT_TRUE(save_state(path, store, key_of(3)));
  const auto second = read_all(path);
  EXPECT_EQ(first.size(), second.size());
  // Bytes 7 to 18 are the nonce; two saves of identical data under one key must still differ
  // there.
  EXPECT_NE(Bytes(first.begin() + 7, first.begin() + 19), Bytes(second.begin() + 7, second.begin() + 19));
}

TEST_F(StateFileTest, SealedFileOpensOnlyUnderItsKeyAndUndamaged) {
  auto sealed = seal_image(encode_plain_image(sample_entries()), key_of(1), platform::os_random);
  ASSERT_TRUE(sealed);
  const Bytes& file = sealed.value();
  // A wrong key and a missing key fail with different messages, so a caller can tell the two cases
  // apart.
  EXPECT_EQ(error_of(read_state_image(file, key_of(2))), "sealed state file does not open with this key");
  EXPECT_EQ(error_of(read_state_image(file, std::nullopt)), "state file is sealed but no key was given");
  // Any flipped bit of nonce, ciphertext or tag breaks the tag.
  for (std::size_t i = 7; i < file.size(); ++i) {
    Bytes damaged = file;
    damaged[i] ^= 0x01;
    ASSERT_EQ(error_of(read_state_image(damaged, key_of(1))), "sealed state file does not open with this key")
        << "byte " << i;
  }
  // The loop damaged only copies, so the original must still open.
  EXPECT_EQ(error_of(read_state_image(file, key_of(1))), "<ok>");
}

TEST_F(StateFileTest, ShortSealedFilesFailByLength) {
  const Bytes full = seal_image(encode_plain_image({}), key_of(1), platform::os_random).value();
  // Works on the 45-byte empty-store image. Below length 19 the header and nonce are incomplete,
  // so the read fails as truncated. From 19 on, the read gets as far as decryption, which rejects
  // the cut file.
  for (std::size_t length = 7; length < full.size(); ++length) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    const std::string expected =
        length < 19 ? "sealed state file truncated" : "sealed state file does not open with this key";
    EXPECT_EQ(error_of(read_state_image(cut, key_of(1))), expected) << "length " << length;
  }
}

// A write torn at any length never loads as a partial state.
TEST_F(StateFileTest, TornFilesNeverLoadPartially) {
  const auto plain = encode_plain_image(sample_entries());
  const auto sealed = seal_image(plain, key_of(5), platform::os_random).value();
  for (const auto* image : {&plain, &sealed}) {
    // Every length from 0 to one byte short, for plain and sealed alike; the plain image is read
    // with a key here too, which the reader accepts.
    for (std::size_t length = 0; length < image->size(); ++length) {
      const BytesView torn(image->data(), length);
      ASSERT_FALSE(read_state_image(torn, key_of(5))) << "length " << length << " of " << image->size();
    }
    // The full image still loads, so each failure above came from the cut alone.
    EXPECT_TRUE(read_state_image(*image, key_of(5)));
  }
}

// A crash between writing the temporary sibling and the rename leaves it behind; the old state still
// loads and the next save goes through.
TEST_F(StateFileTest, LeftoverTemporaryFromACrashIsHarmless) {
  const auto path = folder_ / "acct.db";
  auto& store = *stores_.emplace_back(filled_store());
  ASSERT_TRUE(save_state(path, store, key_of(2)));
  // The leftover sits at the name temporary_path gives for this path, after a good save has
  // already been made.
  write_all(folder_ / "acct.mls-tmp", image_of("half written"));
  KeyValueStore reopened;
  ASSERT_TRUE(load_state(path, reopened, key_of(2)));
  EXPECT_EQ(contents(reopened), sample_entries());
  reopened.write(to_bytes("after"), to_bytes("restart"));
  ASSERT_TRUE(save_state(path, reopened, key_of(2)));
  // The next save writes that name afresh and renames it over the state file, so nothing is left
  // behind.
  EXPECT_FALSE(fs::exists(folder_ / "acct.mls-tmp"));
  KeyValueStore again;
  ASSERT_TRUE(load_state(path, again, key_of(2)));
  EXPECT_EQ(again.read(to_bytes("after")), to_bytes("restart"));
}

TEST_F(StateFileTest, DecryptedGarbageIsABadMagic) {
  // The seal itself is valid, so decryption succeeds and the error comes from parsing the
  // decrypted bytes as a plain image.
  const auto sealed = seal_image(image_of("not a state image"), key_of(1), platform::os_random);
  EXPECT_EQ(error_of(read_state_image(sealed.value(), key_of(1))), "bad state file magic");
}

TEST_F(StateFileTest, PlainImageErrorsTable) {
  struct Case {
    const char* name;
    Bytes image;
    const char* expected;
  };
  // None of these images carries the sealed header, so the read with a key also parses them as
  // plain and must give the same message. A count of 0xFFFFFFFF with nothing after it is reported
  // as truncated. The cut header gives 5 of the 8 length bytes, and the cut body declares 4 bytes
  // but supplies 3.
  const Case cases[] = {
      {"empty", {}, "bad state file magic"},
      {"short magic", image_of("ZQMLS"), "bad state file magic"},
      {"wrong magic", concat({image_of("ZQMLS2"), u32(0)}), "bad state file magic"},
      {"magic only", image_of("ZQMLS1"), "state file truncated"},
      {"short count", image_of("ZQMLS1\x01\x00\x00"), "state file truncated"},
      {"count without entries", plain_header(1), "state file truncated"},
      {"huge count, short file", plain_header(0xFFFFFFFF), "state file truncated"},
      {"cut entry header", concat({plain_header(1), u32(1), Bytes{0}}), "state file truncated"},
      {"cut entry body", concat({plain_header(1), u32(2), u32(2), image_of("abc")}), "state file truncated"},
      {"huge entry lengths", concat({plain_header(1), u32(0xFFFFFFFF), u32(0xFFFFFFFF)}),
       "state file truncated"},
      {"trailing byte", concat({plain_header(1), entry("k", "v"), Bytes{0}}),
       "state file has trailing bytes"},
      {"garbage", image_of("\x89PNG\r\n\x1a\n garbage"), "bad state file magic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_state_image(c.image, std::nullopt)), c.expected) << c.name;
    EXPECT_EQ(error_of(read_state_image(c.image, key_of(1))), c.expected) << c.name << " with key";
  }
}

TEST_F(StateFileTest, LaterDuplicateKeyWins) {
  // The count is 2 and both entries carry key k; the result holds one entry with the later value.
  const auto image = concat({plain_header(2), entry("k", "first"), entry("k", "second")});
  auto map = read_state_image(image, std::nullopt);
  ASSERT_TRUE(map);
  ASSERT_EQ(map.value().size(), 1u);
  EXPECT_EQ(map.value().at(to_bytes("k")), to_bytes("second"));
}

TEST_F(StateFileTest, PlainImageOf83EntriesIsNotTakenForSealed) {
  KeyValueStore::Map entries;
  // With 0x53 entries, the count's first byte makes the first 7 bytes equal the sealed header, as
  // the next assertion checks. needs_state_key must therefore tell the two apart by more than
  // those bytes.
  for (int i = 0; i < 0x53; ++i) entries[to_bytes("key" + std::to_string(i))] = to_bytes(std::to_string(i));
  const auto image = encode_plain_image(entries);
  ASSERT_EQ(Bytes(image.begin(), image.begin() + 7), image_of("ZQMLS1S"));
  EXPECT_FALSE(needs_state_key(image));
  for (const auto& key : {std::optional<StateKey>{}, std::optional<StateKey>{key_of(9)}}) {
    auto map = read_state_image(image, key);
    ASSERT_TRUE(map) << map.error().message;
    EXPECT_EQ(map.value(), entries);
  }
  // The same bytes, once sealed, are recognised as needing a key.
  EXPECT_TRUE(needs_state_key(seal_image(image, key_of(9), platform::os_random).value()));
}

TEST_F(StateFileTest, PlainFileIsReadWithAKeyAndSealedByTheNextSave) {
  const auto path = folder_ / "acct.db";
  auto& store = *stores_.emplace_back(filled_store());
  ASSERT_TRUE(save_state(path, store, std::nullopt));
  KeyValueStore reopened;
  // A plain file loads under a key, and the next save with that key turns it into a sealed file.
  ASSERT_TRUE(load_state(path, reopened, key_of(4)));
  ASSERT_TRUE(save_state(path, reopened, key_of(4)));
  const auto file = read_all(path);
  EXPECT_TRUE(needs_state_key(file));
  EXPECT_EQ(error_of(read_state_image(file, key_of(4))), "<ok>");
}

TEST_F(StateFileTest, FailedLoadLeavesStoreAndFileAsTheyWere) {
  const auto path = folder_ / "acct.db";
  const auto sealed =
      seal_image(encode_plain_image(sample_entries()), key_of(1), platform::os_random).value();
  write_all(path, sealed);
  // The store holds its own entry before the failed load.
  auto& store = *stores_.emplace_back(filled_store({{to_bytes("mine"), to_bytes("kept")}}));
  auto loaded = load_state(path, store, key_of(2));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), storage_error("sealed state file does not open with this key"));
  // The wrong key leaves the store's entry in place and the file's bytes untouched.
  EXPECT_EQ(contents(store), (KeyValueStore::Map{{to_bytes("mine"), to_bytes("kept")}}));
  EXPECT_EQ(read_all(path), sealed);
}

TEST_F(StateFileTest, MissingFileIsNoErrorAndUnreadableFileIsTheSystemsText) {
  auto& store = *stores_.emplace_back(filled_store());
  // A missing file loads as success, leaves the store's entries as they were and creates no file.
  ASSERT_TRUE(load_state(folder_ / "absent.db", store, std::nullopt));
  EXPECT_EQ(contents(store), sample_entries());
  EXPECT_FALSE(fs::exists(folder_ / "absent.db"));

  fs::create_directory(folder_ / "dir.db");
  auto loaded = load_state(folder_ / "dir.db", store, std::nullopt);
  ASSERT_FALSE(loaded);
  // A directory at the path fails with the operating system's own error text.
  EXPECT_EQ(loaded.error(), storage_error("Is a directory"));
}

TEST_F(StateFileTest, TemporarySiblingReplacesTheExtension) {
  // Only the last extension is replaced, and a name without an extension gets one appended.
  EXPECT_EQ(temporary_path("/x/acct.db"), fs::path("/x/acct.mls-tmp"));
  EXPECT_EQ(temporary_path("/x/acct"), fs::path("/x/acct.mls-tmp"));
  EXPECT_EQ(temporary_path("/x/a.b.db"), fs::path("/x/a.b.mls-tmp"));
}

TEST_F(StateFileTest, SaveCreatesFoldersWritesOwnerOnlyAndLeavesNoTemporary) {
  const auto path = folder_ / "a" / "b" / "acct.db";
  auto& store = *stores_.emplace_back(filled_store());
  ASSERT_TRUE(save_state(path, store, key_of(1)));
  EXPECT_FALSE(fs::exists(folder_ / "a" / "b" / "acct.mls-tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StateFileTest, FailedWriteOrRenameKeepsThePreviousFile) {
  const auto path = folder_ / "acct.db";
  auto& old_store = *stores_.emplace_back(filled_store({{to_bytes("old"), to_bytes("state")}}));
  ASSERT_TRUE(save_state(path, old_store, std::nullopt));
  const auto before = read_all(path);
  auto& new_store = *stores_.emplace_back(filled_store());

  // The temporary file cannot be written: a folder stands in its place.
  fs::create_directory(folder_ / "acct.mls-tmp");
  auto saved = save_state(path, new_store, std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), storage_error("Is a directory"));
  // The failed save must leave the previous file byte for byte as it was.
  EXPECT_EQ(read_all(path), before);
  fs::remove(folder_ / "acct.mls-tmp");

  // The rename fails: the state path is a folder that is not empty. The temporary stays.
  const auto blocked = folder_ / "blocked.db";
  // The nested folder makes blocked.db a non-empty directory, which the rename cannot replace.
  fs::create_directories(blocked / "inside");
  saved = save_state(blocked, new_store, std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::Storage);
  // The temporary was written before the rename failed and is not removed, and the folder
  // survives.
  EXPECT_TRUE(fs::exists(folder_ / "blocked.mls-tmp"));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

TEST_F(StateFileTest, NonceFailureAndPoisonedStoreAreStorageErrors) {
  auto& store = *stores_.emplace_back(filled_store());
  const auto path = folder_ / "acct.db";
  // Every draw fails with this text, which save_state reports behind the prefix "nonce: ".
  auto failing_random = [](std::span<std::uint8_t>) -> std::optional<std::string> { return "no entropy"; };
  auto saved = save_state(path, store, key_of(1), failing_random);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), storage_error("nonce: no entropy"));
  // The nonce failure stops the save before any file appears at the path.
  EXPECT_FALSE(fs::exists(path));

  // Gives the load below an existing file, so it cannot end early on the missing-file path.
  ASSERT_TRUE(save_state(path, store, std::nullopt));
  // The throwing update poisons the store; from then on, both save and load fail with the poison
  // message.
  ASSERT_FALSE(store.update([](KeyValueStore::Map&) { throw std::bad_alloc(); }));
  EXPECT_EQ(save_state(path, store, std::nullopt).error(), storage_error("storage lock poisoned"));
  EXPECT_EQ(load_state(path, store, std::nullopt).error(), storage_error("storage lock poisoned"));
}

// An independent AES-GCM implementation (Node's) opens the sealed file from the key alone: the nonce,
// the tag and the associated data sit where the layout says.
TEST_F(StateFileTest, NodeOpensTheSealedFile) {
  const std::string node = NODE_EXECUTABLE;
  // Skips when the build found no node executable.
  if (node.empty() || node.ends_with("NOTFOUND")) GTEST_SKIP() << "node is not installed";
  const auto path = folder_ / "acct.db";
  auto& store = *stores_.emplace_back(filled_store());
  const auto key = key_of(0x40);
  ASSERT_TRUE(save_state(path, store, key));

  std::string key_hex;
  // Hex-encodes the key, two lowercase digits per byte, for the script's argument.
  for (auto byte : key) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    key_hex += pair;
  }
  // The script takes bytes 7 to 18 as the nonce, the first 7 as associated data and the last 16 as
  // the tag, then prints the decrypted plain image as hex. Node's final() throws when the tag does
  // not match, so a wrong layout or key gives a nonzero exit.
  const std::string script =
      "const c=require('crypto'),f=require('fs').readFileSync(process.argv[1]);"
      "const d=c.createDecipheriv('aes-256-gcm',Buffer.from(process.argv[2],'hex'),f.subarray(7,19));"
      "d.setAAD(f.subarray(0,7));d.setAuthTag(f.subarray(f.length-16));"
      "process.stdout.write(Buffer.concat([d.update(f.subarray(19,f.length-16)),d.final()]).toString('hex'))";
  const std::string command = node + " -e \"" + script + "\" " + path.string() + " " + key_hex;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string hex;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) hex.append(buffer, got);
  ASSERT_EQ(::pclose(pipe), 0);

  // An odd length would leave a half byte, so it is rejected before pairing the digits.
  ASSERT_EQ(hex.size() % 2, 0u);
  Bytes plain;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    plain.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // The bytes decrypted by Node must parse into exactly the map that was saved.
  auto map = parse_plain_image(plain);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map.value(), sample_entries());
}

}  // namespace
}  // namespace zelquin::engine
