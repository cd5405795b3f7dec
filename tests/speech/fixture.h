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
