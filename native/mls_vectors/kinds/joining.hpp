#pragma once
// What the joining kinds (welcome, passive client) read first: the key package and the Welcome.

#include "mls/codec/group_info.hpp"
#include "mls/codec/leaf_node.hpp"
#include "mls_vectors/vector_kind.hpp"

namespace mls::vectors {

struct JoinMessages {
  KeyPackage key_package;
  Welcome welcome;
  Bytes key_package_ref;
};

// The case's "key_package" and "welcome" messages, each re-encoding as given, and the key package's
// reference.
Result<JoinMessages> join_messages(const Json& test_case);

}  // namespace mls::vectors
