// Fault injection: the rules of TTSCLIENT_FAULTS as the parser reads them,
// what a rule makes of a call, and the library's entry points failing,
// waiting and running out of memory as the rules and the allocator say;
// the audio actions on fetched blocks, and the service profile's pace,
// session limit and malformed form.
// The library reads the variable once per process, so those rows run the
// calls in a process of their own (calls_tool.cpp).
#include "faults.h"
#include "fresh.h"
#include "ttsclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ttsclient::Entry;
using ttsclient::Fault;
using ttsclient::FaultRules;
using ttsclient::Faults;

const char *const kNames[] = {"SpLogin",     "SpGetVersion",  "TtsSessionBegin", "TtsTextPut",
                              "TtsAudioGet", "TtsSessionEnd", "SpLogout"};

// The rules written back in their own syntax, ";" between them.
std::string render(const FaultRules &rules) {
    std::string out;
    for (size_t i = 0; i < rules.count; ++i) {
        const ttsclient::FaultRule &r = rules.rules[i];
        if (i)
            out += ";";
        out += kNames[static_cast<int>(r.entry)];
        if (r.call)
            out += "@" + std::to_string(r.call);
        if (r.audio.any())
            out += "=audio:" + std::to_string(r.audio.actions) + "/" + std::to_string(r.audio.dc);
        else
            out += r.delay ? "=delay:" + std::to_string(r.delayMs) : "=" + std::to_string(r.code);
    }
    return out;
}

struct ParseCase {
    const char *text;
    bool ok;
    const char *rules; // as render() writes them
};

TEST(FaultRules, Parser) {
    const std::vector<ParseCase> table = {
        {"", true, ""},
        {" \t ", true, ""},
        {"TtsAudioGet@3=10162", true, "TtsAudioGet@3=10162"},
        {"SpLogin=-1", true, "SpLogin=-1"},
        {"SpLogout=+7", true, "SpLogout=7"},
        {" TtsTextPut=10143 ,\tSpGetVersion@1=delay:0 ", true,
         "TtsTextPut=10143;SpGetVersion@1=delay:0"},
        {"TtsSessionBegin@1000000000000000000=2147483647", true,
         "TtsSessionBegin@1000000000000000000=2147483647"},
        {"TtsSessionEnd=-2147483648", true, "TtsSessionEnd=-2147483648"},
        {"SpLogin=delay:600000", true, "SpLogin=delay:600000"},
        {"TtsAudioGet@007=delay:05", true, "TtsAudioGet@7=delay:5"},
        // audio actions, as bits: click 1, drop 2, repeat 4, cut 8, swap 16, dc 32
        {"TtsAudioGet@3=click,TtsAudioGet=drop", true,
         "TtsAudioGet@3=audio:1/0;TtsAudioGet=audio:2/0"},
        {"TtsAudioGet@2=repeat, TtsAudioGet@4=cut ,TtsAudioGet=swap", true,
         "TtsAudioGet@2=audio:4/0;TtsAudioGet@4=audio:8/0;TtsAudioGet=audio:16/0"},
        {"TtsAudioGet=dc:-32768,TtsAudioGet=dc:32767,TtsAudioGet=dc:+5,TtsAudioGet=dc:0", true,
         "TtsAudioGet=audio:32/-32768;TtsAudioGet=audio:32/32767;TtsAudioGet=audio:32/5;"
         "TtsAudioGet=audio:32/0"},
        // malformed
        {",", false, ""},
        {"SpLogin=1,", false, ""},
        {"SpLogin=1,,SpLogout=2", false, ""},
        {"SpLogin", false, ""},
        {"SpLogin=", false, ""},
        {"=1", false, ""},
        {"splogin=1", false, ""},
        {"TtsAudioGetX=1", false, ""},
        {"TtsAudioGet @3=1", false, ""},
        {"TtsAudioGet@3 =1", false, ""},
        {"TtsAudioGet@=1", false, ""},
        {"TtsAudioGet@0=1", false, ""},
        {"TtsAudioGet@-1=1", false, ""},
        {"TtsAudioGet@1000000000000000001=1", false, ""},
        {"TtsAudioGet@18446744073709551617=1", false, ""},
        {"TtsAudioGet@3@4=1", false, ""},
        {"TtsAudioGet=0", false, ""},
        {"TtsAudioGet=-0", false, ""},
        {"TtsAudioGet=2147483648", false, ""},
        {"TtsAudioGet=-2147483649", false, ""},
        {"TtsAudioGet=12x", false, ""},
        {"TtsAudioGet=0x10", false, ""},
        {"TtsAudioGet=-", false, ""},
        {"TtsAudioGet=1=2", false, ""},
        {"TtsAudioGet=delay:", false, ""},
        {"TtsAudioGet=delay:600001", false, ""},
        {"TtsAudioGet=delay:-1", false, ""},
        {"TtsAudioGet=delay: 5", false, ""},
        {"TtsAudioGet=Delay:5", false, ""},
        {"SpLogin=1,Bogus=2", false, ""},
        {"SpLogin=click", false, ""},
        {"TtsTextPut@1=cut", false, ""},
        {"TtsAudioGet=Click", false, ""},
        {"TtsAudioGet=clicks", false, ""},
        {"TtsAudioGet=dc:", false, ""},
        {"TtsAudioGet=dc:32768", false, ""},
        {"TtsAudioGet=dc:-32769", false, ""},
        {"TtsAudioGet=dc:1.5", false, ""},
        {"TtsAudioGet=dc: 1", false, ""},
    };
    for (const ParseCase &row : table) {
        FaultRules rules;
        EXPECT_EQ(ttsclient::parseFaultRules(row.text, rules), row.ok) << row.text;
        EXPECT_EQ(render(rules), row.rules) << row.text;
    }
}

