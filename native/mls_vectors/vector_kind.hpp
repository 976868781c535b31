#pragma once
// One kind of official MLS test-vector file: how to recognise it and how to run one of its cases.
// Each kind lives in kinds/<name>.cpp and is listed once in kinds.cpp.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mls/codec/bytes.hpp"
#include "mls/codec/codec.hpp"
#include "mls/codec/error.hpp"

namespace mls::vectors {

using Json = nlohmann::json;

// Runs one case; an Error says what did not match.
using CaseRunner = Status (*)(const Json& test_case);

struct VectorKind {
  std::string name;                     // the official file name without ".json"
  std::vector<std::string> shape_keys;  // keys every case of such a file has
  CaseRunner run;
};

const std::vector<VectorKind>& vector_kinds();

// The kind of a file, from its name first and from the keys of its first case otherwise.
const VectorKind* recognise(const std::string& file_name, const Json& cases);

// ---- helpers for runners --------------------------------------------------------------------------------

// A hex string field; missing, null or malformed fields are errors naming the field.
Result<Bytes> hex_field(const Json& object, const std::string& key);
Result<std::uint64_t> number_field(const Json& object, const std::string& key);
// Fails with "<what>: expected <hex>, got <hex>" unless equal.
Status expect_bytes(const std::string& what, ByteView expected, ByteView actual);
// Every file names its cipher suite; only 0x0001 is implemented.
Status check_cipher_suite(const Json& test_case);
Status expect_number(const std::string& what, std::uint64_t expected, std::uint64_t actual);

// Decodes T from the hex field and checks that encoding it again gives the same bytes.
template <class T>
Result<T> decode_round_trip(const Json& object, const std::string& key) {
  auto wire = hex_field(object, key);
  if (!wire) return wire.error();
  auto value = decode<T>(wire.value());
  if (!value) return Error{key + ": " + value.error().message};
  auto again = encode(value.value());
  if (!again) return Error{key + ": re-encoding: " + again.error().message};
  MLS_TRY(expect_bytes(key + " re-encoded", wire.value(), again.value()));
  return value;
}

}  // namespace mls::vectors
