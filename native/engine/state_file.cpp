#include "engine/state_file.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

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
// OpenSSL takes int lengths; large images go through in pieces.
constexpr std::size_t kCipherChunk = std::size_t{1} << 30;

bool starts_with(BytesView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

const std::uint8_t* magic_bytes(std::string_view magic) {
  return reinterpret_cast<const std::uint8_t*>(magic.data());
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs the cipher over `in` into `out` (same length).
bool cipher_update(EVP_CIPHER_CTX* context, BytesView in, std::uint8_t* out, bool encrypt) {
  for (std::size_t done = 0; done < in.size();) {
    const int piece = static_cast<int>(std::min(kCipherChunk, in.size() - done));
    int produced = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(context, out + done, &produced, in.data() + done, piece)
                           : EVP_DecryptUpdate(context, out + done, &produced, in.data() + done, piece);
    if (ok != 1 || produced != piece) return false;
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

std::optional<Bytes> gcm_encrypt(BytesView plain, const StateKey& key, BytesView nonce, Bytes& tag) {
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int unused = 0;
  Bytes out(plain.size());
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &unused, magic_bytes(kSealedMagic),
                        static_cast<int>(kSealedMagic.size())) != 1 ||
      !cipher_update(context.get(), plain, out.data(), true) ||
      EVP_EncryptFinal_ex(context.get(), out.data() + out.size(), &unused) != 1) {
    return std::nullopt;
  }
  tag.resize(kTagSize);
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1)
    return std::nullopt;
  return out;
}

// Verifies the tag (OpenSSL compares in constant time) and decrypts; none when the tag does not match.
std::optional<Bytes> gcm_decrypt(BytesView ciphertext, const StateKey& key, BytesView nonce, BytesView tag) {
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int unused = 0;
  Bytes out(ciphertext.size());
  Bytes expected_tag(tag.begin(), tag.end());
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &unused, magic_bytes(kSealedMagic),
                        static_cast<int>(kSealedMagic.size())) != 1 ||
      !cipher_update(context.get(), ciphertext, out.data(), false) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, expected_tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out.data() + out.size(), &unused) != 1) {
    return std::nullopt;
  }
  return out;
}

// The sealed layout's own checks, in their fixed order; the plain image inside on success.
EngineResult<Bytes> open_sealed(BytesView content, const std::optional<StateKey>& key) {
  if (!key) return storage_error(std::string(kSealedWithoutKey));
  if (content.size() < kSealedHeader) return storage_error("sealed state file truncated");
  if (content.size() < kSealedMinimum || content.size() > kMaxSealedFile) {
    return storage_error(std::string(kSealedDoesNotOpen));
  }
  const auto nonce = content.subspan(7, kNonceSize);
  const auto ciphertext = content.subspan(kSealedHeader, content.size() - kSealedMinimum);
  const auto tag = content.subspan(content.size() - kTagSize);
  auto plain = gcm_decrypt(ciphertext, *key, nonce, tag);
  if (!plain) return storage_error(std::string(kSealedDoesNotOpen));
  return std::move(*plain);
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
  Bytes tag;
  auto ciphertext = gcm_encrypt(plain, key, nonce, tag);
  if (!ciphertext) return storage_error("state file seal failed");
  Bytes sealed(kSealedMagic.begin(), kSealedMagic.end());
  sealed.reserve(kSealedMinimum + ciphertext->size());
  sealed.insert(sealed.end(), nonce.begin(), nonce.end());
  sealed.insert(sealed.end(), ciphertext->begin(), ciphertext->end());
  sealed.insert(sealed.end(), tag.begin(), tag.end());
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
