#include "engine/mls_engine.hpp"

#include <chrono>
#include <string>

#include "engine/byte_list.hpp"
#include "engine/key_package.hpp"
#include "engine/mls_entries.hpp"
#include "mls/codec/mls_message.hpp"

namespace zelquin::engine {

namespace {

std::uint64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// The group operations wait for the MLS library's group state machine; until it is there they fail
// plainly rather than pretend.
EngineError unavailable(std::string_view operation) {
  return {std::string(operation) + ": group operations are not available in this build", ErrorKind::Mls};
}

// A message given by a caller: an MLSMessage consuming every byte.
EngineResult<mls::MLSMessage> decode_message(const Bytes& bytes) {
  auto message = mls::decode<mls::MLSMessage>(bytes);
  if (!message) return mls_error(message.error(), ErrorKind::Codec);
  return std::move(message).value();
}

EngineError unexpected(std::string message) { return {std::move(message), ErrorKind::UnexpectedMessage}; }

}  // namespace

EngineResult<std::unique_ptr<MlsEngine>> MlsEngine::open(std::optional<std::filesystem::path> state_path,
                                                         std::optional<StateKey> state_key) {
  std::unique_ptr<MlsEngine> engine(new MlsEngine(std::move(state_path), state_key));
  if (!engine->state_path_) return engine;
  if (auto loaded = load_state(*engine->state_path_, engine->store_, engine->state_key_); !loaded)
    return loaded.error();
  engine->restore_identity();
  return engine;
}

void MlsEngine::restore_identity() {
  if (!store_.read(to_bytes(kIdentityIdEntry))) return;
  auto public_key = store_.read(to_bytes(kIdentitySignatureKeyEntry));
  auto encoded_credential = store_.read(to_bytes(kIdentityCredentialEntry));
  if (!public_key || !encoded_credential) return;
  auto signer = read_signature_key(store_, *public_key);
  if (!signer) return;
  auto credential = mls::decode<mls::Credential>(*encoded_credential);
  if (!credential) return;
  identity_.emplace(Identity{std::move(*signer), std::move(credential).value(), std::move(*public_key)});
}

EngineResult<const MlsEngine::Identity*> MlsEngine::require_identity() const {
  if (!identity_) return EngineError{std::string(kNoCredential), ErrorKind::NoCredential};
  return &*identity_;
}

EngineResult<void> MlsEngine::save() const {
  if (!state_path_) return {};
  return save_state(*state_path_, store_, state_key_);
}

EngineResult<Bytes> MlsEngine::create_credential(std::string_view user_id, std::string_view device_id) {
  if (user_id.empty() || device_id.empty())
    return EngineError{"empty user_id or device_id", ErrorKind::InvalidInput};
  const std::string identity_text = std::string(user_id) + ":" + std::string(device_id);

  if (identity_) {
    const auto stored_id = store_.read(to_bytes(kIdentityIdEntry)).value_or(Bytes{});
    if (as_text(stored_id) != identity_text)
      return EngineError{"credential exists for a different identity", ErrorKind::InvalidInput};
    auto blob = store_.read(to_bytes(kIdentityPublicEntry));
    if (!blob) return storage_error("identity public blob missing");
    return std::move(*blob);
  }

  auto signer = mls::crypto::Ed25519Signer::generate();
  if (!signer) return mls_error(signer.error(), ErrorKind::Mls);
  if (auto stored = store_signature_key(store_, signer.value()); !stored) return stored.error();

  mls::Credential credential = mls::BasicCredential{to_bytes(identity_text)};
  auto encoded_credential = mls::encode(credential);
  if (!encoded_credential) return mls_error(encoded_credential.error(), ErrorKind::Codec);
  const Bytes public_key = signer->public_key();
  const Bytes blob = encode_byte_list(std::vector<Bytes>{encoded_credential.value(), public_key});

  store_.write(to_bytes(kIdentityIdEntry), to_bytes(identity_text));
  store_.write(to_bytes(kIdentityPublicEntry), blob);
  store_.write(to_bytes(kIdentitySignatureKeyEntry), public_key);
  store_.write(to_bytes(kIdentityCredentialEntry), encoded_credential.value());
  identity_.emplace(Identity{std::move(signer).value(), std::move(credential), public_key});

  if (auto saved = save(); !saved) return saved.error();
  return blob;
}

EngineResult<std::vector<Bytes>> MlsEngine::generate_key_packages(std::uint32_t n) {
  auto identity = require_identity();
  if (!identity) return identity.error();
  const auto now = unix_now();
  std::vector<Bytes> key_packages;
  key_packages.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto built = build_key_package(identity.value()->signer, identity.value()->credential, now);
    if (!built) return built.error();
    auto& package = built.value();
    // Kept so that a Welcome through this key package can still be opened after a restart.
    if (auto stored = store_key_package(store_, package.ref, package.private_keys); !stored)
      return stored.error();
    key_packages.push_back(std::move(package.encoded));
  }
  if (auto saved = save(); !saved) return saved.error();
  return key_packages;
}

