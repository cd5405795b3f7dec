// Start-up: fontconfig reads its configuration (a few dozen XML files) the
// first time a text is laid out, which is the largest single cost of the
// window's first paint. StartFontWarmUp() has it read on a thread of its
// own while the application object connects to the display;
// FinishFontWarmUp() waits for that before the first text is laid out, so
// the work is never done twice.
#pragma once

void StartFontWarmUp();
void FinishFontWarmUp();
