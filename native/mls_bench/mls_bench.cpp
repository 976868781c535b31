// mls-bench [--seconds N]: prints, side by side, what OpenSSL does alone (Ed25519 sign+verify per second,
// AES-128-GCM throughput) and what the library does with a 100-byte application message (PrivateMessage
// protect + unprotect per second, including signing, encryption, the wire encoding and verification).
// Each PrivateMessage costs one signature and one verification, so the first figure bounds the last.
//
// The machine may be shared: the three measurements run in alternating short rounds and each reports its
// best round, so that a burst of load elsewhere does not favour one of them.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "mls/codec/mls_message.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/framing/message_protection.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Operation = std::function<bool()>;

constexpr std::size_t kMessageLength = 100;
constexpr std::size_t kAeadBufferLength = 16 * 1024;
constexpr int kRounds = 5;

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

Operation failing() {
  return [] { return false; };
}

// One operation: sign a 100-byte message and verify the signature.
Operation openssl_ed25519() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> keygen(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* generated = nullptr;
  if (!keygen || EVP_PKEY_keygen_init(keygen.get()) != 1 || EVP_PKEY_keygen(keygen.get(), &generated) != 1) {
    return failing();
  }
  std::shared_ptr<EVP_PKEY> key(generated, PkeyDeleter{});
  return [key, message = mls::Bytes(kMessageLength, 0x42), signature = mls::Bytes(64)]() mutable {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> sign(EVP_MD_CTX_new());
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> verify(EVP_MD_CTX_new());
    std::size_t length = signature.size();
    return sign && verify &&
           EVP_DigestSignInit_ex(sign.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
           EVP_DigestSign(sign.get(), signature.data(), &length, message.data(), message.size()) == 1 &&
           EVP_DigestVerifyInit_ex(verify.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) ==
               1 &&
           EVP_DigestVerify(verify.get(), signature.data(), length, message.data(), message.size()) == 1;
  };
}

// One operation: encrypt one buffer of kAeadBufferLength bytes under a fresh nonce.
Operation openssl_aes128gcm() {
  std::shared_ptr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new(), CipherContextDeleter{});
  const mls::Bytes key(16, 1);
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1) {
    return failing();
  }
  return [context, nonce = mls::Bytes(12, 2), plaintext = mls::Bytes(kAeadBufferLength, 3),
          ciphertext = mls::Bytes(kAeadBufferLength + 16)]() mutable {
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

// A sender and a receiver in one epoch of a group of eight.
struct PrivateMessagePeers {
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
  auto peers = std::make_shared<PrivateMessagePeers>(std::move(signer.value()));
  return [peers] {
    PrivateMessagePeers& p = *peers;
    FramedContent framed{p.group_context.group_id,
                         p.group_context.epoch,
                         MemberSender{PrivateMessagePeers::kSenderLeaf},
                         {},
                         Content{p.application_data}};
    auto content =
        sign_content(WireFormat::mls_private_message, std::move(framed), p.group_context, p.signer);
    if (!content) return false;
    auto message = protect_private(content.value(), {p.sender_tree, p.sender_data_secret});
    if (!message) return false;
    auto wire = encode(MLSMessage{ProtocolVersion::mls10, MLSMessageBody{std::move(message.value())}});
    if (!wire) return false;

    auto received = decode<MLSMessage>(wire.value());
    if (!received) return false;
    const auto* private_message = received.value().message.get_if<PrivateMessage>();
    if (private_message == nullptr) return false;
    auto opened = unprotect_private(*private_message, {p.receiver_tree, p.sender_data_secret});
    return opened && verify_content_signature(opened.value(), p.group_context, p.signer.public_key()) &&
           *opened.value().content.content.get_if<Bytes>() == p.application_data;
  };
}

// Operations per second over about `seconds`; a negative value when an operation failed.
double rate(const Operation& operation, double seconds) {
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
  double seconds = 3.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: mls-bench [--seconds N]   (N: total seconds per measurement, default 3)\n");
      return 2;
    }
  }
  if (seconds <= 0) seconds = 3.0;

  const Operation operations[] = {openssl_ed25519(), openssl_aes128gcm(), library_private_message()};
  double best[] = {0, 0, 0};
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < std::size(operations); ++i) {
      const double figure = rate(operations[i], seconds / kRounds);
      best[i] = figure < 0 || best[i] < 0 ? -1 : std::max(best[i], figure);
    }
  }
  const double aead_megabytes = best[1] < 0 ? -1 : best[1] * static_cast<double>(kAeadBufferLength) / 1e6;

  std::printf("%-54s %10s\n", "measurement (best of 5 alternating rounds)", "figure");
  print("OpenSSL Ed25519 sign+verify, 100-byte message", best[0], "per second");
  print("OpenSSL AES-128-GCM, 16 KiB buffers", aead_megabytes, "MB/s");
  print("library PrivateMessage protect+unprotect, 100 bytes", best[2], "per second");
  if (best[0] > 0 && best[2] >= 0) {
    std::printf("%-54s %10.0f %%\n", "library figure against the signature bound", 100.0 * best[2] / best[0]);
  }
  return best[0] < 0 || best[1] < 0 || best[2] < 0 ? 1 : 0;
}
