// SPDX-License-Identifier: Apache-2.0
// The progress line on a terminal stays on one line within the terminal's
// width, and JSON progress holds rounded numbers and the fields scripts need.
#include "KivctlFixture.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kivctltest
{
namespace
{

// A pseudo-terminal of `columns`; kivctl's standard error goes to its slave
// side and everything it draws is read from the master side.
class Pty
{
  public:
    explicit Pty(int columns)
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            return;
        }
        m_slave = open(ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(columns);
        ws.ws_row = 24;
        ioctl(m_master, TIOCSWINSZ, &ws);
    }
    ~Pty()
    {
        CloseSlave();
        if (m_master >= 0) {
            close(m_master);
        }
    }
    bool Ok() const { return m_master >= 0 && m_slave >= 0; }
    int Slave() const { return m_slave; }
    void CloseSlave()
    {
        if (m_slave >= 0) {
            close(m_slave);
            m_slave = -1;
        }
    }
    // Everything until the last slave is closed (read gives EIO then).
    std::string ReadAll()
    {
        std::string all;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(m_master, buf, sizeof buf);
            if (n > 0) {
                all.append(buf, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return all;
            }
        }
    }

  private:
    int m_master = -1;
    int m_slave = -1;
};

// The redraws of the progress line: what follows each "\r" that starts one.
std::vector<std::string> Redraws(const std::string &screen, const std::string &op)
{
    std::vector<std::string> lines;
    for (size_t at = screen.find("\r" + op + " "); at != std::string::npos;
         at = screen.find("\r" + op + " ", at + 1)) {
        const size_t end = screen.find('\r', at + 1);
        std::string line = screen.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        const std::string clear = "\033[K";
        if (line.size() >= clear.size() &&
            line.compare(line.size() - clear.size(), clear.size(), clear) == 0) {
            line.resize(line.size() - clear.size());
        }
        lines.push_back(line);
    }
    return lines;
}

class ProgressWidthTest : public KivctlTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(ProgressWidthTest, EachRedrawStaysOnOneLineWithinTheWidth)
{
    const int columns = GetParam();
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.rateBytesPerSec = 3 << 20; // a second of progress
    StartUnits({u});
    Pty pty(columns);
    ASSERT_TRUE(pty.Ok());
    Child child({KIVCTL_PATH, "read", "127.0.0.2", "--lba", "0", "--count", "6144", "-o", "img"},
                m_dir, pty.Slave());
    pty.CloseSlave(); // the child holds it now
    std::string screen;
    std::thread reader([&] { screen = pty.ReadAll(); });
    const RunResult r = child.Wait(60000);
    reader.join();
    ASSERT_EQ(r.exitCode, 0) << screen;
    const std::vector<std::string> redraws = Redraws(screen, "read");
    ASSERT_GE(redraws.size(), 2u) << screen;
    for (const std::string &line : redraws) {
        EXPECT_LE(line.size(), static_cast<size_t>(columns - 1)) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\033'), std::string::npos) << line;
        EXPECT_NE(line.find(" MiB "), std::string::npos) << line; // bytes done of the total
        EXPECT_NE(line.find("ETA "), std::string::npos) << line;
        EXPECT_NE(line.find("bad units "), std::string::npos) << line;
        EXPECT_NE(line.find("lost "), std::string::npos) << line;
        // Every redraw has the fields of the first, in the same places.
        for (const char *label : {"ETA ", "bad units ", "lost ", "late ", "LBA ", "avg ",
                                  "status requests ", "gaps "}) {
            EXPECT_EQ(line.find(label), redraws.front().find(label)) << label << " in " << line;
        }
    }
    // The last redraw is the finished one, followed by the line's end.
    EXPECT_EQ(redraws.back().rfind("read 3.0/3.0 MiB 100.0%", 0), 0u) << redraws.back();
    // A wide terminal shows the fields a narrow one leaves out.
    const bool wide = columns >= 160;
    EXPECT_EQ(redraws.back().find("status requests ") != std::string::npos, wide) << redraws.back();
}

INSTANTIATE_TEST_SUITE_P(Terminals, ProgressWidthTest, ::testing::Values(80, 200),
                         [](const auto &info) { return std::to_string(info.param) + "Columns"; });

// A unit that falls silent for a while: the current rate falls to 0 while
// the read goes on, and every number is rounded.
TEST_F(KivctlTest, JsonProgressHasRoundedNumbersAndFallsToZeroInAStall)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.faults.To(kivsim::Kind::Data).silence.at = {300};
    u.faults.silenceMs = 3500;
    StartUnits({u});
    const RunResult r = Kivctl(
        {"read", "127.0.0.2", "--lba", "0", "--count", "4096", "-o", "img", "--progress", "json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.err);
    int objects = 0, stalled = 0;
    nlohmann::json last;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '{') {
            continue;
        }
        const nlohmann::json j = nlohmann::json::parse(line);
        ++objects;
        for (const char *key :
             {"percent", "mib_per_s", "avg_mib_per_s", "elapsed_s", "since_data_s"}) {
            const double v = j[key].get<double>();
            EXPECT_NEAR(v * 100, std::round(v * 100), 1e-6) << key << " in " << line;
            // Printed as the shortest text: at most two decimals.
            const std::string text = j[key].dump();
            const size_t dot = text.find('.');
            EXPECT_TRUE(dot == std::string::npos || text.size() - dot - 1 <= 2) << text;
        }
        EXPECT_EQ(j["unit"], "127.0.0.2");
        EXPECT_EQ(j["op"], "read");
        if (!j["done"].get<bool>() && j["mib_per_s"].get<double>() == 0.0 &&
            j["bytes"].get<int64_t>() > 0) {
            ++stalled;
            EXPECT_EQ(j["phase"], "reading");
            EXPECT_GT(j["lba"].get<int64_t>(), 0);
        }
        last = j;
    }
    EXPECT_GE(objects, 3) << r.err;
    EXPECT_GE(stalled, 1) << "the rate never fell to 0 in the stall:\n" << r.err;
    EXPECT_EQ(last["done"], true);
    EXPECT_EQ(last["phase"], "finished");
    EXPECT_EQ(last["percent"], 100);
    EXPECT_EQ(last["bad_units"], 0);
    EXPECT_EQ(last["lba"], 4096);
    EXPECT_GE(last["recovered"]["total"].get<int64_t>(), 1) << "the silence cost a resend";
    EXPECT_EQ(last["recovered"]["total"], last["recovered"]["rerequests"].get<int64_t>() +
                                              last["recovered"]["resends"].get<int64_t>());
    // The summary says so too.
    EXPECT_NE(r.out.find(", lost and asked again "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "complete\n") << r.out;
}

} // namespace
} // namespace kivctltest
