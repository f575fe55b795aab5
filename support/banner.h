#pragma once

#include <string_view>

// The banner at the foot of the window is stored enciphered.
inline constexpr std::string_view BannerKey = "tepzul";
inline constexpr std::string_view BannerCipherText = "";
