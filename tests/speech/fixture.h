// Shared fixture of the core tests: a scratch directory as the current
// directory, the fake speech library, a valid AppId, and recorders for
// messages and pauses.
#pragma once

#include "fakecontrol.h"
#include "speech/host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct RecordingSink : speech::MessageSink {
    std::vector<std::string> shown;
    void showMessage(const std::string &text) override { shown.push_back(text); }
};

struct RecordingSleeper : speech::Sleeper {
    std::vector<std::chrono::milliseconds> pauses;
    void sleep(std::chrono::milliseconds d) override { pauses.push_back(d); }
};

// Path of the fake module; variant "" has every entry point, "no_X" lacks X.
std::string FakeModule(const std::string &variant = "");

// True while the shared object at path is still mapped into the process.
bool IsLoaded(const std::string &path);

std::string ReadFile(const std::filesystem::path &path);
void WriteFile(const std::filesystem::path &path, const std::string &bytes);
std::uint32_t ReadU32(const std::string &bytes, std::size_t offset);

// Another process holding an exclusive flock() on a file, as a second
// conversion would, for the lifetime of the object.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path &path);
    ~LockHolder();
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    bool locked() const { return locked_; }

private:
    int pid_ = -1;
    int release_ = -1; // closing it lets the holder go
    bool locked_ = false;
};

// A read-only mapping of zeros longer than any block, backed by nothing
// until read.
class HugeBlock {
public:
    HugeBlock();
    ~HugeBlock();
    HugeBlock(const HugeBlock &) = delete;
    HugeBlock &operator=(const HugeBlock &) = delete;
    const void *data() const { return data_; }

private:
    void *data_;
};

// Lowers the file size limit (RLIMIT_FSIZE, SIGXFSZ ignored) while it
// lives: writes past bytes come back short.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    std::uint64_t saved_[2];
};

struct ProgramRun {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out, err;
};

// Runs program with args in the directory cwd and exactly the environment
// env ("NAME=value" entries), and collects its output.
ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                      const std::vector<std::string> &env, const std::filesystem::path &cwd);

class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path dir;

private:
    std::filesystem::path previous_;
};

class ConversionTest : public ScratchDirTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs TextToWavFile on text for "./tmp.wav".
    bool convert(const std::string &text = "text");

    RecordingSink sink;
    RecordingSleeper sleeper;
};
