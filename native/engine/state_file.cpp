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

namespace {

std::size_t plain_image_size(const KeyValueStore::Map& entries) {
  std::size_t total = kPlainMagic.size() + 4;
  for (const auto& [key, value] : entries) total += 8 + key.size() + value.size();
  return total;
}

void put_u32_le(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Writes the plain image of `entries` at `out`, which holds plain_image_size(entries) bytes.
void write_plain_image(const KeyValueStore::Map& entries, std::uint8_t* out) {
  out = std::copy(kPlainMagic.begin(), kPlainMagic.end(), out);
  put_u32_le(out, static_cast<std::uint32_t>(entries.size()));
  out += 4;
  for (const auto& [key, value] : entries) {
    put_u32_le(out, static_cast<std::uint32_t>(key.size()));
    put_u32_le(out + 4, static_cast<std::uint32_t>(value.size()));
    out = std::copy(key.begin(), key.end(), out + 8);
    out = std::copy(value.begin(), value.end(), out);
  }
}

// Turns `file`, whose bytes from kSealedHeader on hold a plain image followed by room for the tag, into the
// sealed file: magic, fresh nonce, the image encrypted where it lies, tag.
EngineResult<void> seal_in_place(Bytes& file, const StateKey& key, const platform::RandomSource& random) {
  std::copy(kSealedMagic.begin(), kSealedMagic.end(), file.begin());
  const std::span<std::uint8_t> nonce(file.data() + kSealedMagic.size(), kNonceSize);
  if (auto failed = random(nonce)) return storage_error("nonce: " + *failed);
  if (file.size() - kSealedMinimum > kMaxPlainToSeal ||
      !mls::crypto::aead_seal_in_place(mls::crypto::Aead::kAes256Gcm, key, nonce, magic_view(),
                                       std::span(file).subspan(kSealedHeader))) {
    return storage_error("state file seal failed");
  }
  return {};
}

// The whole file in one buffer sized up front, holding the plain image where a sealed file carries it, so
// that sealing encrypts it where it lies.
Bytes unsealed_file(const KeyValueStore::Map& entries, bool sealed) {
  const std::size_t offset = sealed ? kSealedHeader : 0;
  Bytes file(offset + plain_image_size(entries) + (sealed ? kTagSize : 0));
  write_plain_image(entries, file.data() + offset);
  return file;
}

}  // namespace

Bytes encode_plain_image(const KeyValueStore::Map& entries) {
  Bytes image(plain_image_size(entries));
  write_plain_image(entries, image.data());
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
  Bytes sealed(kSealedHeader + plain.size() + kTagSize);
  std::copy(plain.begin(), plain.end(), sealed.begin() + kSealedHeader);
  if (auto done = seal_in_place(sealed, key, random); !done) return done.error();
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
  if (auto built =
          store.visit([&](const KeyValueStore::Map& map) { image = unsealed_file(map, key.has_value()); });
      !built) {
    return built.error();
  }
  if (key) {
    if (auto sealed = seal_in_place(image, *key, random); !sealed) return sealed.error();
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
  if (auto failed = platform::rename_over_held(temporary, path)) return storage_error(*failed);
  if (auto failed = platform::sync_folder(folder)) return storage_error(*failed);
  return {};
}

}  // namespace zelquin::engine
