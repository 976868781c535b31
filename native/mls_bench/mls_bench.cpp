// mls-bench [--seconds N] [--repetitions R] [--sizes S,...]: prints, side by side, what OpenSSL does alone on
// one core (Ed25519 sign and verify, X25519 key generation and derivation, AES-128-GCM throughput) and what
// the library does: a 100-byte application message (PrivateMessage protect + unprotect, one signature and one
// verification each, so 1/(1/sign + 1/verify) bounds it), then commits, their processing and joins at
// 10 to 5,000 members for two tree shapes, each beside the floor those rates set (see group_bench.hpp).
//
// The machine may be shared: the rate measurements run in alternating short rounds and each reports its
// best round, so that a burst of load elsewhere does not favour one of them.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "mls/codec/mls_message.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/framing/message_protection.hpp"
#include "mls_bench/group_bench.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Operation = std::function<bool()>;

// The same 100 bytes are signed by the OpenSSL Ed25519 operations and carried as the library's
// application data, so the message bound and the library figure describe the same payload.
constexpr std::size_t kMessageLength = 100;
// Both the AES-128-GCM and the hash operations work on one buffer of this size, and main turns
// their operations per second into MB/s by multiplying by it: 10,000 buffers per second × 16,384
// bytes gives 163.84 MB/s.
constexpr std::size_t kAeadBufferLength = 16 * 1024;
// Each rate gets seconds / kRounds per round. With the default 3 seconds, every operation runs
// five rounds of 0.6 s, alternating with the others, and keeps its best round.
constexpr int kRounds = 5;

// These deleters let unique_ptr and shared_ptr release OpenSSL objects through OpenSSL's own free
// functions.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Returned when setup fails, so rate reports -1 on its first call instead of timing an operation
// that never got ready.
Operation failing() {
  return [] { return false; };
}

// Yields null if any step fails. The keygen context is freed on return, and the key is shared so
// that lambdas copying the pointer keep it alive.
std::shared_ptr<EVP_PKEY> generated_key(int type) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> keygen(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY* generated = nullptr;
  if (!keygen || EVP_PKEY_keygen_init(keygen.get()) != 1 || EVP_PKEY_keygen(keygen.get(), &generated) != 1) {
    return nullptr;
  }
  return std::shared_ptr<EVP_PKEY>(generated, PkeyDeleter{});
}

// One operation: sign a 100-byte message (verify: check its signature), the key loaded once.
Operation openssl_ed25519(bool verify) {
  auto key = generated_key(EVP_PKEY_ED25519);
  std::shared_ptr<EVP_MD_CTX> context(EVP_MD_CTX_new(), DigestContextDeleter{});
  if (!key || !context) return failing();
  mls::Bytes message(kMessageLength, 0x42);
  mls::Bytes signature(64);
  std::size_t length = signature.size();
  // Signs once during setup. A broken key or context therefore fails here, outside the timing, and
  // the verify operation has a valid signature to check.
  if (EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    return failing();
  }
  // The lambda is mutable because length and the signature buffer change between calls. The
  // context is re-initialised on every call, so each timed operation includes that initialisation.
  return [=]() mutable {
    // EVP_DigestSign writes the signature length back through length, so it is reset to the
    // buffer's 64 bytes before each call; verify passes it as the signature's length.
    length = signature.size();
    if (verify) {
      return EVP_DigestVerifyInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) ==
                 1 &&
             EVP_DigestVerify(context.get(), signature.data(), length, message.data(), message.size()) == 1;
    }
    return EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) ==
               1 &&
           EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) == 1;
  };
}

// One operation: generate an X25519 key pair.
Operation openssl_x25519_keygen() {
  std::shared_ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), PkeyContextDeleter{});
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1) return failing();
  // The generated key is freed on every call, so the loop does not accumulate keys, and the timed
  // operation includes that free.
  return [context] {
    EVP_PKEY* key = nullptr;
    const bool ok = EVP_PKEY_keygen(context.get(), &key) == 1;
    EVP_PKEY_free(key);
    return ok;
  };
}

