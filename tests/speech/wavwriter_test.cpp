/*
 * Checks the WAV writer against files in a scratch directory: each test calls begin with a
 * MakeWavHeader header and a path, appends blocks, completes explicitly or by destruction, and
 * reads the file back. The tests pin the 44-byte header with its two size fields, truncation of an
 * older file, refusal of symlinks, FIFOs, directories and locked files without changing them, the
 * full path in creation errors, and the rule that no block may take the sizes past 32 bits.
 */
#include "fixture.h"

#include "speech/wavwriter.h"

#include <cstring>
#include <functional>
#include <optional>

#include <sys/stat.h>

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
        // The 1000-byte prefill makes the size assertion fail if begin keeps old content: a kept
        // file would stay at 1000 bytes, not 44 + dataSize.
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
        // The fields at offsets 4 and 40 vary per row, so they are zeroed before the byte
        // comparison and checked on their own below.
        std::string header = wav.substr(0, 44);
        std::memset(header.data() + 4, 0, 4);
        std::memset(header.data() + 40, 0, 4);
        EXPECT_EQ(std::memcmp(header.data(), expected, 44), 0);
        // This field counts the file minus its first eight bytes: 44 + dataSize - 8. For the
        // second row that is 150 + 36 = 186.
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

    // link.wav points at a file with known content; begin must throw rather than follow the link,
    // and the target must still read "keep".
    WriteFile("target", "keep");
    fs::create_symlink("target", "link.wav");
    speech::WavWriter writer;
    EXPECT_THROW(writer.begin(speech::MakeWavHeader(), "link.wav"), speech::FileCreateError);
    EXPECT_EQ(ReadFile("target"), "keep");
}

TEST_F(ScratchDirTest, CreationErrorNamesTheFullPath) {
    speech::WavWriter writer;
    try {
        // The path passes through "missing/.." into a directory that does not exist. The message
        // must show it joined to dir and normalized to missing/out.wav, followed by the system's
        // reason.
        writer.begin(speech::MakeWavHeader(), "./missing/../missing/out.wav");
        ADD_FAILURE() << "no error raised";
    } catch (const speech::FileCreateError &e) {
        EXPECT_STREQ(e.what(), ("Cannot create file \"" + (dir / "missing/out.wav").string() +
                                "\". No such file or directory")
                                   .c_str());
    }
}

TEST_F(ScratchDirTest, BlockThatWouldTakeTheFilePast4GiBIsNotWritten) {
    // Writes stop at 1000 bytes, so a block that the writer does try to
    // write comes back short ("Stream write error" without a reason); one
    // that would pass the 32-bit sizes is refused before any byte of it is
    // written.
    struct Row {
        const char *name;
        std::vector<std::uint32_t> blocks; // the last one throws
        std::string error;
        std::uint32_t dataSize; // stated in the completed header
        std::uintmax_t fileSize;
    };
    const std::string tooBig = "Stream write error: the WAV file would pass 4 GiB";
    // The offset-4 field holds dataSize + 36 and tops out at 4294967295, so the data may total at
    // most 4294967259. Rows one and two reach exactly that (100 + 4294967159 = 4294967259), so the
    // writer tries the write and the limit cuts it short. Rows three and four are one byte over
    // and are refused, leaving 44 or 144 bytes. In the last row, 100 + 4294967295 wraps to 99 in
    // 32 bits and must still be refused.
    const std::vector<Row> rows = {
        {"block up to the last size the header can state is written", {4294967259u},
         "Stream write error", 0, 1000},
        {"after 100 bytes, up to the last size", {100, 4294967159u}, "Stream write error", 100,
         1000},
        {"one byte past the last size", {4294967260u}, tooBig, 0, 44},
        {"after 100 bytes, one byte past", {100, 4294967160u}, tooBig, 100, 144},
        {"after 100 bytes, a block whose 32-bit sum would wrap", {100, 4294967295u}, tooBig, 100,
         144},
    };
    const HugeBlock block;
    ASSERT_NE(block.data(), nullptr);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        {
            const FileSizeLimit limit(1000);
            speech::WavWriter writer;
            writer.begin(speech::MakeWavHeader(), "out.wav");
            try {
                for (std::uint32_t n : row.blocks)
                    writer.append(block.data(), n);
            } catch (const speech::StreamWriteError &e) {
                error = e.what();
            }
            writer.complete();
        }
        EXPECT_EQ(error, row.error);
        const std::string wav = ReadFile("out.wav");
        EXPECT_EQ(wav.size(), row.fileSize);
        // For the short-written rows, the header states only the earlier blocks (0 or 100) even
        // though the file holds 1000 bytes.
        EXPECT_EQ(ReadU32(wav, 40), row.dataSize);
        EXPECT_EQ(ReadU32(wav, 4), row.dataSize + 36);
    }
}

TEST_F(ScratchDirTest, BeginLeavesWhatItCannotTakeOverAsItIs) {
    const std::string held = "another conversion's file";
    struct Row {
        const char *name;
        std::function<void()> make; // puts something at out.wav
        std::string reason;         // after Cannot create file "<full path>".
    };
    const std::vector<Row> rows = {
        {"file locked by another process", [&] { WriteFile("out.wav", held); },
         "Resource temporarily unavailable"},
        {"FIFO", [] { ASSERT_EQ(mkfifo("out.wav", 0644), 0); }, "Not a regular file"},
        {"directory", [] { fs::create_directory("out.wav"); }, "Is a directory"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // remove_all, because the previous row may have left a directory here.
        fs::remove_all("out.wav");
        row.make();
        const fs::file_status before = fs::symlink_status("out.wav");
        std::optional<LockHolder> holder;
        // Only the regular-file row is locked; its "Resource temporarily unavailable" reason
        // depends on begin meeting that lock.
        if (fs::is_regular_file(before)) {
            holder.emplace("out.wav");
            ASSERT_TRUE(holder->locked());
        }
        speech::WavWriter writer;
        try {
            writer.begin(speech::MakeWavHeader(), "out.wav");
            ADD_FAILURE() << "no error raised";
        } catch (const speech::FileCreateError &e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot create file \"" + (dir / "out.wav").string() + "\". " + row.reason);
        }
        EXPECT_FALSE(writer.isOpen());
        EXPECT_EQ(fs::symlink_status("out.wav").type(), before.type());
        if (fs::is_regular_file(before)) {
            EXPECT_EQ(ReadFile("out.wav"), held);
        }
    }
}
