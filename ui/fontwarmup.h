// Start-up: fontconfig reads its configuration (a few dozen XML files) the
// first time a text is laid out, which is the largest single cost of the
// window's first paint. StartFontWarmUp() has it read on a thread of its
// own while the application object connects to the display, and there
// chooses the window's face (WindowFace). FinishFontWarmUp() waits for that
// before the first text is laid out, so the work is never done twice, and
// returns the choice; without a warm-up started it does the work on the
// calling thread.
#pragma once

#include <string>

// The face for the window's texts: "Tahoma" when fontconfig has it;
// otherwise the sans-serif face fontconfig picks for Simplified Chinese,
// which has Latin letters and digits as well. Every text of the window is
// Chinese: with a Latin face first, Qt would build a fallback list for each
// script and load a second face before the first paint. The family is
// empty when no installed face covers Chinese.
struct WindowFace {
    std::string family;
    // fontconfig's settings for the face turn hinting off (fonts packages
    // do that for faces that look better unhinted); Qt's engine reads only
    // the hint style, so the window asks for no hinting itself.
    bool unhinted = false;
};

void StartFontWarmUp();
WindowFace FinishFontWarmUp();
