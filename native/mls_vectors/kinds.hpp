#pragma once
// The runner of each vector kind, one file per kind under kinds/.

#include "mls_vectors/vector_kind.hpp"

namespace mls::vectors {

Status run_deserialization(const Json& test_case);
Status run_messages(const Json& test_case);

}  // namespace mls::vectors
