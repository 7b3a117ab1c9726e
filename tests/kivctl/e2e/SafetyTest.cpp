// SPDX-License-Identifier: Apache-2.0
// A read never takes a file the user did not hand over: every refusal comes
// before the output is opened for writing, so the file's bytes and its
// modification time stay as they were. A disk that fills during a read is
// named, and the read resumes once there is room.
#include "KivctlFixture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace kivctltest
{
namespace
{

// A tmpfs of `size` at dir, in a mount namespace of this test process's own
// (each test runs in a process of its own), so nothing is mounted elsewhere.
bool MountSmallTmpfs(const std::string &dir, const std::string &size, std::string *error)
{
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *error = std::string("mount namespace: ") + std::strerror(errno);
        return false;
    }
    std::filesystem::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
        *error = std::string("tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

struct FileState {
    std::string bytes;
    timespec mtime{};
};

FileState StateOf(const std::string &path, const std::string &bytes)
{
    FileState s;
    s.bytes = bytes;
    struct stat st {
    };
    if (stat(path.c_str(), &st) == 0) {
        s.mtime = st.st_mtim;
    }
    return s;
}

struct SafetyCase {
    const char *name;
    std::string output; // -o, in the test's directory unless absolute
    std::vector<std::string> more;
    bool existing = false;       // output exists (holding "keep me") before the read
    bool map = false;            // and so does its map
    const char *tmpfs = nullptr; // output lives on a tmpfs of this size
    int code;
    const char *message;
};

void PrintTo(const SafetyCase &c, std::ostream *os)
{
    *os << c.name;
}

class SafetyTest : public KivctlTest, public ::testing::WithParamInterface<SafetyCase>
{
};

TEST_P(SafetyTest, RefusedBeforeTheFileIsOpened)
{
    const SafetyCase c = GetParam();
    std::string dir = m_dir;
    if (c.tmpfs != nullptr) {
        dir = Path("small");
        std::string error;
        ASSERT_TRUE(MountSmallTmpfs(dir, c.tmpfs, &error)) << error;
    }
    const std::string out = c.output[0] == '/' || c.output == "-" ? c.output : dir + "/" + c.output;
    if (c.existing) {
        WriteFile(out.substr(m_dir.size() + 1), {'k', 'e', 'e', 'p', ' ', 'm', 'e'});
    }
    if (out.back() == '/') {
        std::filesystem::create_directories(out);
    }
    if (c.map) {
        WriteFile(out.substr(m_dir.size() + 1) + ".map", {'#', '\n'});
    }
    // Every other file of the directory, to see that none appears or changes.
    WriteFile("neighbour", {'n'});
    const FileState before = StateOf(out, c.existing ? ReadFile(out.substr(m_dir.size() + 1)) : "");
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::recursive_directory_iterator(m_dir)) {
            names.push_back(e.path().string() + ":" +
                            std::to_string(e.is_regular_file() ? e.file_size() : 0));
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> filesBefore = listing();
    std::vector<std::string> args = {"read", "127.0.0.2", "--lba", "0", "-o", out, "--wait", "300"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const RunResult r = Kivctl(args);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(listing(), filesBefore) << "a file appeared, went or changed size";
    if (c.existing) {
        const FileState after = StateOf(out, ReadFile(out.substr(m_dir.size() + 1)));
        EXPECT_EQ(after.bytes, before.bytes);
        EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
        EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
    }
    if (c.tmpfs != nullptr) {
        umount(dir.c_str());
    }
}

const std::vector<std::string> kCount8 = {"--count", "8"};

INSTANTIATE_TEST_SUITE_P(
    Outputs, SafetyTest,
    ::testing::Values(SafetyCase{"ExistingFile", "keep.img", kCount8, true, false, nullptr, 2,
                                 "keep.img exists and has no map"},
                      SafetyCase{"ExistingFileAndMap", "keep.img", kCount8, true, true, nullptr, 2,
                                 "keep.img.map exists: add --resume"},
                      SafetyCase{"ExistingMapEvenWithForce",
                                 "keep.img",
                                 {"--count", "8", "--force"},
                                 true,
                                 true,
                                 nullptr,
                                 2,
                                 "keep.img.map exists"},
                      // More than the file system's largest file; with --force the file
                      // would be replaced, yet it is not even opened.
                      SafetyCase{"TooLargeForTheFileSystem",
                                 "keep.img",
                                 {"--count", "99999999999999", "--force"},
                                 true,
                                 false,
                                 nullptr,
                                 4,
                                 "is larger than the file system holding"},
                      SafetyCase{"NoSpace",
                                 "keep.img",
                                 {"--count", "8192", "--force"},
                                 true,
                                 false,
                                 "1m",
                                 4,
                                 "and its file system has"},
                      SafetyCase{"Device", "/dev/null", kCount8, false, false, nullptr, 2,
                                 "-o /dev/null is a device"},
                      SafetyCase{"Directory", "sub/", kCount8, false, false, nullptr, 2,
                                 "is a directory"},
                      SafetyCase{"StandardOutput", "-", kCount8, false, false, nullptr, 2,
                                 "-o - (standard output) is not supported"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KivctlTest, ForceReplacesAFileWithoutAMap)
{
    StartUnits({kivsim::DefaultUnit(0)});
    WriteFile("img", std::vector<uint8_t>(100000, 7));
    const RunResult r = Kivctl({"read", "0", "--lba", "0", "--count", "8", "-o", "img", "--force"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile("img"), Bytes(Sim().ReadImage(0, 0, 8)));
}

// The image fills the tmpfs exactly, and its map needs a page as well: the
// last block finds the disk full.
TEST_F(KivctlTest, AFullDiskNamesTheImageAndTheReadResumesOnceThereIsRoom)
{
    const std::string dir = Path("small");
    std::string error;
    ASSERT_TRUE(MountSmallTmpfs(dir, "8m", &error)) << error;
    StartUnits({kivsim::DefaultUnit(0)});
    const std::vector<std::string> args = {"read",    "0",     "--lba", "0",
                                           "--count", "16384", "-o",    dir + "/img"};
    const RunResult full = Kivctl(args);
    EXPECT_EQ(full.exitCode, 4) << full.err;
    EXPECT_NE(full.err.find("the disk that holds " + dir +
                            "/img is full: free space, then run the same command with --resume"),
              std::string::npos)
        << full.err;
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, "size=16m"), 0)
        << std::strerror(errno);
    std::vector<std::string> resume = args;
    resume.push_back("--resume");
    const RunResult again = Kivctl(resume);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(ReadFile("small/img"), Bytes(Sim().ReadImage(0, 0, 16384)));
    umount(dir.c_str());
}

} // namespace
} // namespace kivctltest
