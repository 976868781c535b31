#include "mls_vectors/kinds.hpp"

namespace mls::vectors {

// To add a kind: write kinds/<name>.cpp with its runner, declare it in kinds.hpp, list it here, and register
// its file in CMakeLists.txt (MLS_VECTOR_FILES).
const std::vector<VectorKind>& vector_kinds() {
  static const std::vector<VectorKind> kinds{
      {"deserialization", {"vlbytes_header", "length"}, run_deserialization},
      {"messages", {"mls_welcome", "mls_key_package", "public_message_commit"}, run_messages},
  };
  return kinds;
}

}  // namespace mls::vectors
