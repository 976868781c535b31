#pragma once
// Message framing structures (RFC 9420 section 6): who sent what, how it is authenticated, and the
// PublicMessage / PrivateMessage envelopes with the plaintext structures of a PrivateMessage.

#include <array>
#include <optional>

#include "mls/codec/codec.hpp"
#include "mls/codec/group_info.hpp"
#include "mls/codec/proposals.hpp"
#include "mls/codec/types.hpp"

namespace mls {

struct MemberSender {
  std::uint32_t leaf_index = 0;
  MLS_FIELDS(leaf_index)
  bool operator==(const MemberSender&) const = default;
};

// An entry of the group's external_senders extension.
struct ExternalSenderIndex {
  std::uint32_t sender_index = 0;
  MLS_FIELDS(sender_index)
  bool operator==(const ExternalSenderIndex&) const = default;
};

struct NewMemberProposalSender {
  MLS_FIELDS()
  bool operator==(const NewMemberProposalSender&) const = default;
};

struct NewMemberCommitSender {
  MLS_FIELDS()
  bool operator==(const NewMemberCommitSender&) const = default;
};

using Sender = Select<TagList<SenderType::member, SenderType::external, SenderType::new_member_proposal,
                              SenderType::new_member_commit>,
                      MemberSender, ExternalSenderIndex, NewMemberProposalSender, NewMemberCommitSender>;

// opaque application_data<V>
using ApplicationData = Bytes;

using Content = Select<TagList<ContentType::application, ContentType::proposal, ContentType::commit>,
                       ApplicationData, Proposal, Commit>;

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  Content content;
  MLS_FIELDS(group_id, epoch, sender, authenticated_data, content)
  bool operator==(const FramedContent&) const = default;

  ContentType content_type() const { return content.tag(); }
};

struct FramedContentAuthData {
  Bytes signature;
  std::optional<MAC> confirmation_tag;  // commits only
  bool operator==(const FramedContentAuthData&) const = default;

  // The fields as they follow the content they authenticate: whether a confirmation tag is on the wire
  // depends on that content's type.
  template <class Self>
  static auto fields_after(Self& self, const Content& content) {
    return field_list(self.signature, when(self.confirmation_tag,
                                           [&content] { return content.tag() == ContentType::commit; }));
  }
};

struct AuthenticatedContent {
  WireFormat wire_format{};
  FramedContent content;
  FramedContentAuthData auth;
  MLS_FIELDS(wire_format, content, FramedContentAuthData::fields_after(auth, content.content))
  bool operator==(const AuthenticatedContent&) const = default;
};

// FramedContentTBS: what a message's signature covers. The group context is bound in for member and
// new-member-commit senders only.
struct FramedContentTBS {
  ProtocolVersion version = ProtocolVersion::mls10;
  WireFormat wire_format{};
  const FramedContent& content;
  std::optional<GroupContext> context;

  auto fields() const {
    return field_list(version, wire_format, content, when(context, [this] {
                        auto type = content.sender.tag();
                        return type == SenderType::member || type == SenderType::new_member_commit;
                      }));
  }
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  std::optional<MAC> membership_tag;  // member senders only
  MLS_FIELDS(content, FramedContentAuthData::fields_after(auth, content.content),
             when(membership_tag, [this] { return content.sender.tag() == SenderType::member; }))
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type{};
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  MLS_FIELDS(group_id, epoch, content_type, authenticated_data, encrypted_sender_data, ciphertext)
  bool operator==(const PrivateMessage&) const = default;
};

// The plaintext of PrivateMessage.ciphertext. Its content type travels in the PrivateMessage, so only the
// content's body is on the wire; zero padding follows.
struct PrivateMessageContent {
  Content content;
  FramedContentAuthData auth;
  bool operator==(const PrivateMessageContent&) const = default;
};

Result<Bytes> encode_private_message_content(const PrivateMessageContent& content, std::size_t padding);
// Accepts any amount of zero padding and refuses anything else after the authentication data.
Result<PrivateMessageContent> decode_private_message_content(ByteView plaintext, ContentType content_type);

struct PrivateContentAAD {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type{};
  Bytes authenticated_data;
  MLS_FIELDS(group_id, epoch, content_type, authenticated_data)
};

struct SenderData {
  std::uint32_t leaf_index = 0;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 4> reuse_guard{};
  MLS_FIELDS(leaf_index, generation, reuse_guard)
  bool operator==(const SenderData&) const = default;
};

struct SenderDataAAD {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type{};
  MLS_FIELDS(group_id, epoch, content_type)
};

}  // namespace mls
