// Runs one conversion through the library in a process of its own, where
// the engine starts from its initial state, and writes the audio to a file.
// espeak-ng carries some synthesis state (its pitch flutter, the gain
// control) from one text to the next, so only syntheses made from a fresh
// engine are equal to the last sample.
//
//   ttsclient_synth SESSION-PARAMS POLL-MS TEXT-FILE PCM-FILE
//
// Prints "<code> <blocks> <largest block in bytes> <fetches>", code 0 on
// success, then a line "<length> <status> <code> <ms>" for each fetch (ms
// from just before the text put); exits non-zero when the audio cannot be
// written or on bad usage.
#include "client.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SESSION-PARAMS POLL-MS TEXT-FILE PCM-FILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Synthesis s;
    if ((s.code = client().login(nullptr, nullptr, kLogin)) == 0) {
        s = synthesize(argv[1], text, std::atoi(argv[2]));
        client().logout();
    }
    std::ofstream out(argv[4], std::ios::binary);
    if (!s.pcm.empty())
        out.write(reinterpret_cast<const char *>(s.pcm.data()),
                  static_cast<std::streamsize>(s.pcm.size() * sizeof(s.pcm[0])));
    std::printf("%d %d %zu %zu\n", s.code, s.blocks, s.largestBlock, s.fetches.size());
    for (const Fetch &f : s.fetches)
        std::printf("%u %d %d %.3f\n", f.length, f.status, f.code, f.ms);
    return out ? 0 : 1;
}