// One operation: an X25519 shared secret with a peer, both keys loaded once.
Operation openssl_x25519_derive() {
  auto own = generated_key(EVP_PKEY_X25519);
  auto peer = generated_key(EVP_PKEY_X25519);
  if (!own || !peer) return failing();
  std::shared_ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr),
                                        PkeyContextDeleter{});
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1) {
    return failing();
  }
  // own and peer are captured so that both keys live as long as the operation whose context uses
  // them.
  return [context, own, peer, shared = mls::Bytes(32)]() mutable {
    std::size_t length = shared.size();
    return EVP_PKEY_derive(context.get(), shared.data(), &length) == 1;
  };
}

// One operation: encrypt one buffer of kAeadBufferLength bytes under a fresh nonce.
Operation openssl_aes128gcm() {
  std::shared_ptr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new(), CipherContextDeleter{});
  const mls::Bytes key(16, 1);
  // The key is set once here. Each call then passes only a new nonce, with null cipher and key, so
  // the cipher and key set at this point stay in place.
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1) {
    return failing();
  }
  // ciphertext has 16 bytes beyond the data, so the GCM tag is written just after the encrypted
  // buffer.
  return [context, nonce = mls::Bytes(12, 2), plaintext = mls::Bytes(kAeadBufferLength, 3),
          ciphertext = mls::Bytes(kAeadBufferLength + 16)]() mutable {
    // Bumping the last nonce byte on every call means successive buffers are encrypted under
    // different nonces.
    ++nonce[11];
    int written = 0;
    int final_written = 0;
    return EVP_EncryptInit_ex(context.get(), nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_EncryptUpdate(context.get(), ciphertext.data(), &written, plaintext.data(),
                             static_cast<int>(plaintext.size())) == 1 &&
           EVP_EncryptFinal_ex(context.get(), ciphertext.data() + written, &final_written) == 1 &&
           EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16,
                               ciphertext.data() + plaintext.size()) == 1;
  };
}

// One operation: hash one buffer of kAeadBufferLength bytes with `digest`.
Operation openssl_digest(const EVP_MD* digest) {
  std::shared_ptr<EVP_MD_CTX> context(EVP_MD_CTX_new(), DigestContextDeleter{});
  if (!context) return failing();
  // The 64-byte output fits SHA-512, the largest digest this is used with.
  return [context, digest, input = mls::Bytes(kAeadBufferLength, 4), output = mls::Bytes(64)]() mutable {
    unsigned int length = 0;
    return EVP_DigestInit_ex(context.get(), digest, nullptr) == 1 &&
           EVP_DigestUpdate(context.get(), input.data(), input.size()) == 1 &&
           EVP_DigestFinal_ex(context.get(), output.data(), &length) == 1;
  };
}

// A sender and a receiver in one epoch of a group of eight.
struct PrivateMessagePeers {
  // The sender and receiver each own a SecretTree built from the same encryption secret. Every
  // call consumes one generation for leaf 3 on each side, so the two trees stay in step across
  // calls.
  static constexpr std::uint32_t kLeafCount = 8;
  static constexpr std::uint32_t kSenderLeaf = 3;

  explicit PrivateMessagePeers(mls::crypto::Ed25519Signer signer) : signer(std::move(signer)) {}

  mls::crypto::Ed25519Signer signer;
  mls::Bytes encryption_secret = mls::Bytes(32, 0x11);
  mls::Bytes sender_data_secret = mls::Bytes(32, 0x12);
  mls::GroupContext group_context{mls::ProtocolVersion::mls10,
                                  mls::CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519,
                                  mls::Bytes(16, 0x13),
                                  5,
                                  mls::Bytes(32, 0x14),
                                  mls::Bytes(32, 0x15),
                                  {}};
  mls::Bytes application_data = mls::Bytes(kMessageLength, 0x42);
  mls::SecretTree sender_tree{encryption_secret, kLeafCount};
  mls::SecretTree receiver_tree{encryption_secret, kLeafCount};
};

