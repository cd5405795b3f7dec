#include "voices.h"

#include <array>

namespace ttsclient {
namespace {

// All five use the Mandarin voice that reads Latin letters as pinyin: the
// plain "cmn" voice hands the pinyin of its dictionary to the English
// rules, which spells out the tone digits. The variants give each speaker
// its own pitch band and formants:
//   f2      female, 142-220 Hz
//   f4      female, 142-200 Hz, shifted formants and a slight echo
//   belinda female, 200-247 Hz, brighter formants
//   m3      male, 80-122 Hz
//   zac     240-390 Hz with all formants raised by 45 %: a child
constexpr std::array kVoices{
    Voice{"xiaoyan", "cmn-latn-pinyin+f2"},    Voice{"xujiu", "cmn-latn-pinyin+m3"},
    Voice{"xiaoping", "cmn-latn-pinyin+f4"},   Voice{"xiaojing", "cmn-latn-pinyin+belinda"},
    Voice{"xuxiaobao", "cmn-latn-pinyin+zac"},
};

} // namespace

const Voice *findVoice(std::string_view id) {
    for (const Voice &v : kVoices)
        if (v.id == id)
            return &v;
    return nullptr;
}

} // namespace ttsclient