TEST(FaultRules, AtMostSixtyFourRules) {
    std::string text = "SpLogin=1";
    for (int i = 1; i < 64; ++i)
        text += ",SpLogin=1";
    FaultRules rules;
    EXPECT_TRUE(ttsclient::parseFaultRules(text, rules));
    EXPECT_FALSE(ttsclient::parseFaultRules(text + ",SpLogin=1", rules));
}

// What a call must do, as a row writes it.
struct Expected {
    unsigned delayMs = 0;
    int code = 0;
    unsigned audio = 0; // AudioAction bits
    int dc = 0;
};

struct CallCase {
    const char *name;
    const char *rules; // nullptr: the variable is unset
    std::vector<Entry> calls;
    std::vector<Expected> expected; // one per call
};

TEST(FaultRules, WhatACallMustDo) {
    const std::vector<CallCase> table = {
        {"unset", nullptr, {Entry::SpLogin}, {{0, 0}}},
        {"every call",
         "TtsTextPut=5",
         {Entry::TtsTextPut, Entry::TtsTextPut, Entry::SpLogin},
         {{0, 5}, {0, 5}, {0, 0}}},
        {"only the second call, counted per entry",
         "TtsAudioGet@2=10162",
         {Entry::TtsAudioGet, Entry::TtsSessionEnd, Entry::TtsAudioGet, Entry::TtsAudioGet},
         {{0, 0}, {0, 0}, {0, 10162}, {0, 0}}},
        {"delays add up, then the first code",
         "SpLogout=delay:10, SpLogout@1=3, SpLogout=4, SpLogout@1=delay:20",
         {Entry::SpLogout, Entry::SpLogout},
         {{30, 3}, {10, 4}}},
        {"the summed delay stops at the bound",
         "SpLogin=delay:600000,SpLogin=delay:600000",
         {Entry::SpLogin},
         {{600000, 0}}},
        {"audio actions of every matching rule add up; offsets saturate",
         "TtsAudioGet@2=click, TtsAudioGet=dc:30000, TtsAudioGet@2=dc:5000, TtsAudioGet@2=10162",
         {Entry::TtsAudioGet, Entry::TtsAudioGet, Entry::TtsAudioGet},
         {{0, 0, ttsclient::kAudioDc, 30000},
          {0, 10162, ttsclient::kAudioClick | ttsclient::kAudioDc, 32767},
          {0, 0, ttsclient::kAudioDc, 30000}}},
        {"malformed: every entry fails",
         "SpLogin=1,bogus",
         {Entry::SpLogin, Entry::SpGetVersion, Entry::TtsSessionBegin, Entry::TtsTextPut,
          Entry::TtsAudioGet, Entry::TtsSessionEnd, Entry::SpLogout},
         {{0, TTS_ERR_FAULT_RULES},
          {0, TTS_ERR_FAULT_RULES},
          {0, TTS_ERR_FAULT_RULES},
          {0, TTS_ERR_FAULT_RULES},
          {0, TTS_ERR_FAULT_RULES},
          {0, TTS_ERR_FAULT_RULES},
          {0, TTS_ERR_FAULT_RULES}}},
    };
    for (const CallCase &row : table) {
        Faults faults(row.rules);
        ASSERT_EQ(row.calls.size(), row.expected.size()) << row.name;
        for (size_t i = 0; i < row.calls.size(); ++i) {
            const Fault fault = faults.next(row.calls[i]);
            EXPECT_EQ(fault.delayMs, row.expected[i].delayMs) << row.name << ", call " << i + 1;
            EXPECT_EQ(fault.code, row.expected[i].code) << row.name << ", call " << i + 1;
            EXPECT_EQ(fault.audio.actions, row.expected[i].audio) << row.name << ", call " << i + 1;
            EXPECT_EQ(fault.audio.dc, row.expected[i].dc) << row.name << ", call " << i + 1;
        }
    }
}

