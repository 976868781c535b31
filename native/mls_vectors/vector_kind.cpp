/*
 * Works out which kind of test-vector file a path holds and provides the field readers and
 * comparisons that runners use. recognise tries the file name first, then the keys of the first
 * case. The helpers turn missing or mistyped JSON fields and mismatches into Errors whose message
 * starts with the field, and main prints that message after FAIL.
 */
#include "mls_vectors/vector_kind.hpp"

#include <algorithm>

namespace mls::vectors {

const VectorKind* recognise(const std::string& file_name, const Json& cases) {
  auto stem = file_name.substr(file_name.find_last_of('/') + 1);
  if (auto dot = stem.rfind(".json"); dot != std::string::npos) stem.resize(dot);
  // '_' and '-' are treated alike on both sides, so "welcome_foo.json" matches a kind named
  // "welcome-foo".
  std::replace(stem.begin(), stem.end(), '_', '-');
  for (const auto& kind : vector_kinds()) {
    auto name = kind.name;
    std::replace(name.begin(), name.end(), '_', '-');
    if (name == stem) return &kind;
  }
  // Matching by keys needs a non-empty array whose first element is an object. The first kind in
  // vector_kinds() order whose shape keys all appear wins, and std::all_of accepts an empty key
  // list.
  if (!cases.is_array() || cases.empty() || !cases.front().is_object()) return nullptr;
  for (const auto& kind : vector_kinds()) {
    if (std::all_of(kind.shape_keys.begin(), kind.shape_keys.end(),
                    [&](const std::string& key) { return cases.front().contains(key); }))
      return &kind;
  }
  return nullptr;
}

Result<Bytes> hex_field(const Json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_string())
    return Error{key + ": missing or not a hex string"};
  auto bytes = from_hex(object.at(key).get<std::string>());
  if (!bytes) return Error{key + ": " + bytes.error().message};
  return bytes;
}

Result<std::uint64_t> number_field(const Json& object, const std::string& key) {
  // is_number_unsigned rejects negatives and floating values such as 1.0, which are then reported
  // as missing or not unsigned.
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_number_unsigned())
    return Error{key + ": missing or not an unsigned number"};
  return object.at(key).get<std::uint64_t>();
}

Status expect_bytes(const std::string& what, ByteView expected, ByteView actual) {
  // The four-iterator std::equal also fails when the lengths differ.
  if (std::equal(expected.begin(), expected.end(), actual.begin(), actual.end())) return {};
  return Error{what + ": expected " + to_hex(expected) + ", got " + to_hex(actual)};
}

Status check_cipher_suite(const Json& test_case) {
  MLS_ASSIGN(auto suite, number_field(test_case, "cipher_suite"));
  if (suite != 1) return Error{"cipher suite " + std::to_string(suite) + " is not supported"};
  return {};
}

Status expect_number(const std::string& what, std::uint64_t expected, std::uint64_t actual) {
  if (expected == actual) return {};
  return Error{what + ": expected " + std::to_string(expected) + ", got " + std::to_string(actual)};
}

}  // namespace mls::vectors
