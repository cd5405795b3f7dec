// The five speakers the program offers, and the speaker of the next
// conversion.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace speech {

// Speaker identifiers sent to the service, in the order of the window's
// speaker list: entry i of the list speaks with VoiceNames[i].
inline constexpr std::array<std::string_view, 5> VoiceNames = {
    "xiaoyan", "xujiu", "xiaoping", "xiaojing", "xuxiaobao"};

// The labels the window shows for VoiceNames, same order (UTF-8).
inline constexpr std::array<std::string_view, 5> VoiceLabels = {
    "小燕", "许久", "小萍", "小婧", "许小宝"};

// The speaker identifier for the next conversion. Empty at start; the
// Convert command sets it before every conversion, TextToWavFile reads it.
extern std::string CurrentVoice;

// Identifier at a list index; nothing for an index outside 0 to 4.
std::optional<std::string_view> VoiceName(int index);

} // namespace speech
