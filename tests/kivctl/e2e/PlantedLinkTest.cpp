// SPDX-License-Identifier: Apache-2.0
// Links planted where kivctl writes its files: at the names of the checksum
// and the adapter setting, and at the temporary names that the map, the
// checksum and the setting were once written under. kivctl must replace the links it finds at its
// own names and never write through any link: every link's target is left as it was.
#include "KivctlFixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace kivctltest
{
namespace
{

namespace fs = std::filesystem;

const std::string kVictimText = "a file kivctl must not touch\n";

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A victim file for each link, and the links to them at `names`.
class PlantedLinks
{
  public:
    PlantedLinks(const std::string &victimDir, const std::vector<std::string> &names)
    {
        fs::create_directories(victimDir);
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string victim = victimDir + "/victim" + std::to_string(i);
            std::ofstream(victim, std::ios::binary) << kVictimText;
            fs::create_symlink(victim, names[i]);
            m_links.push_back({names[i], victim});
        }
    }

    // Every victim holds what it held; each link still at a temporary name
    // points where it pointed.
    void ExpectUntouched(const std::vector<std::string> &replaced) const
    {
        for (const auto &[link, victim] : m_links) {
            SCOPED_TRACE(link);
            EXPECT_EQ(Slurp(victim), kVictimText);
            const bool wasReplaced =
                std::find(replaced.begin(), replaced.end(), link) != replaced.end();
            if (wasReplaced) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
            } else {
                ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
                EXPECT_EQ(fs::read_symlink(link), victim);
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::string>> m_links;
};

// Files in `dir` whose names end in ".tmp" and are not links: temporary
// files kivctl left behind.
std::vector<std::string> LeftoverTemps(const std::string &dir)
{
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
            !fs::is_symlink(e.symlink_status())) {
            left.push_back(name);
        }
    }
    return left;
}

TEST_F(KivctlTest, ReadWritesItsMapAndChecksumThroughNoPlantedLink)
{
    StartUnits({kivsim::DefaultUnit(0)});
    const std::vector<std::string> temps = {Path("img.map.tmp"), Path("img.sha256.tmp")};
    // (A map already at img.map makes a read refuse to start without --resume.)
    const std::vector<std::string> finals = {Path("img.sha256")};
    std::vector<std::string> all = temps;
    all.insert(all.end(), finals.begin(), finals.end());
    const PlantedLinks links(m_dir + "/victims", all);

    const RunResult r = Kivctl({"read", "0", "--lba", "0", "--count", "2048", "-o", "img"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile("img"), Bytes(Sim().ReadImage(0, 0, 2048)));
    EXPECT_EQ(MapRuns("img.map"), (std::vector<MapRun>{{0, uint64_t{2048} * 512, '+'}}));
    EXPECT_NE(ReadFile("img.sha256").find("  img\n"), std::string::npos);
    links.ExpectUntouched(finals);
    EXPECT_TRUE(LeftoverTemps(m_dir).empty());
}

TEST_F(KivctlTest, ConfigWritesTheAdapterSettingThroughNoPlantedLink)
{
    const std::string value = m_registry.ValuePath();
    fs::remove(value);
    const PlantedLinks links(m_dir + "/victims", {value + ".kivctl.tmp", value});

    const RunResult r = Kivctl({"config", "adapter", "127.0.0.1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(m_registry.AdapterRaw(), std::string("127.0.0.1") + '\0');
    links.ExpectUntouched({value});
    EXPECT_TRUE(LeftoverTemps(m_registry.KeyDir()).empty());
}

// Outputs that kivctl opens in place: a link at the name a user gave is
// refused, with its target named, and the target is left as it was (or, for
// a dangling link, not created).
TEST_F(KivctlTest, OutputsNamedByALinkAreRefusedAndTheTargetIsUntouched)
{
    StartUnits({kivsim::DefaultUnit(0)});
    struct Case {
        const char *name;
        std::string link;
        std::vector<std::string> args;
        bool victimExists;
    };
    const std::vector<std::string> read = {"read", "0", "--lba", "0", "--count", "64"};
    const auto with = [&](std::vector<std::string> front, std::vector<std::string> back) {
        front.insert(front.end(), back.begin(), back.end());
        return front;
    };
    const Case cases[] = {
        {"image", "unit.img", with(read, {"-o", "unit.img"}), true},
        {"image with --force", "unit.img", with(read, {"-o", "unit.img", "--force"}), true},
        {"image, the target missing", "unit.img", with(read, {"-o", "unit.img"}), false},
        {"trace file of a read", "trace.txt",
         with({"--trace", "trace.txt"}, with(read, {"-o", "own.img"})), true},
        {"trace file of list", "trace.txt", {"--trace", "trace.txt", "list"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string victim = Path("victims/" + c.link);
        fs::create_directories(Path("victims"));
        fs::remove(victim);
        if (c.victimExists) {
            std::ofstream(victim, std::ios::binary) << kVictimText;
        }
        fs::remove(Path(c.link));
        fs::create_symlink(victim, Path(c.link));

        const RunResult r = Kivctl(c.args);
        EXPECT_NE(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find(c.link + " is a symbolic link to " + victim), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("give " + victim + " itself"), std::string::npos) << r.err;
        if (c.victimExists) {
            EXPECT_EQ(Slurp(victim), kVictimText);
        } else {
            EXPECT_FALSE(fs::exists(victim));
        }
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path(c.link))));
        fs::remove(Path(c.link));
        fs::remove(Path("own.img"));
        fs::remove(Path("own.img.map"));
    }
}

} // namespace
} // namespace kivctltest
