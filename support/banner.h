#pragma once

#include <string_view>

// The banner at the foot of the window is stored enciphered: 64 bytes (a GBK
// text padded with zero bytes) as RC4 under kBannerKey, written by
// encipherToHex. tools/make_banner makes this text from the plain banner in
// tools/banner_source.h; a test checks that they still agree.
inline constexpr std::string_view kBannerKey = "tepzul";
inline constexpr std::string_view kBannerCipherText
    = "0FA6C3D61ACD320D0D2ECC35FBDA7575178F7BE4A495763CFCF0892D50C48427"
      "7DB2C914B9BE37EE61A28F7A5A35C7AED6283BD38CC4CC8CEB11701ABFAEB69C";