// Runs ttsclient_calls with `env` ("NAME=value ...", blank-separated)
// added to an environment without TTSCLIENT_FAULTS and TTSCLIENT_SERVICE;
// its output, and "exit N" or "signal N" when it did not end with 0.
std::string runCallsIn(const std::string &env, const std::vector<std::string> &ops) {
    std::string cmd = "env -u TTSCLIENT_FAULTS -u TTSCLIENT_SERVICE " + env + " ";
    cmd += CALLS_TOOL;
    for (const std::string &op : ops)
        cmd += " '" + op + "'";
    std::string out;
    FILE *pipe = ::popen(cmd.c_str(), "r");
    if (!pipe)
        return "cannot start " + cmd;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    const int status = ::pclose(pipe);
    if (WIFSIGNALED(status))
        out += "signal " + std::to_string(WTERMSIG(status)) + "\n";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "exit " + std::to_string(WEXITSTATUS(status)) + "\n";
    return out;
}

// The same with TTSCLIENT_FAULTS set to `rules` (unset for nullptr).
std::string runCalls(const char *rules, const std::vector<std::string> &ops) {
    return runCallsIn(rules ? std::string("TTSCLIENT_FAULTS='") + rules + "'" : std::string(), ops);
}

struct LibraryCase {
    const char *name;
    const char *rules;
    std::vector<std::string> ops;
    const char *expected;
};

