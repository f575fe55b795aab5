#pragma once

#include <cstddef>
#include <string_view>

// The plain banner that support/banner.h carries enciphered, in UTF-8. To
// change the banner, edit this text, run make_banner and paste its output
// into kBannerCipherText; the banner test checks that the two agree.
inline constexpr std::string_view kBannerPlainUtf8 = "Quorvia端口映射工具 · 作者 示例工作室 · www.example.com";

// The stored banner is always this many bytes: the GBK text padded with
// zero bytes, which the reader drops again.
inline constexpr std::size_t kBannerBytes = 64;
