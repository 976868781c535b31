/*
 * Computes the move from one epoch to the next. provisional_context gives the next GroupContext
 * before the commit's transcript hash is known. next_epoch fills in the confirmed transcript hash,
 * derives the epoch secrets, and makes or checks the commit's confirmation tag. make_epoch, which
 * next_epoch and joined_epoch both end in, derives the interim transcript hash, prunes the private
 * keys and builds the secret tree. joined_epoch takes the same last step for an epoch reached
 * through a GroupInfo.
 */
#include "mls/group/epoch.hpp"

#include "mls/codec/codec.hpp"
#include "mls/key_schedule/transcript_hash.hpp"
#include "mls/tree/tree_hash.hpp"

namespace mls {

Result<GroupContext> provisional_context(const EpochState& current, const RatchetTree& tree,
                                         const std::vector<Extension>& extensions) {
  GroupContext context = current.context;
  // The epoch goes up by one and the tree hash is taken over the tree with the commit applied. The
  // confirmed transcript hash is still the current epoch's until next_epoch replaces it.
  context.epoch += 1;
  context.extensions = extensions;
  MLS_ASSIGN(context.tree_hash, tree_hash(tree));
  return context;
}

Result<EpochState> next_epoch(const EpochState& current, GroupContext provisional, RatchetTree tree,
                              TreePrivateKeys keys, AuthenticatedContent& commit, ByteView init_secret,
                              ByteView commit_secret, ByteView psk_secret, Confirmation confirmation,
                              const GroupConfig& config) {
  GroupContext context = std::move(provisional);
  // This is computed from the current interim hash before the kMake branch writes the tag. So when
  // a commit is made, it has no confirmation tag yet at the time it is hashed.
  MLS_ASSIGN(context.confirmed_transcript_hash,
             confirmed_transcript_hash(current.interim_transcript_hash, commit));
  MLS_ASSIGN(auto encoded_context, encode(context));
  // The secrets are bound to the full next context, transcript hash included. A joiner or member
  // with a different context derives different keys and fails the tag check below.
  MLS_ASSIGN(auto secrets, derive_epoch_secrets(init_secret, commit_secret, psk_secret, encoded_context));
  if (confirmation == Confirmation::kMake) {
    commit.auth.confirmation_tag =
        make_confirmation_tag(secrets.confirmation_key, context.confirmed_transcript_hash);
  } else if (!commit.auth.confirmation_tag ||
             !verify_confirmation_tag(secrets.confirmation_key, context.confirmed_transcript_hash,
                                      *commit.auth.confirmation_tag)) {
    return Error{"the commit's confirmation tag does not match"};
  }
  // Both branches leave the tag present here: kMake has just set it and kVerify has just checked
  // it.
  return make_epoch(std::move(context), std::move(tree), std::move(keys), std::move(secrets),
                    *commit.auth.confirmation_tag, config);
}

Result<EpochState> make_epoch(GroupContext context, RatchetTree tree, TreePrivateKeys keys,
                              EpochSecrets secrets, ByteView confirmation_tag, const GroupConfig& config) {
  MLS_ASSIGN(auto interim, interim_transcript_hash(context.confirmed_transcript_hash, confirmation_tag));
  // Private keys for nodes that the new tree no longer holds are dropped.
  keys.prune(tree);
  // The secret tree is sized to the new tree's leaf count. A past epoch keeps its own secret tree,
  // since enter_epoch moves it into PastEpoch.
  SecretTree secret_tree(secrets.encryption_secret, tree.leaf_count(), config.ratchet_limits);
  return EpochState{std::move(context),
                    std::move(tree),
                    std::move(keys),
                    std::move(secrets),
                    std::move(interim),
                    std::move(secret_tree),
                    {}};
}

Result<EpochState> joined_epoch(const GroupInfo& group_info, RatchetTree tree, TreePrivateKeys keys,
                                EpochSecrets secrets, const GroupConfig& config) {
  const auto& context = group_info.group_context;
  // Both secrets and context come from the GroupInfo and Welcome, so this tag check is what ties
  // them together.
  if (!verify_confirmation_tag(secrets.confirmation_key, context.confirmed_transcript_hash,
                               group_info.confirmation_tag))
    return Error{"the GroupInfo's confirmation tag does not match"};
  return make_epoch(context, std::move(tree), std::move(keys), std::move(secrets),
                    group_info.confirmation_tag, config);
}

}  // namespace mls
