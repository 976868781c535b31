#pragma once

#include <cstdint>
#include <variant>

#include "engine/bytes.hpp"

namespace zelquin::engine {

// What the engine's group operations return; each message is an MLSMessage in its wire encoding.

// group_create, group_add: the commit is already merged.
struct CommitAndWelcome {
  Bytes commit;
  Bytes welcome;
};

// stage_found, stage_change, stage_join: the commit waits for merge_staged or discard_staged.
struct StagedChange {
  Bytes commit;
  Bytes welcome;  // empty when nobody is added
  Bytes group_info;
};

// process: one of three outcomes.
struct ApplicationMessage {
  Bytes group_id;
  Bytes sender;  // the sender's Credential in its wire encoding
  Bytes plaintext;
};
struct CommitMerged {
  Bytes group_id;
  std::uint64_t epoch = 0;  // after the merge
};
struct ProposalStored {
  Bytes group_id;
};
using ProcessOutcome = std::variant<ApplicationMessage, CommitMerged, ProposalStored>;

}  // namespace zelquin::engine
