#include "fixture.h"

#include "speech/settings.h"

#include <cstdlib>

namespace fs = std::filesystem;

TEST(AppId, OnlyEightLowerCaseHexDigitsAreValid) {
    for (const char *ok : {"5e2d7f19", "00000000", "abcdef09"})
        EXPECT_TRUE(speech::IsValidAppId(ok)) << ok;
    for (const char *bad : {"", "5E2D7F19", "5e2d7f1", "5e2d7f190", "5e2d7f1g", " 5e2d7f1",
                            "5e2d7f19, work_dir = /etc"})
        EXPECT_FALSE(speech::IsValidAppId(bad)) << bad;
}

TEST_F(ScratchDirTest, AppIdSourcesInOrder) {
    const char *savedXdg = std::getenv("XDG_CONFIG_HOME");
    const std::string xdgBefore = savedXdg ? savedXdg : "";
    fs::create_directories(dir / "ttsprobe");
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    unsetenv("TTSPROBE_APPID");

    // The user's file, with comments and blanks around the value.
    WriteFile(dir / "ttsprobe/ttsprobe.conf", "# mine\n  AppId =  0123abcd  ; note\n");
    EXPECT_EQ(speech::ReadAppIdSetting().value, "0123abcd");
    EXPECT_TRUE(speech::ReadAppIdSetting().valid);

    // A value with parameters pasted in is read as it stands, and refused.
    WriteFile(dir / "ttsprobe/ttsprobe.conf", "AppId = 5e2d7f19, work_dir = /etc\n");
    EXPECT_EQ(speech::ReadAppIdSetting().value, "5e2d7f19, work_dir = /etc");
    EXPECT_FALSE(speech::ReadAppIdSetting().valid);

    // The environment wins over the file.
    setenv("TTSPROBE_APPID", "fedcba98", 1);
    EXPECT_EQ(speech::ReadAppIdSetting().value, "fedcba98");
    unsetenv("TTSPROBE_APPID");

    // No user file and no default configuration beside the test program.
    fs::remove(dir / "ttsprobe/ttsprobe.conf");
    const speech::AppIdSetting missing = speech::ReadAppIdSetting();
    EXPECT_FALSE(missing.found);
    EXPECT_FALSE(missing.valid);

    if (savedXdg)
        setenv("XDG_CONFIG_HOME", xdgBefore.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(AppId, ShippedDefaultConfigurationCarriesAValidId) {
    EXPECT_EQ(speech::ReadConfigValue(SHIPPED_CONFIG, "AppId"), "5e2d7f19");
    EXPECT_EQ(speech::ReadConfigValue(SHIPPED_CONFIG, "Missing"), std::nullopt);
    EXPECT_EQ(speech::ReadConfigValue("/nonexistent/ttsprobe.conf", "AppId"), std::nullopt);
    EXPECT_EQ(fs::path(speech::DefaultConfigPath()),
              fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                  "share/ttsprobe/ttsprobe.conf");
}
