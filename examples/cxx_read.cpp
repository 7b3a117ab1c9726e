// SPDX-License-Identifier: Apache-2.0
// A small C++ host on KivAPI.hpp: lists the units that answer, selects one,
// reads a run of 512-byte units into a file and shows the unit's summary map.
//
//   cxx_read [-u UNIT] [-t SECONDS] [LBA COUNT [FILE]]
//
// Without LBA and COUNT it only lists the units. Numbers may be decimal or,
// with 0x, hexadecimal. The library's own trace goes to standard output too
// (KIVAPI_TRACE=off silences it); the lines of this program start with
// "example:".
//
// Build with any C++17 compiler, KivAPI.h and KivAPI.hpp on the include path:
//   cl /std:c++17 /EHsc cxx_read.cpp KivAPI.lib                 (Visual C++, x86)
//   i686-w64-mingw32-g++ -std=c++17 cxx_read.cpp KivAPI.dll.a    (MinGW-w64)
//   g++ -std=c++17 cxx_read.cpp $(pkg-config --cflags --libs kivapi)   (Linux)
#include "KivAPI.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

struct Options {
    uint32_t unit = 0;
    long waitSeconds = 2;
    bool doRead = false;
    int64_t lba = 0;
    int64_t count = 0;
    const char *file = nullptr;
};

bool ParseNumber(const char *text, int64_t *out)
{
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 0);
    if (end == text || *end != '\0' || v < 0) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseOptions(int argc, char **argv, Options *o)
{
    int i = 1;
    int64_t v = 0;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!ParseNumber(argv[i + 1], &v) || v > 1000000) {
            return false;
        }
        if (std::strcmp(argv[i], "-u") == 0) {
            o->unit = static_cast<uint32_t>(v);
        } else if (std::strcmp(argv[i], "-t") == 0) {
            o->waitSeconds = static_cast<long>(v);
        } else {
            return false;
        }
    }
    if (i == argc) {
        return true;
    }
    if (argc - i < 2 || argc - i > 3 || !ParseNumber(argv[i], &o->lba) ||
        !ParseNumber(argv[i + 1], &o->count) || o->count == 0) {
        return false;
    }
    o->doRead = true;
    o->file = argc - i == 3 ? argv[i + 2] : nullptr;
    return true;
}

// The read: every block in address order, written to the file as it comes.
int ReadRun(kiv::Session &session, const Options &o)
{
    std::FILE *out = o.file != nullptr ? std::fopen(o.file, "wb") : nullptr;
    if (o.file != nullptr && out == nullptr) {
        std::printf("example: cannot open %s\n", o.file);
        return 1;
    }
    int64_t units = 0;
    int blocks = 0;
    bool written = true;
    const std::error_code ec = session.read(o.lba, o.count, [&](const kiv::Block &b) {
        if (out != nullptr && std::fwrite(b.data(), 1, b.size(), out) != b.size()) {
            written = false;
        }
        units += b.unitCount();
        ++blocks;
    });
    if (out != nullptr && std::fclose(out) != 0) {
        written = false;
    }
    std::printf("example: read %" PRId64 " units from LBA %" PRId64 " in %d blocks: %s\n", units,
                o.lba, blocks, ec ? ec.message().c_str() : "ok");
    if (!written) {
        std::printf("example: cannot write %s\n", o.file);
    }
    return ec || !written ? 1 : 0;
}

void ShowSummaryMap(kiv::Session &session)
{
    std::vector<kiv::MapEntry> map;
    const std::error_code ec = session.summaryMap(map);
    std::printf("example: summary map: %zu entries%s%s\n", map.size(), ec ? ", " : "",
                ec ? ec.message().c_str() : "");
    for (const kiv::MapEntry &e : map) {
        std::printf("example:   type %02X value %" PRId64 "\n", e.type, e.value);
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr, "usage: %s [-u UNIT] [-t SECONDS] [LBA COUNT [FILE]]\n", argv[0]);
        return 2;
    }
    std::error_code ec;
    kiv::Session session = kiv::Session::open(ec);
    if (ec) {
        std::printf("example: %s\n", ec.message().c_str());
        return 1;
    }
    const std::vector<kiv::Unit> units =
        session.waitForUnits(o.unit + 1, std::chrono::seconds(o.waitSeconds));
    std::printf("example: %zu units\n", units.size());
    for (const kiv::Unit &u : units) {
        std::printf("example: unit %u: %s %s, version %X, ZEK %X, terminal %X\n",
                    static_cast<unsigned>(u.index()), u.kivStr1().c_str(), u.kivStr2().c_str(),
                    static_cast<unsigned>(u.version()), static_cast<unsigned>(u.zek()),
                    static_cast<unsigned>(u.terminal()));
    }
    if (!o.doRead) {
        return 0;
    }
    if (const std::error_code sel = session.select(o.unit)) {
        std::printf("example: unit %u: %s\n", static_cast<unsigned>(o.unit), sel.message().c_str());
        return 1;
    }
    const int rc = ReadRun(session, o);
    ShowSummaryMap(session);
    std::fflush(stdout);
    return rc;
}
