// ttsprobe-convert run as a program: from a scratch directory, with only
// the environment given here, against the fake library (whose loads it
// logs to a file) or the default library beside the program.
#include "fixture.h"

#include <string>
#include <vector>

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Written to out.wav before every row, so rows that must fail can prove the program left the
// output file untouched.
const std::string kOld = "previous conversion";
const std::string kUsage =
    "usage: ttsprobe-convert [--voice ID] TEXT_FILE OUT_WAV\n"
    "  ID: one of xiaoyan xujiu xiaoping xiaojing xuxiaobao (default xiaoyan)\n";

struct DriverRow {
    const char *name;
    std::vector<std::string> args;
    std::string text;                  // written to in.txt
    std::vector<std::string> extraEnv; // in place of the defaults of the same name
    int exitCode;
    std::string err;                   // all of stderr
    std::string loads;                 // the fake's load log
    bool wav;                          // out.wav is a new, empty WAV file; else it is kOld
};

} // namespace

// Each row runs the program in a fresh work directory with its own text, environment and expected
// exit code, stderr, load log and output file.
TEST_F(ScratchDirTest, ConvertProgramTable) {
    const std::vector<DriverRow> rows = {
        {"converts", {"in.txt", "out.wav"}, "你好\n世界", {}, 0, "", "load\n", true},
        {"speaker chosen", {"--voice", "xuxiaobao", "in.txt", "out.wav"}, "你好", {}, 0, "",
         "load\n", true},
        {"NUL refused before the library loads", {"in.txt", "out.wav"}, "你好\0世界"s, {}, 1,
         "文本含有GB2312无法表示的字符:U+0000\n", "", false},
        {"character outside GB2312 refused before the library loads", {"in.txt", "out.wav"},
         "好丂", {}, 1, "文本含有GB2312无法表示的字符:丂\n", "", false},
        {"invalid AppId refused before the library loads", {"in.txt", "out.wav"}, "你好",
         {"TTSPROBE_APPID=XYZ"}, 1, "AppId设置无效:XYZ\n", "", false},
        {"no arguments", {}, "你好", {}, 2, kUsage, "", false},
        {"one argument", {"in.txt"}, "你好", {}, 2, kUsage, "", false},
        {"unknown speaker", {"--voice", "nobody", "in.txt", "out.wav"}, "你好", {}, 2,
         "unknown speaker: nobody\n" + kUsage, "", false},
        {"missing text file", {"missing.txt", "out.wav"}, "你好", {}, 1,
         "cannot read missing.txt: No such file or directory\n", "", false},
        {"text file is a directory", {"folder", "out.wav"}, "你好", {}, 1,
         "cannot read folder: Is a directory\n", "", false},
    };
    const fs::path work = dir / "work";
    for (const DriverRow &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(work);
        // The work directory is rebuilt for every row, and "folder" exists so the row reading a
        // directory as the text file can fail.
        fs::create_directories(work / "folder");
        WriteFile(work / "in.txt", row.text);
        WriteFile(work / "out.wav", kOld);
        // The fake is the library, and its load log is kept in the work directory.
        std::vector<std::string> env = {
            "HOME=" + work.string(), "TTSPROBE_APPID=5e2d7f19",
            "TTSPROBE_LIBRARY=" + FakeModule(),
            std::string(fake::kLoadLogVariable) + "=" + (work / "loads").string()};
        for (const std::string &extra : row.extraEnv) {
            // The name keeps its '=', so "TTSPROBE_APPID=XYZ" removes only entries that begin with
            // "TTSPROBE_APPID=". An extra entry without '=' gives an empty name and would clear
            // the whole default environment.
            const std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](const std::string &e) { return e.starts_with(name); });
            env.push_back(extra);
        }

        const ProgramRun run = RunProgram(CONVERT_PROGRAM, row.args, env, work);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
        // The fake logs "load" from its load-time constructor, so an empty log shows that the
        // refusal came before the library was opened.
        EXPECT_EQ(ReadFile(work / "loads"), row.loads);
        const std::string out = ReadFile(work / "out.wav");
        // A 44-byte file with a data size of 0 and a RIFF size of 36 (44 − 8) is a header with no
        // audio after it.
        if (row.wav) {
            ASSERT_EQ(out.size(), 44u);
            EXPECT_EQ(out.substr(0, 4), "RIFF");
            EXPECT_EQ(ReadU32(out, 4), 36u);
            EXPECT_EQ(ReadU32(out, 40), 0u);
        } else {
            EXPECT_EQ(out, kOld);
        }
    }
}

// With an empty library variable, the program loads the library installed beside it; an empty load
// log shows the fake was not used.
TEST_F(ScratchDirTest, ConvertProgramWithEmptyLibraryVariableUsesTheLibraryBesideIt) {
    WriteFile("in.txt", "你好");
    const ProgramRun run = RunProgram(
        CONVERT_PROGRAM, {"in.txt", "out.wav"},
        {"HOME=" + dir.string(), "TTSPROBE_APPID=5e2d7f19", "TTSPROBE_LIBRARY=",
         std::string(fake::kLoadLogVariable) + "=" + (dir / "loads").string()},
        dir);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile("loads"), ""); // not the fake
    const std::string wav = ReadFile("out.wav");
    ASSERT_GT(wav.size(), 44u); // the stand-in library really speaks
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The data size in the header matches the file size minus the 44-byte header, so the whole
    // file was written.
    EXPECT_EQ(ReadU32(wav, 40), wav.size() - 44);
}
