/*
 * Feeds a mail's identifying parts to one SHA-256 context and writes the first half of the result
 * in hexadecimal. The parts, their order and their framing by AddField fix the digest: change one
 * of them and mail already delivered is no longer recognized by its digest.
 */
#include "tools/maildir/mail_digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace tq {
namespace {

constexpr size_t kDigestHexDigits = 32;

void AddField(EVP_MD_CTX* context, std::string_view field) {
  // Each field with its length first, so that no two lists of fields give
  // the same bytes.
  std::array<unsigned char, 8> length{};
  uint64_t n = field.size();
  // Lowest byte first whatever the host's byte order: 258 gives 2, 1 and six zeros. The lengths
  // keep "ab", "c" apart from "a", "bc".
  for (size_t i = 0; i < length.size(); ++i) length[i] = static_cast<unsigned char>(n >> (8 * i));
  EVP_DigestUpdate(context, length.data(), length.size());
  EVP_DigestUpdate(context, field.data(), field.size());
}

}  // namespace

std::string MailDigest(std::string_view station, std::string_view mail_name, const MailHeader& header,
                       std::string_view text) {
  std::array<uint8_t, kMailHeaderSize> header_bytes{};
  MailHeader unread = header;
  // Cleared in a copy, so the caller's header keeps its flag.
  unread.read_flag = 0;
  EncodeMailHeader(unread, header_bytes.data());

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return "";
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  AddField(context, "TQ-NET mail");
  AddField(context, station);
  AddField(context, mail_name);
  // The size is given because the encoded header may hold zero bytes.
  AddField(context, std::string_view(reinterpret_cast<const char*>(header_bytes.data()), header_bytes.size()));
  AddField(context, text);
  EVP_DigestFinal_ex(context, digest.data(), &digest_length);
  EVP_MD_CTX_free(context);

  constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Two digits to a byte, so 16 of the digest's 32 bytes are used.
  for (size_t i = 0; i < kDigestHexDigits / 2; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace tq
