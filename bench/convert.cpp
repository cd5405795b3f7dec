// ttsprobe-convert: the conversion routine without the window.
//
//   ttsprobe-convert [--voice ID] TEXT_FILE OUT_WAV
//
// Reads a UTF-8 text file, prepares it as the window's Convert command does
// (CR LF line ends, GB2312; a text that GB2312 cannot hold or that holds a
// NUL is refused with the window's message, before the library loads) and
// drives the speech library through one synthesis into OUT_WAV. Messages go
// to stderr. Exit status: 0 when the file was completed, 1 on any failure,
// 2 on bad usage.
#include "speech/uSpeech.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct StderrSink final : speech::MessageSink {
    void showMessage(const std::string &text) override { std::cerr << text << '\n'; }
};

// Reads all of the file at path into text; returns 0 or the errno of the
// failure (a directory fails with EISDIR).
int ReadWholeFile(const char *path, std::string &text) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        break;
    }
    ::close(fd);
    return err;
}

int Usage() {
    std::cerr << "usage: ttsprobe-convert [--voice ID] TEXT_FILE OUT_WAV\n"
                 "  ID: one of xiaoyan xujiu xiaoping xiaojing xuxiaobao (default xiaoyan)\n";
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::string voice = "xiaoyan";
    int arg = 1;
    if (arg + 1 < argc && std::strcmp(argv[arg], "--voice") == 0) {
        voice = argv[arg + 1];
        arg += 2;
    }
    if (argc - arg != 2)
        return Usage();
    if (std::find(speech::VoiceNames.begin(), speech::VoiceNames.end(), voice) ==
        speech::VoiceNames.end()) {
        std::cerr << "unknown speaker: " << voice << '\n';
        return Usage();
    }

    std::string utf8;
    if (const int err = ReadWholeFile(argv[arg], utf8)) {
        std::cerr << "cannot read " << argv[arg] << ": " << std::strerror(err) << '\n';
        return 1;
    }

    const speech::PreparedText text = speech::PrepareText(utf8);
    if (!text.ok()) {
        std::cerr << text.refusal << '\n';
        return 1;
    }

    speech::CurrentVoice = voice;
    StderrSink sink;
    speech::ThreadSleeper sleeper;
    try {
        return speech::TextToWavFile(text.bytes.c_str(), argv[arg + 1], sink, sleeper) ? 0 : 1;
    } catch (const std::exception &e) {
        // FileError from the output file, or anything else that stopped the
        // conversion: the closing steps have run.
        std::cerr << e.what() << '\n';
        return 1;
    }
}
