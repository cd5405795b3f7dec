/*
 * Chooses the window's font face with fontconfig, either on a background thread started early or
 * on the caller's thread. A function-local static WarmUp holds the thread, the chosen face and a
 * done flag. StartFontWarmUp launches chooseFace once; FinishFontWarmUp joins that thread or runs
 * chooseFace itself, then marks the work done. Both touch the state without a lock, so they are
 * called from one thread, Start before Finish.
 */
#include "fontwarmup.h"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <thread>

namespace {

struct PatternDeleter {
    void operator()(FcPattern *pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

const FcChar8 *fcString(const char *text) {
    return reinterpret_cast<const FcChar8 *>(text);
}

// The face fontconfig matches for pattern (its configuration applied), or
// null.
Pattern match(const char *pattern) {
    const Pattern wanted(FcNameParse(fcString(pattern)));
    if (!wanted || !FcConfigSubstitute(nullptr, wanted.get(), FcMatchPattern))
        return nullptr;
    // Fills in defaults such as size and weight, which FcFontMatch needs in the pattern it
    // matches.
    FcDefaultSubstitute(wanted.get());
    FcResult result = FcResultNoMatch;
    return Pattern(FcFontMatch(nullptr, wanted.get(), &result));
}

WindowFace faceOf(const FcPattern *font) {
    WindowFace face;
    FcChar8 *family = nullptr;
    if (FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch)
        return face;
    face.family = reinterpret_cast<const char *>(family);
    FcBool hinting = FcTrue;
    // Hinting counts as on when the face does not state it, so unhinted holds only when fontconfig
    // turns it off explicitly.
    face.unhinted = FcPatternGetBool(font, FC_HINTING, 0, &hinting) == FcResultMatch && !hinting;
    return face;
}

bool isFamily(const FcPattern *font, const char *family) {
    FcChar8 *name = nullptr;
    return FcPatternGetString(font, FC_FAMILY, 0, &name) == FcResultMatch &&
           FcStrCmpIgnoreCase(name, fcString(family)) == 0;
}

WindowFace chooseFace() {
    if (!FcInit())
        return {};
    // fontconfig always matches some face: the one for Tahoma counts only
    // when it is Tahoma itself, not a substitute.
    if (const Pattern tahoma = match("Tahoma"); tahoma && isFamily(tahoma.get(), "Tahoma"))
        return faceOf(tahoma.get());
    const Pattern chinese = match("sans-serif:lang=zh-cn");
    FcLangSet *languages = nullptr;
    // The match counts only when its language set fully covers zh-cn (FcLangEqual); otherwise the
    // family stays empty.
    if (!chinese || FcPatternGetLangSet(chinese.get(), FC_LANG, 0, &languages) != FcResultMatch ||
        FcLangSetHasLang(languages, fcString("zh-cn")) != FcLangEqual)
        return {};
    return faceOf(chinese.get());
}

struct WarmUp {
    std::thread thread;
    WindowFace face;
    bool done = false;
};

WarmUp &warmUp() {
    static WarmUp state;
    return state;
}

} // namespace

void StartFontWarmUp() {
    WarmUp &state = warmUp();
    // Assigning to a joinable std::thread would call std::terminate; done keeps a start after
    // Finish from redoing the work.
    if (!state.thread.joinable() && !state.done)
        state.thread = std::thread([&state] { state.face = chooseFace(); });
}

WindowFace FinishFontWarmUp() {
    WarmUp &state = warmUp();
    if (state.thread.joinable())
        state.thread.join();
    else if (!state.done)
        state.face = chooseFace();
    // Later calls find done set and no joinable thread, so they return the stored face without any
    // work.
    state.done = true;
    return state.face;
}
