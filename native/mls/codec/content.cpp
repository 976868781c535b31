/*
 * Serialises and parses the plaintext inside a PrivateMessage ciphertext: the content body, the
 * signature, and a confirmation tag for commits only, then zero padding. The content type is never
 * written, so decoding takes it from the caller.
 */
#include "mls/codec/content.hpp"

#include <algorithm>

namespace mls {

Result<Bytes> encode_private_message_content(const PrivateMessageContent& content, std::size_t padding) {
  Writer writer;
  auto type = content.content.tag();
  encode_value(writer, field_list(select_body(content.content, [type] { return type; }),
                                  FramedContentAuthData::fields_after(content.auth, content.content)));
  if (writer.failed()) return writer.error();
  Bytes out = writer.take();
  // Resize appends the padding as zero bytes after the encoding, so a 10-byte encoding with
  // padding 6 yields 16 bytes.
  out.resize(out.size() + padding, 0);
  return out;
}

Result<PrivateMessageContent> decode_private_message_content(ByteView plaintext, ContentType content_type) {
  Reader reader(plaintext);
  PrivateMessageContent content;
  auto fields = field_list(select_body(content.content, [content_type] { return content_type; }),
                           FramedContentAuthData::fields_after(content.auth, content.content));
  decode_value(reader, fields);
  if (reader.failed()) return reader.error();
  // Every byte left after the authentication data counts as padding.
  auto padding = reader.read_raw(reader.remaining());
  if (!std::all_of(padding.begin(), padding.end(), [](std::uint8_t byte) { return byte == 0; }))
    return Error{"padding of a private message content is not all zero"};
  return content;
}

}  // namespace mls