TEST(FaultInjection, EntryPointsFailAsTheRulesSay) {
    const std::vector<LibraryCase> table = {
        {"no variable: no faults",
         nullptr,
         {"login", "version", "begin", "put", "last", "end", "logout"},
         "SpLogin 0\nSpGetVersion 0 text\nTtsSessionBegin 0 tts-session-1\nTtsTextPut 0\n"
         "TtsAudioGet 0 status=2\nTtsSessionEnd 0\nSpLogout 0\n"},
        {"blank variable: no faults",
         " \t ",
         {"login", "version", "logout"},
         "SpLogin 0\nSpGetVersion 0 text\nSpLogout 0\n"},
        {"failed login logs nobody in",
         "SpLogin@1=10111",
         {"login", "login", "logout"},
         "SpLogin 10111\nSpLogin 0\nSpLogout 0\n"},
        {"version: NULL and the code, on the second call only",
         "SpGetVersion@2=-5",
         {"version", "version", "version"},
         "SpGetVersion 0 text\nSpGetVersion -5 null\nSpGetVersion 0 text\n"},
        {"failed session begin opens none and takes no number",
         " TtsSessionBegin@1=10125 ",
         {"login", "begin", "begin"},
         "SpLogin 0\nTtsSessionBegin 10125 null\nTtsSessionBegin 0 tts-session-1\n"},
        {"every text hand-over fails",
         "TtsTextPut=10143",
         {"login", "begin", "put", "put", "end"},
         "SpLogin 0\nTtsSessionBegin 0 tts-session-1\nTtsTextPut 10143\nTtsTextPut 10143\n"
         "TtsSessionEnd 0\n"},
        {"failed fetch: NULL, length 0, status unchanged",
         "TtsAudioGet@2=10162",
         {"login", "begin", "put", "get", "get", "get"},
         "SpLogin 0\nTtsSessionBegin 0 tts-session-1\nTtsTextPut 0\nTtsAudioGet 0\n"
         "TtsAudioGet 10162 null len=0 status=77\nTtsAudioGet 0\n"},
        {"failed session end leaves the session open",
         "TtsSessionEnd@1=1",
         {"login", "begin", "end", "begin", "end", "begin"},
         "SpLogin 0\nTtsSessionBegin 0 tts-session-1\nTtsSessionEnd 1\n"
         "TtsSessionBegin 10131 null\nTtsSessionEnd 0\nTtsSessionBegin 0 tts-session-2\n"},
        {"failed logout stays logged in; extreme codes",
         "SpLogout@1=2147483647, SpLogin@2=-2147483648",
         {"login", "logout", "logout", "login"},
         "SpLogin 0\nSpLogout 2147483647\nSpLogout 0\nSpLogin -2147483648\n"},
        {"malformed rule: every entry fails with its own code",
         "TtsAudioGet@0=10162",
         {"login", "version", "begin", "put", "get", "end", "logout"},
         "SpLogin 10171\nSpGetVersion 10171 null\nTtsSessionBegin 10171 null\nTtsTextPut 10171\n"
         "TtsAudioGet 10171 null len=0 status=77\nTtsSessionEnd 10171\nSpLogout 10171\n"},
        {"empty item is malformed",
         "SpLogin=1,,SpLogout=2",
         {"login", "version"},
         "SpLogin 10171\nSpGetVersion 10171 null\n"},
        {"calls counted across threads",
         "SpGetVersion@4000000=9",
         {"versions", "version"},
         "SpGetVersion 9 x1\nSpGetVersion 0 text\n"},
        {"a delayed fetch holds no lock: other calls run meanwhile",
         "TtsAudioGet@1=delay:2000",
         {"login", "begin", "put", "bg-get", "login", "version", "join", "end"},
         "SpLogin 0\nTtsSessionBegin 0 tts-session-1\nTtsTextPut 0\n"
         "SpLogin 10102 (get waiting)\nSpGetVersion 0 text (get waiting)\nTtsAudioGet 0\n"
         "TtsSessionEnd 0\n"},
    };
    for (const LibraryCase &row : table)
        EXPECT_EQ(runCalls(row.rules, row.ops), row.expected) << row.name;
}

// No exception leaves the library: an allocation failing inside a call
// comes back as TTS_ERR_OUT_OF_RESOURCES, the call changes nothing, and
// the next call works.
TEST(FaultInjection, NoMemoryIsACode) {
    const std::vector<LibraryCase> table = {
        {"login text parsing",
         nullptr,
         {"nomem", "login=appid=5e2d7f19,work_dir=/tmp/./././././././.", "login"},
         "SpLogin 10163\nSpLogin 0\n"},
        {"session begin",
         nullptr,
         {"login", "nomem", "begin", "begin"},
         "SpLogin 0\nTtsSessionBegin 10163 null\nTtsSessionBegin 0 tts-session-1\n"},
        {"text hand-over",
         nullptr,
         {"login", "begin", "nomem", "put", "put", "last"},
         "SpLogin 0\nTtsSessionBegin 0 tts-session-1\nTtsTextPut 10163\nTtsTextPut 0\n"
         "TtsAudioGet 0 status=2\n"},
    };
    for (const LibraryCase &row : table)
        EXPECT_EQ(runCalls(row.rules, row.ops), row.expected) << row.name;
}

} // namespace

// ---- The audio actions, the service profile's pace and its session limit,
// against the real library in processes of their own.

