// Test access to the built speech library, loaded with dlopen as the
// program loads it, plus the signal helpers the audio tests share.
#pragma once

#include "ttsclient.h"

#include <cstdint>
#include <string>
#include <vector>

struct Client {
    decltype(&::SpLogin) login;
    decltype(&::SpGetVersion) version;
    decltype(&::TtsSessionBegin) begin;
    decltype(&::TtsTextPut) put;
    decltype(&::TtsAudioGet) get;
    decltype(&::TtsSessionEnd) end;
    decltype(&::SpLogout) logout;
};

// The library's entry points; the library is loaded on first use and the
// test fails at once when it or an entry point is missing.
const Client &client();

inline constexpr const char *kLogin = "appid =5e2d7f19, work_dir = .";
// The session text of the program, for a given speaker.
std::string sessionParams(const std::string &voice, const std::string &extra = "");

// UTF-8 to GB2312, as the program hands text over.
std::string toGb2312(const std::string &utf8);

// One TtsAudioGet as the caller saw it.
struct Fetch {
    unsigned length = 0; // bytes of its block
    int status = 0;
    int code = 0;
    double ms = 0; // its return, from just before TtsTextPut was called
};

struct Synthesis {
    int code = 0;                  // first non-zero code on the way, or 0
    std::vector<std::int16_t> pcm; // all blocks, concatenated
    int blocks = 0;                // blocks that carried audio
    std::size_t largestBlock = 0;  // in bytes
    std::vector<Fetch> fetches;    // every fetch, in order
};

// Runs one session on an active login: begin, put, fetch until the last
// block or a failure (sleeping pollMs between fetches), end.
Synthesis synthesize(const std::string &params, const std::string &text, int pollMs = 10);

// Login, synthesize, logout.
Synthesis convert(const std::string &params, const std::string &text);

double rms(const std::vector<std::int16_t> &pcm);

// Median fundamental frequency of the voiced frames, by normalised
// autocorrelation over 40 ms frames; 0 when nothing is voiced.
double medianF0(const std::vector<std::int16_t> &pcm, int rate);
