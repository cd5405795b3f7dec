/*
 * Runs one conversion in a child process started through SYNTH_TOOL and reads its results back.
 * The text goes in through one scratch file and the raw samples come back through another, while
 * the tool's standard output carries the code, the block figures and one record per fetch.
 * scratchFile puts the process id in each name, so test processes running side by side never share
 * a file.
 */
#include "fresh.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

std::filesystem::path scratchFile(const std::string &name) {
    return std::filesystem::temp_directory_path() /
           ("ttsclient-test-" + std::to_string(::getpid()) + "-" + name);
}

Synthesis freshSynthesis(const std::string &params, const std::string &text, int pollMs,
                         const std::string &env) {
    const auto textFile = scratchFile("text"), pcmFile = scratchFile("pcm");
    std::ofstream(textFile, std::ios::binary) << text;
    // Both library variables are unset before `env` is applied, so only `env` can set them. `env`
    // must end with a space, and params must not hold a single quote, because they are pasted
    // between single quotes.
    const std::string cmd = "env -u TTSCLIENT_FAULTS -u TTSCLIENT_SERVICE " + env + SYNTH_TOOL +
                            " '" + params + "' " + std::to_string(pollMs) + " " +
                            textFile.string() + " " + pcmFile.string();
    Synthesis s;
    s.code = -1;
    if (FILE *pipe = ::popen(cmd.c_str(), "r")) {
        std::size_t fetches = 0;
        // The first line holds the code, the block count, the largest block and the number of
        // fetch records that follow. Any short read marks the whole run as failed with -1.
        if (std::fscanf(pipe, "%d %d %zu %zu", &s.code, &s.blocks, &s.largestBlock, &fetches) != 4)
            s.code = -1;
        for (std::size_t i = 0; i < fetches && s.code != -1; ++i) {
            Fetch f;
            if (std::fscanf(pipe, "%u %d %d %lf", &f.length, &f.status, &f.code, &f.ms) != 4)
                s.code = -1;
            s.fetches.push_back(f);
        }
        // A non-zero exit status also means failure, even when every record parsed.
        if (::pclose(pipe) != 0)
            s.code = -1;
    }
    std::ifstream in(pcmFile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The samples are read even when the tool failed. An odd trailing byte is dropped, so 7 bytes
    // give 3 samples.
    s.pcm.resize(bytes.size() / 2);
    if (!s.pcm.empty())
        std::memcpy(s.pcm.data(), bytes.data(), s.pcm.size() * 2);
    std::filesystem::remove(textFile);
    std::filesystem::remove(pcmFile);
    return s;
}