EngineResult<CommitAndWelcome> MlsEngine::group_create(const Bytes&, const std::vector<Bytes>&) {
  if (auto identity = require_identity(); !identity) return identity.error();
  return unavailable("group_create");
}

EngineResult<StagedChange> MlsEngine::stage_found(const Bytes&, const std::vector<Bytes>&) {
  if (auto identity = require_identity(); !identity) return identity.error();
  return unavailable("stage_found");
}

EngineResult<CommitAndWelcome> MlsEngine::group_add(const Bytes&, const std::vector<Bytes>&) {
  if (auto identity = require_identity(); !identity) return identity.error();
  return unavailable("group_add");
}

EngineResult<Bytes> MlsEngine::group_remove(const Bytes&, const std::vector<std::uint32_t>&) {
  if (auto identity = require_identity(); !identity) return identity.error();
  return unavailable("group_remove");
}

EngineResult<StagedChange> MlsEngine::stage_change(const Bytes&, const std::vector<Bytes>&,
                                                   const std::vector<std::uint32_t>&) {
  return unavailable("stage_change");
}

EngineResult<StagedChange> MlsEngine::stage_join(const Bytes& group_id, const Bytes& group_info) {
  if (auto identity = require_identity(); !identity) return identity.error();
  auto message = decode_message(group_info);
  if (!message) return message.error();
  const auto* info = message.value().message.get_if<mls::GroupInfo>();
  if (info == nullptr) return unexpected("expected group info");
  if (info->group_context.group_id != group_id)
    return EngineError{"group info is for another group", ErrorKind::InvalidInput};
  return unavailable("stage_join");
}

EngineResult<bool> MlsEngine::has_staged(const Bytes&) { return unavailable("has_staged"); }

EngineResult<std::uint64_t> MlsEngine::merge_staged(const Bytes&) { return unavailable("merge_staged"); }

EngineResult<void> MlsEngine::discard_staged(const Bytes&) { return unavailable("discard_staged"); }

EngineResult<void> MlsEngine::delete_group(const Bytes&) { return unavailable("delete_group"); }

EngineResult<Bytes> MlsEngine::group_from_welcome(const Bytes& welcome) {
  auto message = decode_message(welcome);
  if (!message) return message.error();
  if (message.value().wire_format() != mls::WireFormat::mls_welcome) return unexpected("expected welcome");
  return unavailable("group_from_welcome");
}

EngineResult<Bytes> MlsEngine::encrypt(const Bytes&, const Bytes&) {
  if (auto identity = require_identity(); !identity) return identity.error();
  return unavailable("encrypt");
}

EngineResult<ProcessOutcome> MlsEngine::process(const Bytes& bytes) {
  auto message = decode_message(bytes);
  if (!message) return message.error();
  const auto format = message.value().wire_format();
  if (format != mls::WireFormat::mls_public_message && format != mls::WireFormat::mls_private_message)
    return unexpected("expected protocol message");
  return unavailable("process");
}

EngineResult<Bytes> MlsEngine::export_secret(const Bytes&, const Bytes&, std::uint32_t) {
  return unavailable("export");
}

EngineResult<Bytes> MlsEngine::group_members(const Bytes&) { return unavailable("group_members"); }

EngineResult<std::uint64_t> MlsEngine::group_epoch(const Bytes&) { return unavailable("group_epoch"); }

EngineResult<Bytes> MlsEngine::fingerprint(const Bytes&) { return unavailable("fingerprint"); }

}  // namespace zelquin::engine
