#pragma once
// MLSMessage (RFC 9420 section 6): the envelope of everything that travels, in its five wire formats.

#include "mls/codec/codec.hpp"
#include "mls/codec/content.hpp"
#include "mls/codec/group_info.hpp"
#include "mls/codec/leaf_node.hpp"

namespace mls {

using MLSMessageBody =
    Select<TagList<WireFormat::mls_public_message, WireFormat::mls_private_message, WireFormat::mls_welcome,
                   WireFormat::mls_group_info, WireFormat::mls_key_package>,
           PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage>;

struct MLSMessage {
  ProtocolVersion version = ProtocolVersion::mls10;
  MLSMessageBody message;
  MLS_FIELDS(version, message)
  bool operator==(const MLSMessage&) const = default;

  WireFormat wire_format() const { return message.tag(); }
};

}  // namespace mls