namespace {

const std::string kShortText = "晓看天色暮看云，行也思君。";
const std::string kParams = sessionParams("xiaoyan");

std::int16_t swapped(std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
}

// The samples of each fetch that brought a block, in order, with the
// number (from 1) of the fetch that brought it.
struct Block {
    std::size_t fetch;
    std::vector<std::int16_t> samples;
    int status;
};

std::vector<Block> blocksOf(const Synthesis &s) {
    std::vector<Block> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < s.fetches.size(); ++i) {
        const Fetch &f = s.fetches[i];
        if (f.code != 0 || f.length == 0)
            continue;
        const auto from = s.pcm.begin() + static_cast<std::ptrdiff_t>(at);
        out.push_back({i + 1, {from, from + f.length / 2}, f.status});
        at += f.length / 2;
    }
    return out;
}

std::vector<std::int16_t> join(const std::vector<Block> &blocks, std::size_t from, std::size_t to) {
    std::vector<std::int16_t> out;
    for (std::size_t i = from; i < to; ++i)
        out.insert(out.end(), blocks[i].samples.begin(), blocks[i].samples.end());
    return out;
}

std::vector<std::int16_t> slice(const std::vector<std::int16_t> &v, std::size_t from,
                                std::size_t count) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from),
            v.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

struct ActionCase {
    const char *name;
    const char *service; // TTSCLIENT_SERVICE
    const char *rule;    // TTSCLIENT_FAULTS
    std::size_t fetch;   // the N of the rule
    // What the spoiled block must be, given the clean audio at its place
    // and the block delivered before it.
    void (*expect)(const std::vector<std::int16_t> &clean, const std::vector<std::int16_t> &got,
                   const std::vector<std::int16_t> &previous);
};

