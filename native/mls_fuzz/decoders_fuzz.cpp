// libFuzzer target for the decoders of everything that arrives from outside: MLSMessage (all wire formats),
// KeyPackage, GroupInfo, Welcome, and the ratchet tree of a GroupInfo extension. Beyond not crashing or
// leaking, whatever decodes must encode back to the very same bytes: the encoding is canonical.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mls/codec/mls_message.hpp"
#include "mls/tree/ratchet_tree.hpp"

namespace {

template <class T>
void decode_and_compare(mls::ByteView input) {
  auto value = mls::decode<T>(input);
  if (!value) return;
  auto again = mls::encode(value.value());
  if (!again || !std::equal(input.begin(), input.end(), again.value().begin(), again.value().end()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mls::ByteView input(data, size);
  decode_and_compare<mls::MLSMessage>(input);
  decode_and_compare<mls::KeyPackage>(input);
  decode_and_compare<mls::GroupInfo>(input);
  decode_and_compare<mls::Welcome>(input);
  if (auto nodes = mls::decode<mls::RatchetTreeNodes>(input)) {
    if (auto tree = mls::RatchetTree::from_nodes(std::move(nodes).value())) {
      (void)tree.value().resolution(tree.value().root());
    }
  }
  return 0;
}
