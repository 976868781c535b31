#pragma once
// Transcript hashes and the confirmation tag (RFC 9420 section 8.2): each commit extends the confirmed
// transcript hash with its content and signature, and the interim one with its confirmation tag.

#include "mls/codec/bytes.hpp"
#include "mls/codec/content.hpp"

namespace mls {

struct TranscriptHashes {
  Bytes confirmed;
  Bytes interim;
};

// confirmed_transcript_hash of the epoch that `commit` starts, from the previous interim hash.
Result<Bytes> confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit);
Result<Bytes> interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);
// Both hashes after `commit`, whose auth data must carry its confirmation tag.
Result<TranscriptHashes> next_transcript_hashes(ByteView interim_before, const AuthenticatedContent& commit);

Bytes make_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);
bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash, ByteView tag);

}  // namespace mls