// Each action, on the N-th fetch of a session streamed in 100 ms blocks,
// against the same text without the fault: the blocks before and after it
// are the clean audio, and the block itself is as the action says. A fetch
// without a block, as when no audio is due yet, hands the action on.
TEST(AudioFaults, EachActionSpoilsOneBlockAsItSays) {
    const Synthesis clean = freshSynthesis(kParams, toGb2312(kShortText), 10);
    ASSERT_EQ(clean.code, 0);
    ASSERT_GT(clean.pcm.size(), 16000u);
    const std::vector<ActionCase> table = {
        {"drop: a run of zeros as long as the block", "block=100", "TtsAudioGet@3=drop", 3,
         [](const auto &want, const auto &got, const auto &) {
             EXPECT_EQ(got.size(), want.size());
             EXPECT_EQ(got, std::vector<std::int16_t>(want.size(), 0));
         }},
        {"swap: every byte pair swapped", "block=100", "TtsAudioGet@4=swap", 4,
         [](const auto &want, const auto &got, const auto &) {
             ASSERT_EQ(got.size(), want.size());
             for (std::size_t i = 0; i < got.size(); ++i)
                 ASSERT_EQ(got[i], swapped(want[i])) << "sample " << i;
         }},
        {"dc: the offset added, saturating", "block=100", "TtsAudioGet@5=dc:30000", 5,
         [](const auto &want, const auto &got, const auto &) {
             ASSERT_EQ(got.size(), want.size());
             bool saturated = false;
             for (std::size_t i = 0; i < got.size(); ++i) {
                 const int sum = want[i] + 30000;
                 ASSERT_EQ(got[i], sum > 32767 ? 32767 : sum) << "sample " << i;
                 saturated = saturated || sum > 32767;
             }
             EXPECT_TRUE(saturated) << "no sample reached full scale: pick a louder block";
         }},
        {"click: the first sample full scale against its neighbour", "block=100",
         "TtsAudioGet@3=click", 3,
         [](const auto &want, const auto &got, const auto &) {
             ASSERT_EQ(got.size(), want.size());
             ASSERT_GT(got.size(), 1u);
             EXPECT_EQ(got[0], want[1] < 0 ? 32767 : -32768);
             EXPECT_EQ(slice(got, 1, got.size() - 1), slice(want, 1, want.size() - 1));
         }},
        {"repeat: the previous block again, in place of this one", "block=100",
         "TtsAudioGet@3=repeat", 3,
         [](const auto &, const auto &got, const auto &previous) {
             EXPECT_FALSE(got.empty());
             EXPECT_EQ(got, previous);
         }},
        {"repeat on the first block waits for a second one", "block=100,first=150",
         "TtsAudioGet@1=repeat", 1,
         [](const auto &, const auto &got, const auto &previous) {
             EXPECT_FALSE(got.empty());
             EXPECT_EQ(got, previous);
         }},
        {"drop on a fetch before the first audio takes the first block", "block=100,first=150",
         "TtsAudioGet@1=drop", 1,
         [](const auto &want, const auto &got, const auto &) {
             EXPECT_EQ(got, std::vector<std::int16_t>(want.size(), 0));
         }},
        {"cut: this block is the last", "block=100", "TtsAudioGet@3=cut", 3,
         [](const auto &want, const auto &got, const auto &) {
             EXPECT_EQ(got, slice(want, 0, got.size()));
         }},
        {"the fast path too: one action on the one block", "", "TtsAudioGet@1=drop", 1,
         [](const auto &want, const auto &got, const auto &) {
             EXPECT_EQ(got, std::vector<std::int16_t>(want.size(), 0));
         }},
    };
    for (const ActionCase &row : table) {
        SCOPED_TRACE(row.name);
        const std::string env = std::string("TTSCLIENT_SERVICE='") + row.service +
                                "' TTSCLIENT_FAULTS='" + row.rule + "' ";
        const Synthesis s = freshSynthesis(kParams, toGb2312(kShortText), 10, env);
        ASSERT_EQ(s.code, 0);
        const std::vector<Block> blocks = blocksOf(s);
        const bool repeat = std::string(row.rule).find("repeat") != std::string::npos;
        const bool cut = std::string(row.rule).find("cut") != std::string::npos;
        // The spoiled block: the first from the N-th fetch on (with one
        // before it, for a repeat).
        std::size_t k = 0;
        while (k < blocks.size() && (blocks[k].fetch < row.fetch || (repeat && k == 0)))
            ++k;
        ASSERT_LT(k, blocks.size());
        if (row.fetch == 1 && std::string(row.service).find("first") != std::string::npos) {
            EXPECT_GT(blocks[0].fetch, 1u) << "the first fetch brought audio: nothing handed on";
        }
        const auto head = join(blocks, 0, k);
        const auto tail = join(blocks, k + 1, blocks.size());
        const auto &got = blocks[k].samples;
        ASSERT_LE(head.size() + tail.size(), clean.pcm.size());
        EXPECT_EQ(head, slice(clean.pcm, 0, head.size()));
        if (cut) {
            EXPECT_EQ(blocks[k].status, TTS_STATUS_LAST_BLOCK);
            EXPECT_EQ(s.fetches.size(), blocks[k].fetch) << "a fetch after the last block";
            EXPECT_TRUE(tail.empty());
            EXPECT_LT(head.size() + got.size(), clean.pcm.size());
            row.expect(slice(clean.pcm, head.size(), clean.pcm.size() - head.size()), got, {});
            continue;
        }
        EXPECT_EQ(tail, slice(clean.pcm, clean.pcm.size() - tail.size(), tail.size()));
        const std::size_t middle = clean.pcm.size() - head.size() - tail.size();
        row.expect(slice(clean.pcm, head.size(), middle), got,
                   k > 0 ? blocks[k - 1].samples : std::vector<std::int16_t>());
    }
}

// A click on every block of a session: each block's first sample goes to
// full scale against the sign of the sample after it, whichever that is,
// and the rest of the block is the clean audio.
TEST(AudioFaults, ClickTakesTheSignOfEachNeighbour) {
    const Synthesis clean = freshSynthesis(kParams, toGb2312(kShortText), 10);
    const Synthesis s =
        freshSynthesis(kParams, toGb2312(kShortText), 10,
                       "TTSCLIENT_SERVICE=block=20 TTSCLIENT_FAULTS=TtsAudioGet=click ");
    ASSERT_EQ(clean.code, 0);
    ASSERT_EQ(s.code, 0);
    ASSERT_EQ(s.pcm.size(), clean.pcm.size());
    int up = 0, down = 0;
    std::size_t at = 0;
    for (const Block &b : blocksOf(s)) {
        ASSERT_FALSE(b.samples.empty());
        // A block of one sample is its own neighbour.
        const std::int16_t neighbour = clean.pcm[b.samples.size() > 1 ? at + 1 : at];
        EXPECT_EQ(b.samples[0], neighbour < 0 ? 32767 : -32768) << "block at sample " << at;
        EXPECT_EQ(slice(b.samples, 1, b.samples.size() - 1),
                  slice(clean.pcm, at + 1, b.samples.size() - 1))
            << "block at sample " << at;
        (neighbour < 0 ? up : down) += 1;
        at += b.samples.size();
    }
    EXPECT_GT(up, 0);
    EXPECT_GT(down, 0);
}

