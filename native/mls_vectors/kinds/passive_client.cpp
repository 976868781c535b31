// Passive client (the passive-client-* files): a member that joins by Welcome with the given key package's
// private keys, then follows each epoch's proposals and commit, checking every epoch authenticator.
// External PSKs come with the case; handshakes arrive as PublicMessage, so they are accepted here.
#include <map>

#include "mls/codec/mls_message.hpp"
#include "mls/group/group.hpp"
#include "mls_vectors/kinds.hpp"
#include "mls_vectors/kinds/joining.hpp"

namespace mls::vectors {
namespace {

// Compares the group's current epoch authenticator with the hex field. Step 0 labels the state
// right after joining, and step n the state after the nth epoch's commit is merged.
Status expect_authenticator(const Group& group, const Json& object, const std::string& key,
                            std::size_t step) {
  MLS_ASSIGN(auto expected, hex_field(object, key));
  return expect_bytes("epoch authenticator after step " + std::to_string(step), expected,
                      group.epoch_authenticator());
}

}  // namespace

Status run_passive_client(const Json& test_case) {
  MLS_TRY(check_cipher_suite(test_case));
  MLS_ASSIGN(auto joining, join_messages(test_case));
  MLS_ASSIGN(auto init_private_key, hex_field(test_case, "init_priv"));
  MLS_ASSIGN(auto encryption_private_key, hex_field(test_case, "encryption_priv"));

  // External PSKs are keyed by psk_id. If the same id is listed twice, the later psk replaces the
  // earlier one.
  std::map<Bytes, SecureBytes> external_psks;
  if (!test_case.contains("external_psks") || !test_case["external_psks"].is_array())
    return Error{"external_psks: missing"};
  for (const auto& entry : test_case["external_psks"]) {
    MLS_ASSIGN(auto id, hex_field(entry, "psk_id"));
    MLS_ASSIGN(auto psk, hex_field(entry, "psk"));
    external_psks[id] = to_secure(psk);
  }
  // Resolves only external PSKs whose id was listed. Every other kind of PSK, and any unknown id,
  // gives nullopt.
  const PskLookup psks = [&](const PreSharedKeyID& id) -> std::optional<SecureBytes> {
    const auto* external = id.psk.get_if<ExternalPsk>();
    if (external == nullptr) return std::nullopt;
    auto found = external_psks.find(external->psk_id);
    return found == external_psks.end() ? std::nullopt : std::optional<SecureBytes>(found->second);
  };
  // Answers only for the key package ref taken from the joining messages, handing back that key
  // package with both private keys. Any other ref gives nullopt.
  const KeyPackageLookup key_packages = [&](ByteView wanted) -> std::optional<KeyPackageBundle> {
    if (to_bytes(wanted) != joining.key_package_ref) return std::nullopt;
    return KeyPackageBundle{joining.key_package, to_secure(init_private_key),
                            to_secure(encryption_private_key)};
  };
  std::optional<RatchetTreeNodes> ratchet_tree;
  // A missing or null ratchet_tree leaves the optional empty, and it is passed to Group::join as
  // such.
  if (test_case.contains("ratchet_tree") && !test_case["ratchet_tree"].is_null()) {
    MLS_ASSIGN(ratchet_tree, decode_round_trip<RatchetTreeNodes>(test_case, "ratchet_tree"));
  }

  GroupConfig config;
  config.accept_public_handshake = true;
  MLS_ASSIGN(Group group, Group::join(joining.welcome, key_packages, config, psks, std::move(ratchet_tree)));
  MLS_TRY(expect_authenticator(group, test_case, "initial_epoch_authenticator", 0));

  if (!test_case.contains("epochs") || !test_case["epochs"].is_array()) return Error{"epochs: missing"};
  // Steps count from 1, so each epoch's authenticator label follows the initial step 0. The
  // proposals error uses step - 1 to show the JSON array index.
  std::size_t step = 0;
  for (const auto& epoch : test_case["epochs"]) {
    ++step;
    if (!epoch.contains("proposals") || !epoch["proposals"].is_array())
      return Error{"epochs[" + std::to_string(step - 1) + "].proposals: missing"};
    for (std::size_t i = 0; i < epoch["proposals"].size(); ++i) {
      // Each proposal is wrapped in a one-key object because decode_round_trip reads its bytes by
      // key rather than from a bare array element.
      MLS_ASSIGN(auto message,
                 decode_round_trip<MLSMessage>(Json{{"proposal", epoch["proposals"][i]}}, "proposal"));
      MLS_ASSIGN(auto processed, group.process(message, psks));
      auto* proposal = std::get_if<ReceivedProposal>(&processed);
      if (proposal == nullptr) return Error{"a proposal message that is no proposal"};
      // Every proposal of the epoch is stored, in listed order, before that epoch's commit is
      // processed.
      group.store_proposal(*proposal);
    }
    MLS_ASSIGN(auto commit, decode_round_trip<MLSMessage>(epoch, "commit"));
    MLS_ASSIGN(auto processed, group.process(commit, psks));
    auto* staged = std::get_if<StagedCommit>(&processed);
    if (staged == nullptr) return Error{"a commit message that is no commit"};
    // Merging moves the group to the new epoch, so the authenticator is checked only after the
    // merge.
    MLS_TRY(group.merge_staged_commit(std::move(*staged)));
    MLS_TRY(expect_authenticator(group, epoch, "epoch_authenticator", step));
  }
  return {};
}

}  // namespace mls::vectors
