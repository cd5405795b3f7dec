// ttsprobe-convert: the conversion routine without the window.
//
//   ttsprobe-convert [--voice ID] TEXT_FILE OUT_WAV
//
// Reads a UTF-8 text file, converts it to GB2312 and drives the speech
// library through one synthesis into OUT_WAV, exactly as the window's
// Convert command does. Messages go to stderr. Exit status: 0 when the file
// was completed, 1 on any failure, 2 on bad usage.
#include "speech/uSpeech.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

struct StderrSink final : speech::MessageSink {
    void showMessage(const std::string &text) override { std::cerr << text << '\n'; }
};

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

    std::ifstream in(argv[arg], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[arg] << ": " << std::strerror(errno) << '\n';
        return 1;
    }
    std::ostringstream utf8;
    utf8 << in.rdbuf();

    const speech::Gb2312Text text = speech::ToGb2312(utf8.str());
    if (text.bad) {
        std::cerr << "文本含有GB2312无法表示的字符:" << text.bad->character << " (character "
                  << text.bad->position << ")\n";
        return 1;
    }

    speech::CurrentVoice = voice;
    StderrSink sink;
    speech::ThreadSleeper sleeper;
    try {
        return speech::TextToWavFile(text.bytes.c_str(), argv[arg + 1], sink, sleeper) ? 0 : 1;
    } catch (const speech::FileError &e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}
