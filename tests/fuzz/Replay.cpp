// Runs every file named on the command line (or found in the directories
// named) through the fuzz programs once: the seed corpus and the inputs of
// past findings, as a plain test in the ordinary build.
#include "FuzzProgram.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> files;
        if (!fs::exists(argv[i]))
            continue; // an empty directory of findings is not kept in git
        if (fs::is_directory(argv[i])) {
            for (const auto &e : fs::directory_iterator(argv[i]))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto &f : files) {
            std::ifstream in(f, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
            kivfuzz::RunProgram(bytes.data(), bytes.size());
            ++runs;
        }
    }
    std::printf("%d programs ran\n", runs);
    return runs > 0 ? 0 : 1;
}