// Delivery under a fixed profile, judged from the fetches' trace by order
// and by the bounds the profile sets, which hold however slow the machine:
// no fetch that returned before `first` brought audio, none brought more
// than `block`, audio never ran ahead of `rate` since `first`, and the
// samples are those of the fast path.
TEST(ServicePace, BlocksAndPaceStayWithinTheProfile) {
    const std::string text = toGb2312(kShortText);
    const Synthesis fast = freshSynthesis(kParams, text, 10);
    const Synthesis paced = freshSynthesis(
        kParams, text, 20, "TTSCLIENT_SERVICE=first=200,rate=5,block=300,jitter=40,seed=3 ");
    ASSERT_EQ(fast.code, 0);
    ASSERT_EQ(paced.code, 0);
    EXPECT_TRUE(paced.pcm == fast.pcm);
    ASSERT_FALSE(paced.fetches.empty());
    EXPECT_EQ(paced.fetches[0].length, 0u);
    double bytes = 0;
    for (const Fetch &f : paced.fetches) {
        bytes += f.length;
        EXPECT_LE(f.length, 300u * 32) << "at " << f.ms << " ms";
        if (f.ms < 200) {
            EXPECT_EQ(f.length, 0u) << "audio at " << f.ms << " ms, before first=200";
        } else {
            EXPECT_LE(bytes, 5 * (f.ms - 200) * 32) << "ahead of rate=5 at " << f.ms << " ms";
        }
    }
    EXPECT_GE(paced.blocks, 3);
    EXPECT_EQ(paced.fetches.back().status, TTS_STATUS_LAST_BLOCK);
}

