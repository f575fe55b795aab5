// Prints the kBannerCipherText for a banner: the GBK form of the text (the
// built-in banner when none is given), padded with zero bytes to 64, then
// enciphered with kBannerKey.
//
//     make_banner ["banner text in UTF-8"]

#include "support/banner.h"
#include "support/digest_routines.h"
#include "support/gbk_text.h"
#include "tools/banner_source.h"

#include <cstdio>

int main(int argc, char** argv)
{
    const std::string_view plain = argc > 1 ? std::string_view(argv[1]) : kBannerPlainUtf8;
    Bytes banner = bytesFromText(gbk(plain));
    if (banner.size() > kBannerBytes) {
        std::fprintf(
            stderr, "make_banner: the banner is %zu GBK bytes, at most %zu fit\n", banner.size(), kBannerBytes);
        return 1;
    }
    banner.resize(kBannerBytes, 0);
    const DigestRoutines digests;
    std::printf("%s\n", digests.encipherToHex(banner, GbkText(kBannerKey)).c_str());
    return 0;
}
