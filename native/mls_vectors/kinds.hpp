/*
 * Declares one runner per vector kind. Each takes a single test case as JSON and returns a Status:
 * empty when every check passes, otherwise an Error from the first check that failed.
 */
#pragma once
// The runner of each vector kind, one file per kind under kinds/.

#include "mls_vectors/vector_kind.hpp"

namespace mls::vectors {

Status run_deserialization(const Json& test_case);
Status run_messages(const Json& test_case);
Status run_tree_math(const Json& test_case);
Status run_tree_validation(const Json& test_case);
Status run_tree_operations(const Json& test_case);
Status run_crypto_basics(const Json& test_case);
Status run_key_schedule(const Json& test_case);
Status run_secret_tree(const Json& test_case);
Status run_message_protection(const Json& test_case);
Status run_transcript_hashes(const Json& test_case);
Status run_psk_secret(const Json& test_case);
Status run_treekem(const Json& test_case);
Status run_welcome(const Json& test_case);
Status run_passive_client(const Json& test_case);

}  // namespace mls::vectors
