// Fault injection: the rules of TTSCLIENT_FAULTS as the parser reads them,
// what a rule makes of a call, and the library's entry points failing,
// waiting and running out of memory as the rules and the allocator say.
// The library reads the variable once per process, so those rows run the
// calls in a process of their own (calls_tool.cpp).
#include "faults.h"
#include "ttsclient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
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

struct CallCase {
    const char *name;
    const char *rules; // nullptr: the variable is unset
    std::vector<Entry> calls;
    std::vector<Fault> expected; // one per call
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
        }
    }
}

// Runs ttsclient_calls with TTSCLIENT_FAULTS set to `rules` (unset for
// nullptr); its output, and "exit N" or "signal N" when it did not end
// with 0.
std::string runCalls(const char *rules, const std::vector<std::string> &ops) {
    std::string cmd = rules ? std::string("env TTSCLIENT_FAULTS='") + rules + "' "
                            : std::string("env -u TTSCLIENT_FAULTS ");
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
