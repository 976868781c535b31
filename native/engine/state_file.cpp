#include "engine/state_file.hpp"

#include <algorithm>

#include "mls/crypto/crypto.hpp"
#include "platform/files.hpp"

namespace zelquin::engine {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSealedHeader = 7 + kNonceSize;             // magic and nonce
constexpr std::size_t kSealedMinimum = kSealedHeader + kTagSize;  // empty ciphertext
constexpr std::uint64_t kMaxPlainToSeal = std::uint64_t{1} << 36;
constexpr std::uint64_t kMaxSealedFile = kMaxPlainToSeal + 51;
constexpr std::size_t kMaxReserved = 1024;

bool starts_with(BytesView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The magic is the associated data: a sealed image cannot be passed off under another layout.
mls::ByteView magic_view() {
  return {reinterpret_cast<const std::uint8_t*>(kSealedMagic.data()), kSealedMagic.size()};
}

EngineResult<mls::SecureBytes> open_sealed(BytesView content, const std::optional<StateKey>& key) {
  if (!key) return storage_error(std::string(kSealedWithoutKey));
  if (content.size() < kSealedHeader) return storage_error("sealed state file truncated");
  if (content.size() < kSealedMinimum || content.size() > kMaxSealedFile) {
    return storage_error(std::string(kSealedDoesNotOpen));
  }
  // OpenSSL compares the tag in constant time.
  auto plain = mls::crypto::aead_open(mls::crypto::Aead::kAes256Gcm, *key, content.subspan(7, kNonceSize),
                                      magic_view(), content.subspan(kSealedHeader));
  if (!plain) return storage_error(std::string(kSealedDoesNotOpen));
  return std::move(plain).value();
}

}  // namespace

Bytes encode_plain_image(const KeyValueStore::Map& entries) {
  std::size_t total = kPlainMagic.size() + 4;
  for (const auto& [key, value] : entries) total += 8 + key.size() + value.size();
  Bytes image(kPlainMagic.begin(), kPlainMagic.end());
  image.reserve(total);
  append_u32_le(image, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [key, value] : entries) {
    append_u32_le(image, static_cast<std::uint32_t>(key.size()));
    append_u32_le(image, static_cast<std::uint32_t>(value.size()));
    image.insert(image.end(), key.begin(), key.end());
    image.insert(image.end(), value.begin(), value.end());
  }
  return image;
}

EngineResult<KeyValueStore::Map> parse_plain_image(BytesView image) {
  if (!starts_with(image, kPlainMagic)) return storage_error("bad state file magic");
  if (image.size() < kPlainMagic.size() + 4) return storage_error("state file truncated");
  const std::uint32_t count = read_u32_le(image, kPlainMagic.size());
  KeyValueStore::Map entries;
  // The count is not trusted for the reservation: a short file may claim anything.
  entries.reserve(std::min<std::size_t>(count, kMaxReserved));
  std::size_t offset = kPlainMagic.size() + 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (image.size() - offset < 8) return storage_error("state file truncated");
    const std::uint64_t key_size = read_u32_le(image, offset);
    const std::uint64_t value_size = read_u32_le(image, offset + 4);
    offset += 8;
    if (image.size() - offset < key_size + value_size) return storage_error("state file truncated");
    const auto key = image.subspan(offset, key_size);
    const auto value = image.subspan(offset + key_size, value_size);
    entries.insert_or_assign(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
    offset += key_size + value_size;
  }
  if (offset != image.size()) return storage_error("state file has trailing bytes");
  return entries;
}

EngineResult<Bytes> seal_image(BytesView plain, const StateKey& key, const platform::RandomSource& random) {
  Bytes nonce(kNonceSize);
  if (auto failed = random(nonce)) return storage_error("nonce: " + *failed);
  if (plain.size() > kMaxPlainToSeal) return storage_error("state file seal failed");
  // The library's seal answers the ciphertext followed by its tag, the file's own order.
  auto ciphertext = mls::crypto::aead_seal(mls::crypto::Aead::kAes256Gcm, key, nonce, magic_view(), plain);
  if (!ciphertext) return storage_error("state file seal failed");
  Bytes sealed(kSealedMagic.begin(), kSealedMagic.end());
  sealed.reserve(kSealedHeader + ciphertext.value().size());
  sealed.insert(sealed.end(), nonce.begin(), nonce.end());
  sealed.insert(sealed.end(), ciphertext.value().begin(), ciphertext.value().end());
  return sealed;
}

EngineResult<KeyValueStore::Map> read_state_image(BytesView content, const std::optional<StateKey>& key) {
  if (!starts_with(content, kSealedMagic)) return parse_plain_image(content);
  auto plain = open_sealed(content, key);
  if (!plain) {
    // A plain image of 83 (0x53, "S") entries also starts with the sealed magic; it is still plain.
    if (auto as_plain = parse_plain_image(content)) return as_plain;
    return plain.error();
  }
  return parse_plain_image(plain.value());
}

bool needs_state_key(BytesView content) {
  return starts_with(content, kSealedMagic) && !parse_plain_image(content).ok();
}

std::filesystem::path temporary_path(const std::filesystem::path& state_path) {
  auto path = state_path;
  path.replace_extension(kTemporaryExtension);
  return path;
}

EngineResult<void> load_state(const std::filesystem::path& path, KeyValueStore& store,
                              const std::optional<StateKey>& key) {
  auto file = platform::read_file(path);
  if (file.status == platform::FileRead::Status::missing) return {};
  if (file.status == platform::FileRead::Status::failed) return storage_error(file.error);
  const BytesView content(reinterpret_cast<const std::uint8_t*>(file.content.data()), file.content.size());
  auto entries = read_state_image(content, key);
  if (!entries) return entries.error();
  return store.replace(std::move(entries).value());
}

EngineResult<void> save_state(const std::filesystem::path& path, const KeyValueStore& store,
                              const std::optional<StateKey>& key, const platform::RandomSource& random) {
  Bytes image;
  if (auto built = store.visit([&](const KeyValueStore::Map& map) { image = encode_plain_image(map); });
      !built) {
    return built.error();
  }
  if (key) {
    auto sealed = seal_image(image, *key, random);
    if (!sealed) return sealed.error();
    image = std::move(sealed).value();
  }
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return storage_error(error.message());
  }
  // Written and flushed aside, then renamed over the old file, then the rename itself flushed: a crash
  // at any point leaves either the old state or the new one.
  const auto temporary = temporary_path(path);
  if (auto failed = platform::write_private_file(temporary, as_text(image))) return storage_error(*failed);
  if (auto failed = platform::rename_file(temporary, path)) return storage_error(*failed);
  if (auto failed = platform::sync_folder(folder)) return storage_error(*failed);
  return {};
}

}  // namespace zelquin::engine
