// The speech conversion unit: speakers, WAV writer, text conversion and
// TextToWavFile. Plain C++, no widget headers.
#pragma once

#include "speech/fileerror.h"
#include "speech/gb2312.h"
#include "speech/host.h"
#include "speech/settings.h"
#include "speech/text.h"
#include "speech/texttowav.h"
#include "speech/voices.h"
#include "speech/wavwriter.h"
