/*
 * Tests how the AppId setting is validated and where it comes from: the TTSPROBE_APPID variable
 * first, then ttsprobe.conf in the user's configuration directory, then the default configuration
 * installed beside the program. One test changes this process's environment and restores
 * XDG_CONFIG_HOME afterwards. The table test instead copies a probe program into a scratch prefix,
 * runs it with a chosen environment and compares its one-line report.
 */
#include "fixture.h"

#include "speech/settings.h"

#include <cstdlib>

namespace fs = std::filesystem;

// The check is strict: upper-case digits, seven or nine digits, a non-hex letter, a leading blank
// or anything pasted after the id are all refused.
TEST(AppId, OnlyEightLowerCaseHexDigitsAreValid) {
    for (const char *ok : {"5e2d7f19", "00000000", "abcdef09"})
        EXPECT_TRUE(speech::IsValidAppId(ok)) << ok;
    for (const char *bad : {"", "5E2D7F19", "5e2d7f1", "5e2d7f190", "5e2d7f1g", " 5e2d7f1",
                            "5e2d7f19, work_dir = /etc"})
        EXPECT_FALSE(speech::IsValidAppId(bad)) << bad;
}

TEST_F(ScratchDirTest, AppIdSourcesInOrder) {
    // Copied into a string because the pointer getenv returns may not survive the setenv below;
    // the variable is put back at the end of the test.
    const char *savedXdg = std::getenv("XDG_CONFIG_HOME");
    const std::string xdgBefore = savedXdg ? savedXdg : "";
    fs::create_directories(dir / "ttsprobe");
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    unsetenv("TTSPROBE_APPID");

    // The user's file, with comments and blanks around the value.
    WriteFile(dir / "ttsprobe/ttsprobe.conf", "# mine\n  AppId =  0123abcd  ; note\n");
    // The value is trimmed of blanks, and the text after a ; on its line is dropped.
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
    // found is false only when no source holds AppId at all; an invalid value still counts as
    // found, as the table rows show.
    const speech::AppIdSetting missing = speech::ReadAppIdSetting();
    EXPECT_FALSE(missing.found);
    EXPECT_FALSE(missing.valid);

    if (savedXdg)
        setenv("XDG_CONFIG_HOME", xdgBefore.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// DefaultConfigPath is derived from the running program's location, with
// share/ttsprobe/ttsprobe.conf beside its bin directory. A file that cannot be read and a missing
// key both give nullopt.
TEST(AppId, ShippedDefaultConfigurationCarriesAValidId) {
    EXPECT_EQ(speech::ReadConfigValue(SHIPPED_CONFIG, "AppId"), "5e2d7f19");
    EXPECT_EQ(speech::ReadConfigValue(SHIPPED_CONFIG, "Missing"), std::nullopt);
    EXPECT_EQ(speech::ReadConfigValue("/nonexistent/ttsprobe.conf", "AppId"), std::nullopt);
    // This program runs from <build>/tests/bin.
    EXPECT_EQ(speech::DefaultConfigPath(), TEST_BUILD_DIR "/tests/share/ttsprobe/ttsprobe.conf");
}

// Each row writes a different id into each file it enables, so the reported value shows which
// source won; dir/case is wiped first so that no earlier row's file lingers.
TEST_F(ScratchDirTest, AppIdSourceTable) {
    // A copy of the probe in <prefix>/bin finds the installed default in
    // <prefix>/share/ttsprobe; HOME and XDG_CONFIG_HOME point into the
    // scratch directory, and nothing else of the environment is passed.
    enum class Xdg { Unset, Empty, Set };
    struct Row {
        const char *name;
        const char *appIdVariable; // nullptr: unset
        Xdg xdg;
        bool xdgFile, homeFile, installedFile;
        std::string expected;
    };
    // An empty XDG_CONFIG_HOME counts as unset, but a set one whose file is missing skips
    // ~/.config and falls through to the installed default; an invalid environment value is
    // reported as found, not passed over.
    const std::vector<Row> rows = {
        {"environment first", "fedcba98", Xdg::Set, true, true, true,
         "found=1 valid=1 value=fedcba98"},
        {"environment first, refused when invalid", "5E2D7F19", Xdg::Set, true, true, true,
         "found=1 valid=0 value=5E2D7F19"},
        {"XDG_CONFIG_HOME before the installed default", nullptr, Xdg::Set, true, true, true,
         "found=1 valid=1 value=0123abcd"},
        {"~/.config when XDG_CONFIG_HOME is unset", nullptr, Xdg::Unset, true, true, true,
         "found=1 valid=1 value=89abcdef"},
        {"~/.config when XDG_CONFIG_HOME is empty", nullptr, Xdg::Empty, true, true, true,
         "found=1 valid=1 value=89abcdef"},
        {"set XDG_CONFIG_HOME without the file: ~/.config is not read", nullptr, Xdg::Set, false,
         true, true, "found=1 valid=1 value=13572468"},
        {"installed default last", nullptr, Xdg::Unset, false, false, true,
         "found=1 valid=1 value=13572468"},
        {"nowhere", nullptr, Xdg::Unset, false, false, false, "found=0 valid=0 value="},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path root = dir / "case";
        fs::remove_all(root);
        fs::create_directories(root / "prefix/bin");
        fs::create_directories(root / "prefix/share/ttsprobe");
        fs::create_directories(root / "xdg/ttsprobe");
        fs::create_directories(root / "home/.config/ttsprobe");
        // Copied rather than run from the build tree, so the default it finds is the one under
        // prefix/share.
        fs::copy_file(APPID_PROBE, root / "prefix/bin/probe");
        if (row.xdgFile)
            WriteFile(root / "xdg/ttsprobe/ttsprobe.conf",
                      "# the user's own\n\n  AppId =  0123abcd  # set by hand\n");
        if (row.homeFile)
            WriteFile(root / "home/.config/ttsprobe/ttsprobe.conf",
                      "; in the home directory\n\nAppId=89abcdef ; from home\n");
        if (row.installedFile)
            WriteFile(root / "prefix/share/ttsprobe/ttsprobe.conf",
                      "# installed with the program\n\nAppId = 13572468\n");

        // HOME is always given so that ~/.config resolves into the scratch tree; the other two
        // variables are added per row.
        std::vector<std::string> env = {"HOME=" + (root / "home").string()};
        if (row.appIdVariable)
            env.push_back(std::string("TTSPROBE_APPID=") + row.appIdVariable);
        if (row.xdg == Xdg::Empty)
            env.push_back("XDG_CONFIG_HOME=");
        if (row.xdg == Xdg::Set)
            env.push_back("XDG_CONFIG_HOME=" + (root / "xdg").string());

        const ProgramRun run = RunProgram((root / "prefix/bin/probe").string(), {}, env, root);
        // The probe must exit 0, print its report as the only line on stdout and write nothing to
        // stderr.
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, row.expected + "\n");
        EXPECT_EQ(run.err, "");
    }
}