// A folder of its own for XDG_RUNTIME_DIR, so that parallel tests never
// share session slots.
struct RuntimeDir {
    RuntimeDir() {
        char name[] = "/tmp/ttsclient-test-XXXXXX";
        path = ::mkdtemp(name) ? name : "";
    }
    ~RuntimeDir() {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
    std::string path;
};

// The first session of a process gives the same bytes in every process,
// with or without a profile: a profile changes when audio arrives, never
// what it is.
TEST(ServicePace, FreshProcessesGiveTheSameBytes) {
    const std::string text = toGb2312(kShortText);
    const Synthesis a = freshSynthesis(sessionParams("xujiu"), text, 10);
    const Synthesis b = freshSynthesis(sessionParams("xujiu"), text, 10);
    const RuntimeDir runtime; // the preset takes a session slot
    ASSERT_FALSE(runtime.path.empty());
    const Synthesis online =
        freshSynthesis(sessionParams("xujiu"), text, 150,
                       "XDG_RUNTIME_DIR=" + runtime.path + " TTSCLIENT_SERVICE=online,seed=11 ");
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(online.code, 0);
    ASSERT_FALSE(a.pcm.empty());
    EXPECT_TRUE(a.pcm == b.pcm);
    EXPECT_TRUE(a.pcm == online.pcm);
    EXPECT_GT(online.blocks, a.blocks);
}

TEST(ServiceSessions, LimitCountsWithinAProcess) {
    const RuntimeDir runtime;
    ASSERT_FALSE(runtime.path.empty());
    const std::string env = "XDG_RUNTIME_DIR=" + runtime.path + " TTSCLIENT_SERVICE=sessions=1 ";
    EXPECT_EQ(
        runCallsIn(env, {"login", "begin", "begin", "end", "begin", "logout", "login", "begin"}),
        "SpLogin 0\nTtsSessionBegin 0 tts-session-1\nTtsSessionBegin 10131 null\n"
        "TtsSessionEnd 0\nTtsSessionBegin 0 tts-session-2\nSpLogout 0\nSpLogin 0\n"
        "TtsSessionBegin 0 tts-session-3\n");
    // The slots live in a private folder of the runtime folder.
    struct stat st {};
    ASSERT_EQ(::stat((runtime.path + "/ttsclient").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The slots' folder must be the user's private one: a folder others may
// enter is refused, and no session opens.
TEST(ServiceSessions, FolderOthersMayEnterIsRefused) {
    const RuntimeDir runtime;
    ASSERT_FALSE(runtime.path.empty());
    ASSERT_EQ(::mkdir((runtime.path + "/ttsclient").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((runtime.path + "/ttsclient").c_str(), 0755), 0);
    EXPECT_EQ(runCallsIn("XDG_RUNTIME_DIR=" + runtime.path + " TTSCLIENT_SERVICE=sessions=4 ",
                         {"login", "begin"}),
              "SpLogin 0\nTtsSessionBegin 10163 null\n");
}

// Process A holds the one session of AppId 5e2d7f19; B, with the same
// limit, is refused; a process without a limit and another AppId are not;
// once A is killed, its slot is free again.
TEST(ServiceSessions, LimitSpansProcessesAndSurvivesACrash) {
    const RuntimeDir runtime;
    ASSERT_FALSE(runtime.path.empty());
    const std::string env =
        "XDG_RUNTIME_DIR=" + runtime.path + " TTSCLIENT_SERVICE=online,sessions=1 ";
    const std::string out = runtime.path + "/a.out";
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const pid_t a = ::fork();
    ASSERT_GE(a, 0);
    if (a == 0) {
        ::dup2(input[0], 0);
        ::close(input[1]);
        const std::string cmd = "exec env " + env + CALLS_TOOL + " login begin wait end >" + out;
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    // On once A has its session (or has ended).
    std::string held;
    for (int status = 0; held.find("TtsSessionBegin") == std::string::npos;) {
        if (::waitpid(a, &status, WNOHANG) == a) {
            FAIL() << "A ended early: " << held;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream in(out);
        held.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(held, "SpLogin 0\nTtsSessionBegin 0 tts-session-1\n");

    EXPECT_EQ(runCallsIn(env, {"login", "begin"}), "SpLogin 0\nTtsSessionBegin 10135 null\n");
    EXPECT_EQ(runCallsIn(env, {"login=appid=12345678,work_dir=.", "begin"}),
              "SpLogin 0\nTtsSessionBegin 0 tts-session-1\n");
    EXPECT_EQ(
        runCallsIn("XDG_RUNTIME_DIR=" + runtime.path + " TTSCLIENT_SERVICE=online,sessions=2 ",
                   {"login", "begin"}),
        "SpLogin 0\nTtsSessionBegin 0 tts-session-1\n");
    EXPECT_EQ(runCallsIn("XDG_RUNTIME_DIR=" + runtime.path + " TTSCLIENT_SERVICE=block=100 ",
                         {"login", "begin"}),
              "SpLogin 0\nTtsSessionBegin 0 tts-session-1\n");

    ::kill(a, SIGKILL);
    int status = 0;
    ::waitpid(a, &status, 0);
    ::close(input[1]);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(runCallsIn(env, {"login", "begin", "end"}),
              "SpLogin 0\nTtsSessionBegin 0 tts-session-1\nTtsSessionEnd 0\n");
}

TEST(ServiceProfile, MalformedFailsEveryEntryPoint) {
    EXPECT_EQ(runCallsIn("TTSCLIENT_SERVICE=online,rate=fast ",
                         {"login", "version", "begin", "put", "get", "end", "logout"}),
              "SpLogin 10172\nSpGetVersion 10172 null\nTtsSessionBegin 10172 null\n"
              "TtsTextPut 10172\nTtsAudioGet 10172 null len=0 status=77\nTtsSessionEnd 10172\n"
              "SpLogout 10172\n");
    // A malformed fault rule is named first.
    EXPECT_EQ(runCallsIn("TTSCLIENT_SERVICE=bogus=1 TTSCLIENT_FAULTS=bogus ", {"login"}),
              "SpLogin 10171\n");
}

} // namespace