// One operation: the sender signs, encrypts and encodes an MLSMessage; the receiver decodes, decrypts and
// verifies it.
Operation library_private_message() {
  using namespace mls;
  auto signer = crypto::Ed25519Signer::generate();
  if (!signer) return failing();
  // The peers sit behind a shared_ptr so that the secret trees keep their state from one call to
  // the next, and copies of the operation share them.
  auto peers = std::make_shared<PrivateMessagePeers>(std::move(signer.value()));
  return [peers] {
    PrivateMessagePeers& p = *peers;
    FramedContent framed{p.group_context.group_id,
                         p.group_context.epoch,
                         MemberSender{PrivateMessagePeers::kSenderLeaf},
                         {},
                         Content{p.application_data}};
    // The content is signed for the private-message wire format and then protected with the
    // sender's tree. The receiver later verifies it against the same group context.
    auto content =
        sign_content(WireFormat::mls_private_message, std::move(framed), p.group_context, p.signer);
    if (!content) return false;
    auto message = protect_private(content.value(), {p.sender_tree, p.sender_data_secret});
    if (!message) return false;
    auto wire = encode(MLSMessage{ProtocolVersion::mls10, MLSMessageBody{std::move(message.value())}});
    if (!wire) return false;

    // The message goes through a full encode and decode, so the figure includes the codec as well
    // as the cryptography.
    auto received = decode<MLSMessage>(wire.value());
    if (!received) return false;
    const auto* private_message = received.value().message.get_if<PrivateMessage>();
    if (private_message == nullptr) return false;
    auto opened = unprotect_private(*private_message, {p.receiver_tree, p.sender_data_secret});
    // The run counts as successful only if the signature verifies and the decrypted content equals
    // the bytes that were sent.
    return opened && verify_content_signature(opened.value(), p.group_context, p.signer.public_key()) &&
           *opened.value().content.content.get_if<Bytes>() == p.application_data;
  };
}

// Operations per second over about `seconds`; a negative value when an operation failed.
double rate(const Operation& operation, double seconds) {
  // The clock is read once per batch of 8 operations, keeping most clock reads out of the loop.
  // The count is divided by the real elapsed time, which can overrun the window by up to one
  // batch: 2,400 operations in 0.6 s give 4,000 per second.
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long count = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 8; ++i, ++count) {
      if (!operation()) return -1;
    }
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

