#pragma once

#include "support/gbk_text.h"

#include <cstdint>
#include <memory>

// Checksums and message digests as upper-case hexadecimal text, and the RC4
// cipher the banner is stored with. The object holds nothing; operations that
// build on each other call through the object. Digest failures give the
// empty text, never an error.
class DigestRoutines {
public:
    void release() const;
    std::unique_ptr<DigestRoutines> copy() const;

    // 1 SHA-1, 2 MD2, 3 CRC-32, 4 MD4, any other kind MD5; all flags off.
    GbkText digestByKind(const Bytes& data, std::int32_t kind) const;
    // One to eight digits without leading zeros; empty data gives "".
    GbkText crc32Text(const Bytes& data, bool lowerCase = false) const;
    Bytes rc4(const Bytes& data, const GbkText& key) const;
    // Two digits per byte of the value the crypto provider reports for
    // `algorithmId`, read into a buffer of `digestLength` bytes; "" when the
    // provider refuses (unknown algorithm, buffer shorter than the digest).
    GbkText providerDigest(const Bytes& data, std::uint32_t algorithmId, std::uint32_t digestLength) const;
    // `middleSixteen` keeps digits 9 to 24 of the 32.
    GbkText md5Text(const Bytes& data, bool middleSixteen = false, bool lowerCase = false) const;
    GbkText md4Text(const Bytes& data, bool middleSixteen = false, bool lowerCase = false) const;
    GbkText md2Text(const Bytes& data, bool middleSixteen = false, bool lowerCase = false) const;
    GbkText sha1Text(const Bytes& data, bool lowerCase = false) const;
    // RC4, then two digits per byte with the last byte first.
    GbkText encipherToHex(const Bytes& data, const GbkText& key) const;
    // The inverse: digit pairs counted from the end (an odd first digit is
    // dropped), last pair first, then RC4.
    Bytes decipherFromHex(const GbkText& hex, const GbkText& key) const;
};
