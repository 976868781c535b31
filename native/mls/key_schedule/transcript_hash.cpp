/*
 * Computes the transcript hashes that chain commits together and the HMAC confirmation tag over
 * them. Each hash is SHA-256 of the previous hash followed by an encoded struct. The confirmed
 * hash adds the commit's wire format, content and signature; the interim hash adds the
 * confirmation tag. next_transcript_hashes computes them in that order, because the interim hash
 * is built on the confirmed one.
 */
#include "mls/key_schedule/transcript_hash.hpp"

#include "mls/codec/codec.hpp"
#include "mls/crypto/crypto.hpp"

namespace mls {
namespace {

struct ConfirmedTranscriptHashInput {
  WireFormat wire_format{};
  // Reference members avoid copying the content and signature, so the struct must not outlive the
  // commit it is built from.
  const FramedContent& content;
  const Bytes& signature;
  auto fields() const { return field_list(wire_format, content, signature); }
};

struct InterimTranscriptHashInput {
  const MAC& confirmation_tag;
  auto fields() const { return field_list(confirmation_tag); }
};

// The previous hash is placed directly before the encoding, with no length prefix of its own.
Bytes hash_of_concatenation(ByteView first, ByteView second) {
  Bytes input(first.begin(), first.end());
  input.insert(input.end(), second.begin(), second.end());
  return crypto::sha256(input);
}

}  // namespace

Result<Bytes> confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit) {
  // Only commits extend the transcript, so any other content type is an error.
  if (commit.content.content_type() != ContentType::commit) return Error{"transcript hash over a non-commit"};
  MLS_ASSIGN(const Bytes input,
             encode(ConfirmedTranscriptHashInput{commit.wire_format, commit.content, commit.auth.signature}));
  return hash_of_concatenation(interim_before, input);
}

Result<Bytes> interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  const MAC tag = to_bytes(confirmation_tag);
  MLS_ASSIGN(const Bytes input, encode(InterimTranscriptHashInput{tag}));
  return hash_of_concatenation(confirmed, input);
}

Result<TranscriptHashes> next_transcript_hashes(ByteView interim_before, const AuthenticatedContent& commit) {
  // The tag is checked first because the interim hash cannot be formed without it.
  if (!commit.auth.confirmation_tag) return Error{"commit without a confirmation tag"};
  TranscriptHashes out;
  MLS_ASSIGN(out.confirmed, confirmed_transcript_hash(interim_before, commit));
  // The interim hash takes the freshly computed confirmed hash, not interim_before.
  MLS_ASSIGN(out.interim, interim_transcript_hash(out.confirmed, *commit.auth.confirmation_tag));
  return out;
}

Bytes make_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  // The tag is keyed by the epoch's confirmation key, so a peer with different epoch secrets
  // computes a different tag for the same transcript.
  return crypto::hmac_sha256(confirmation_key, confirmed_transcript_hash);
}

bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash, ByteView tag) {
  return equal_constant_time(make_confirmation_tag(confirmation_key, confirmed_transcript_hash), tag);
}

}  // namespace mls
