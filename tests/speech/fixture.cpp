#include "fixture.h"

#include "speech/voices.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dlfcn.h>

#include "speech/texttowav.h"

std::string FakeModule(const std::string &variant) {
    return std::string(FAKE_TTSCLIENT_DIR) + "/libfakettsclient" +
           (variant.empty() ? "" : "_" + variant) + ".so";
}

bool IsLoaded(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

std::string ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::uint32_t ReadU32(const std::string &bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + static_cast<std::size_t>(i)));
    return v;
}

void ScratchDirTest::SetUp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ttsprobe-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir);
}

void ScratchDirTest::TearDown() {
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir, ec);
}

void ConversionTest::SetUp() {
    ScratchDirTest::SetUp();
    fake::reset();
    setenv("TTSPROBE_LIBRARY", FakeModule().c_str(), 1);
    setenv("TTSPROBE_APPID", "5e2d7f19", 1);
    speech::CurrentVoice = "xiaoyan";
}

void ConversionTest::TearDown() {
    unsetenv("TTSPROBE_LIBRARY");
    unsetenv("TTSPROBE_APPID");
    ScratchDirTest::TearDown();
}

bool ConversionTest::convert(const std::string &text) {
    return speech::TextToWavFile(text.c_str(), "./tmp.wav", sink, sleeper);
}