void print(const char* what, double figure, const char* unit) {
  if (figure < 0) {
    std::printf("%-54s %10s\n", what, "FAILED");
  } else {
    std::printf("%-54s %10.0f %s\n", what, figure, unit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Each line as soon as it is measured: the large groups take minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double seconds = 3.0;
  int repetitions = 5;
  std::vector<std::uint32_t> sizes = {10, 100, 1000, 5000};
  // A flag given without its value falls through to the usage branch, as does any unknown
  // argument.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc) {
      // At least one repetition, so every median has a value to pick.
      repetitions = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      sizes.clear();
      // Parsing stops at the first token that is not a number or is below 2, since a group needs
      // its creator and one member; sizes read before that point are kept. "10,1,100" yields {10},
      // and "10x" also yields {10}.
      for (const char* size = argv[++i]; *size != '\0';) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(size, &end, 10);
        if (end == size || value < 2) break;
        sizes.push_back(static_cast<std::uint32_t>(value));
        size = *end == ',' ? end + 1 : end;
      }
      if (sizes.empty()) sizes = {10, 100, 1000, 5000};
    } else {
      std::fprintf(
          stderr,
          "usage: mls-bench [--seconds N] [--repetitions R] [--sizes S,...]   (N: total seconds per\n"
          "       rate, default 3; R: runs per group figure, median printed, default 5; S: group sizes,\n"
          "       default 10,100,1000,5000)\n");
      return 2;
    }
  }
  if (seconds <= 0) seconds = 3.0;

  // These indexes address both the operations array and the best array; kCount sizes them.
  enum { kSign, kVerify, kKeygen, kDerive, kAead, kSha512, kSha256, kLibrary, kCount };
  // Every operation is set up before any timing starts, so key generation and setup signing stay
  // out of the rates.
  const Operation operations[kCount] = {openssl_ed25519(false),       openssl_ed25519(true),
                                        openssl_x25519_keygen(),      openssl_x25519_derive(),
                                        openssl_aes128gcm(),          openssl_digest(EVP_sha512()),
                                        openssl_digest(EVP_sha256()), library_private_message()};
  double best[kCount] = {};
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < kCount; ++i) {
      const double figure = rate(operations[i], seconds / kRounds);
      // A failure in any round makes the entry -1, and it stays -1 for the remaining rounds.
      // Otherwise the best round wins: 4,000, 4,200 and 3,900 keep 4,200.
      best[i] = figure < 0 || best[i] < 0 ? -1 : std::max(best[i], figure);
    }
  }
  // Requiring every rate to be positive also rejects a rate of 0, which keeps the divisions below
  // from dividing by zero.
  const bool rates_ok =
      std::all_of(std::begin(best), std::end(best), [](double figure) { return figure > 0; });
  auto megabytes = [&](int which) {
    return best[which] < 0 ? -1 : best[which] * static_cast<double>(kAeadBufferLength) / 1e6;
  };
  const double aead_megabytes = megabytes(kAead);
  // Each message costs one sign plus one verify. With sign at 50,000/s and verify at 20,000/s, the
  // bound is 1/(0.00002 + 0.00005), about 14,286 per second.
  const double message_bound = rates_ok ? 1.0 / (1.0 / best[kSign] + 1.0 / best[kVerify]) : -1;

  std::printf("%-54s %10s\n", "one core (best of 5 alternating rounds)", "figure");
  print("OpenSSL Ed25519 sign, 100-byte message", best[kSign], "per second");
  print("OpenSSL Ed25519 verify, 100-byte message", best[kVerify], "per second");
  print("OpenSSL X25519 key generation", best[kKeygen], "per second");
  print("OpenSSL X25519 derivation", best[kDerive], "per second");
  print("OpenSSL AES-128-GCM, 16 KiB buffers", aead_megabytes, "MB/s");
  print("OpenSSL SHA-512, 16 KiB buffers", megabytes(kSha512), "MB/s");
  print("OpenSSL SHA-256, 16 KiB buffers", megabytes(kSha256), "MB/s");
  print("bound: 1/(1/sign + 1/verify)", message_bound, "per second");
  print("library PrivateMessage protect+unprotect, 100 bytes", best[kLibrary], "per second");
  if (rates_ok) {
    std::printf("%-54s %10.0f %%\n", "library figure against the bound",
                100.0 * best[kLibrary] / message_bound);
  }
  // The group figures use these rates as their floors, so they are skipped when any rate failed.
  if (!rates_ok) return 1;
  // The values go in the field order of Floors: the four public-key rates as operations per
  // second, then AES-128-GCM, SHA-512 and SHA-256 as bytes per second (MB/s × 1e6).
  const bool groups_ok = mls::bench::print_group_figures(
      repetitions,
      {best[kSign], best[kVerify], best[kKeygen], best[kDerive], aead_megabytes * 1e6,
       megabytes(kSha512) * 1e6, megabytes(kSha256) * 1e6},
      sizes);
  // The exit status is 0 when everything ran, 1 when a rate or group figure failed, and 2 for bad
  // arguments.
  return groups_ok ? 0 : 1;
}
