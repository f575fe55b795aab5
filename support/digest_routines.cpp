/*
 * Turns bytes into digest texts and runs RC4 with a hexadecimal text form. The MD2, MD4, MD5 and
 * SHA-1 texts share one path through the crypto provider, which yields upper-case digits or an
 * empty text on failure, and are then cut or lower-cased; CRC-32 is computed without the provider.
 * The enciphered text lists its bytes last to first, and deciphering undoes that order before
 * applying RC4 again.
 */
#include "support/digest_routines.h"

#include "support/conversion_routines.h"
#include "support/crc32.h"
#include "support/crypto_provider.h"
#include "support/rc4.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

GbkText lowerHex(GbkText text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Two-character groups counted from the end of the text, in that order (the
// last two characters first); a single character left over at the start is
// dropped.
std::vector<std::string_view> pairsFromTheEnd(std::string_view text)
{
    std::vector<std::string_view> pairs;
    for (size_t end = text.size(); end >= 2; end -= 2)
        pairs.push_back(text.substr(end - 2, 2));
    return pairs;
}

GbkText joined(const std::vector<std::string_view>& pieces, std::string_view separator)
{
    GbkText text;
    for (size_t k = 0; k < pieces.size(); ++k) {
        if (k != 0)
            text += separator;
        text += pieces[k];
    }
    return text;
}

} // namespace

void DigestRoutines::release() const
{
}

std::unique_ptr<DigestRoutines> DigestRoutines::copy() const
{
    return std::make_unique<DigestRoutines>();
}

GbkText DigestRoutines::digestByKind(const Bytes& data, std::int32_t kind) const
{
    switch (kind) {
    case 1:
        return sha1Text(data);
    case 2:
        return md2Text(data);
    case 3:
        return crc32Text(data);
    case 4:
        return md4Text(data);
    default:
        return md5Text(data);
    }
}

GbkText DigestRoutines::crc32Text(const Bytes& data, bool lowerCase) const
{
    // The checksum of no data would be 0 and read "0"; empty input gives an empty text instead.
    if (data.empty())
        return {};
    std::uint32_t crc = crc32Of(data);
    GbkText text;
    // Runs at least once so that a checksum of 0 still gives "0". Leading zeros are not written:
    // 0x00ABCDEF gives "ABCDEF".
    do {
        text.insert(text.begin(), kHexDigits[crc & 0xF]);
        crc >>= 4;
    } while (crc != 0);
    return lowerCase ? lowerHex(text) : text;
}

Bytes DigestRoutines::rc4(const Bytes& data, const GbkText& key) const
{
    return rc4Transform(data, key);
}

GbkText DigestRoutines::providerDigest(const Bytes& data, std::uint32_t algorithmId, std::uint32_t digestLength) const
{
    crypto::ProviderHandle provider = 0;
    if (!crypto::acquireContext(provider, "", "", crypto::kProvRsaFull, crypto::kCryptVerifyContext)
        && !crypto::acquireContext(provider, "", "", crypto::kProvRsaFull, 0))
        return {};

    crypto::HashHandle hash = 0;
    if (!crypto::createHash(provider, algorithmId, 0, 0, hash)) {
        crypto::releaseContext(provider, 0);
        return {};
    }
    // Empty data may come with a null pointer, which the provider accepts for length 0, so the
    // result is the digest of no bytes, not an empty text.
    if (!crypto::hashData(hash, data.data(), data.size(), 0)) {
        crypto::destroyHash(hash);
        crypto::releaseContext(provider, 0);
        return {};
    }

    // A buffer longer than the digest gives the same value, so a huge
    // digestLength need not be allocated: one of the largest digest's size
    // answers the same, and the provider still sees a short one as short.
    Bytes buffer(std::min(digestLength, crypto::kLargestDigestSize));
    std::uint32_t written = static_cast<std::uint32_t>(buffer.size());
    if (!crypto::getHashParam(hash, crypto::kHpHashVal, buffer.data(), written, 0)) {
        crypto::destroyHash(hash);
        crypto::releaseContext(provider, 0);
        return {};
    }

    GbkText text;
    // Both bounds matter: for digestLength 0 the buffer's pointer may be null, which the provider
    // takes as a size query and answers with, say, 16 although no byte was stored.
    for (std::uint32_t k = 0; k < written && k < buffer.size(); ++k) {
        text += kHexDigits[buffer[k] >> 4];
        text += kHexDigits[buffer[k] & 0xF];
    }
    crypto::destroyHash(hash);
    crypto::releaseContext(provider, 0);
    return text;
}

namespace {

GbkText shapedDigest(GbkText text, bool middleSixteen, bool lowerCase)
{
    if (text.empty())
        return text;
    // Of 32 digits this keeps the 9th to the 24th, the middle eight bytes. The size check keeps
    // substr from throwing on a start beyond the end.
    if (middleSixteen && text.size() >= 8)
        text = text.substr(8, 16);
    return lowerCase ? lowerHex(text) : text;
}

} // namespace

GbkText DigestRoutines::md5Text(const Bytes& data, bool middleSixteen, bool lowerCase) const
{
    return shapedDigest(providerDigest(data, crypto::kCalgMd5, 16), middleSixteen, lowerCase);
}

GbkText DigestRoutines::md4Text(const Bytes& data, bool middleSixteen, bool lowerCase) const
{
    return shapedDigest(providerDigest(data, crypto::kCalgMd4, 16), middleSixteen, lowerCase);
}

GbkText DigestRoutines::md2Text(const Bytes& data, bool middleSixteen, bool lowerCase) const
{
    return shapedDigest(providerDigest(data, crypto::kCalgMd2, 16), middleSixteen, lowerCase);
}

GbkText DigestRoutines::sha1Text(const Bytes& data, bool lowerCase) const
{
    const GbkText text = providerDigest(data, crypto::kCalgSha1, 20);
    return lowerCase ? lowerHex(text) : text;
}

// Cipher bytes 01 02 FF become "01 02 FF", then "0102FF", then "FF0201". The blanks must go before
// pairing, or they would be counted as digits and shift the pairs.
GbkText DigestRoutines::encipherToHex(const Bytes& data, const GbkText& key) const
{
    const ConversionRoutines conversions;
    GbkText hex = conversions.spacedHexFromBytes(rc4(data, key));
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return joined(pairsFromTheEnd(hex), "");
}

// "FF0201" is regrouped as "01 02 FF", the order in which the cipher bytes were produced, and RC4
// with the same key restores the data. With an odd number of characters the first is dropped;
// blanks in `hex` are not removed and would upset the pairing.
Bytes DigestRoutines::decipherFromHex(const GbkText& hex, const GbkText& key) const
{
    const ConversionRoutines conversions;
    return rc4(conversions.bytesFromSpacedHex(joined(pairsFromTheEnd(hex), " ")), key);
}
