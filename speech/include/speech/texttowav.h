// TextToWavFile: one complete synthesis through the speech library, from a
// GB2312 text to a finished WAV file.
#pragma once

#include "speech/host.h"

#include <string>

namespace speech {

// Where the speech library is loaded from: $TTSPROBE_LIBRARY when set and
// not empty, else "libttsclient.so" through the dynamic loader (the
// program's RUNPATH; never the current directory).
std::string LibraryPath();

// The login parameter text for an AppId: "appid =<id>, work_dir = .".
std::string LoginParams(const std::string &appId);

// The session parameter text for a speaker identifier.
std::string SessionParams(const std::string &voice);

// Drives the speech library through one synthesis of text (GB2312,
// NUL-terminated; handed over unchanged) for CurrentVoice into the file at
// path. Every failure the library reports is shown through messages at
// once; the steps that depend on it are skipped; the file is completed,
// the user logged out and the library unloaded on every path.
//
// The old file at path is deleted first; a file that another conversion
// holds locked is a deletion failure and stays as it is.
//
// Returns true only when a complete file was written and the session ended
// normally. Errors of the file layer (FileError: the file cannot be
// created, a short write, audio that would take the file past the 4 GiB
// its header can describe) are raised after the file has been completed
// and the closing steps have run; so is an exception thrown by the sleeper
// (a cancelled pause), which the closing steps treat like a failure.
//
// observer, when given, sees every library call (host.h).
//
// cancel, when given, is looked at after every library call's return and
// before and after each pause. Once it is requested, the conversion makes
// no further call but the closing steps: a session still open is ended
// with "TextPutError", the user logged out (when the login entry exists and
// the login was made), the file completed if it is open, the library
// unloaded. The old file is deleted only if that step was reached before;
// no message is shown after the request; the result is false.
bool TextToWavFile(const char *text, const char *path, MessageSink &messages,
                   Sleeper &sleeper, CallObserver *observer = nullptr,
                   const Cancellation *cancel = nullptr);

} // namespace speech
