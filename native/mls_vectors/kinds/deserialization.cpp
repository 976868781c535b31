// Variable-length vector headers: decoding gives the length, encoding the length gives the header back.
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {

Status run_deserialization(const Json& test_case) {
  MLS_ASSIGN(auto header, hex_field(test_case, "vlbytes_header"));
  MLS_ASSIGN(auto length, number_field(test_case, "length"));
  Reader reader(header);
  auto decoded = reader.read_varint();
  if (reader.failed()) return reader.error();
  if (!reader.empty()) return Error{"header has bytes after the length"};
  MLS_TRY(expect_number("length", length, decoded));
  Writer writer;
  writer.write_varint(length);
  if (writer.failed()) return writer.error();
  return expect_bytes("header", header, writer.bytes());
}

}  // namespace mls::vectors
