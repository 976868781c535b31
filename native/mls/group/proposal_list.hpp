#pragma once
// The proposals a commit covers (RFC 9420 section 12.2-12.3): references resolved against the proposals
// received in the epoch, the list checked against the rules of a valid commit, and applied to the tree.
#include <vector>

#include "mls/group/group.hpp"

namespace mls {

struct ProposalList {
  std::vector<std::pair<LeafIndex, LeafNode>> updates;
  std::vector<LeafIndex> removes;
  std::vector<KeyPackage> adds;
  std::vector<PreSharedKeyID> psks;
  std::optional<ExternalInit> external_init;
  std::optional<std::vector<Extension>> group_context_extensions;  // the next epoch's, when they change
  std::optional<ReInit> reinit;

  // The group context extensions of the next epoch.
  const std::vector<Extension>& next_extensions(const EpochState& epoch) const {
    return group_context_extensions ? *group_context_extensions : epoch.context.extensions;
  }
};

// `committer` is the commit's sender. Every rule failure is an error naming the rule.
Result<ProposalList> resolve_proposals(const EpochState& epoch, const Commit& commit,
                                       const Sender& committer);

// Whether the commit must carry an UpdatePath: an empty list, or one that changes existing members.
bool path_required(const ProposalList& proposals);

// Applies updates, removes and adds, in that order, to `tree`; returns the leaves of the added members.
std::vector<LeafIndex> apply_proposals(RatchetTree& tree, const ProposalList& proposals);

// The psk_secret of the PSKs named, in order, each looked up through `psks`.
Result<SecureBytes> psk_secret_of(const std::vector<PreSharedKeyID>& ids, const PskLookup& psks);

}  // namespace mls
