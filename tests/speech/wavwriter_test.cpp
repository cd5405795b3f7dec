#include "fixture.h"

#include "speech/wavwriter.h"

#include <cstring>

namespace fs = std::filesystem;

TEST_F(ScratchDirTest, WavWriterLayout) {
    struct Row {
        const char *name;
        std::vector<std::uint32_t> blocks;
        std::uint32_t dataSize;
    };
    const std::vector<Row> rows = {
        {"no audio", {}, 0},
        {"100, 0, 50 bytes", {100, 0, 50}, 150},
        {"odd data size is kept, no pad byte", {3}, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile("out.wav", std::string(1000, 'x')); // replaced, not appended to
        {
            speech::WavWriter writer;
            writer.begin(speech::MakeWavHeader(), "out.wav");
            for (std::uint32_t n : row.blocks) {
                const std::vector<char> block(n, 'a');
                writer.append(block.data(), n);
            }
            writer.complete();
        }
        const std::string wav = ReadFile("out.wav");
        ASSERT_EQ(wav.size(), 44 + row.dataSize);
        static const unsigned char expected[44] = {
            'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
            16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0,
            2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
        std::string header = wav.substr(0, 44);
        std::memset(header.data() + 4, 0, 4);
        std::memset(header.data() + 40, 0, 4);
        EXPECT_EQ(std::memcmp(header.data(), expected, 44), 0);
        EXPECT_EQ(ReadU32(wav, 4), row.dataSize + 36);
        EXPECT_EQ(ReadU32(wav, 40), row.dataSize);
    }
}

TEST_F(ScratchDirTest, WavWriterCompletesOnDestructionAndRefusesSymlinks) {
    {
        speech::WavWriter writer;
        writer.begin(speech::MakeWavHeader(), "out.wav");
        writer.append("abcd", 4);
    } // no complete(): the destructor completes
    EXPECT_EQ(ReadU32(ReadFile("out.wav"), 40), 4u);

    WriteFile("target", "keep");
    fs::create_symlink("target", "link.wav");
    speech::WavWriter writer;
    EXPECT_THROW(writer.begin(speech::MakeWavHeader(), "link.wav"), speech::FileCreateError);
    EXPECT_EQ(ReadFile("target"), "keep");
}

TEST_F(ScratchDirTest, CreationErrorNamesTheFullPath) {
    speech::WavWriter writer;
    try {
        writer.begin(speech::MakeWavHeader(), "./missing/../missing/out.wav");
        ADD_FAILURE() << "no error raised";
    } catch (const speech::FileCreateError &e) {
        EXPECT_STREQ(e.what(), ("Cannot create file \"" + (dir / "missing/out.wav").string() +
                                "\". No such file or directory")
                                   .c_str());
    }
}
