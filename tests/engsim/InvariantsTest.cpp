// SPDX-License-Identifier: Apache-2.0
// The checks themselves: each catches the fault it is there for, and lets
// the sound outcome pass, so that a clean run means something.
#include "Invariants.h"

#include "Runner.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace
{

// Feeds hand-made operations and blocks to the checks and compares the invariant names that come
// back with the expected ones. The fixture holds a unit model whose send callback drops its
// datagrams, so what the checks look at is the unit's stored bytes. Write copies its data out of
// that store, which makes an operation a perfect match until a test breaks one thing in it. End
// runs CheckEnd and keeps just the names, so the wording of a failure's detail can change freely.
struct Fixture {
    sim::EventQueue queue;
    sim::UnitModel unit{queue, sim::UnitKind{}, sim::Random(7), [](sim::Datagram) {}};

    sim::Op Write(int64_t lba, int64_t count, int32_t result, int64_t flipUnit = -1)
    {
        sim::Op op;
        op.kind = sim::OpKind::Write;
        op.lba = lba;
        op.count = count;
        op.result = result;
        const sim::Space *s = unit.SpaceFor(512);
        op.data.assign(s->Unit(lba), s->Unit(lba) + count * 512);
        // flipUnit is an absolute address, not an offset: with lba 10 and flipUnit 11 the byte at
        // 512 changes, the first of the second unit. It must lie within the operation, or the
        // index leaves the data.
        if (flipUnit >= 0)
            op.data[static_cast<size_t>((flipUnit - lba) * 512)] ^= 0xFF;
        return op;
    }
    std::vector<std::string> End(const sim::Op &op)
    {
        std::vector<sim::Failure> out;
        sim::CheckEnd(op, unit, nullptr, out);
        std::vector<std::string> names;
        for (const sim::Failure &f : out)
            names.push_back(f.invariant);
        return names;
    }
};

using Names = std::vector<std::string>;

TEST(SimInvariants, WritesAgainstTheStore)
{
    Fixture f;
    // Names units 12 and 13, the last two of the four written from 10, so a flip at 12 falls
    // inside the run and one at 10 outside it.
    const std::string run12 = "\nWrite not proven: LBA=12 Count=2\n";
    struct Case {
        const char *what;
        sim::Op op;
        Names want;
    };
    Case cases[] = {
        {"stored, 0", f.Write(10, 4, 0), {}},
        {"a unit not stored, 0", f.Write(10, 4, 0, 11), {"write.stored"}},
        {"not stored inside a named run", f.Write(10, 4, KIV_RESULT_UNPROVED, 12), {}},
        {"not stored outside the runs",
         f.Write(10, 4, KIV_RESULT_UNPROVED, 10),
         {"write.unproved"}},
        {"unproved without a run", f.Write(10, 4, KIV_RESULT_UNPROVED), {"write.unproved"}},
        {"0 with a run named", f.Write(10, 4, 0), {"write.unproved"}},
        {"an error claims nothing", f.Write(10, 4, 33, 10), {}},
    };
    // Rows are picked by index, counted from 0; a row inserted above them must move these numbers
    // too.
    cases[2].op.trace = cases[3].op.trace = cases[5].op.trace = run12;
    for (const Case &c : cases)
        EXPECT_EQ(f.End(c.op), c.want) << c.what;
}

TEST(SimInvariants, ReadsBlockByBlock)
{
    Fixture f;
    sim::Op op;
    op.kind = sim::OpKind::Read;
    op.lba = 20;
    op.count = 4;
    auto block = std::make_unique<KivDataBlock>();
    // CheckBlock takes the operation as const, so handed moves only when the test sets it. Until
    // then the next unit due is 20, whatever the calls before handed out.
    auto check = [&](int64_t start, int64_t units, bool corrupt) {
        block->qStartLba = start;
        block->qUnitCount = units;
        block->dwUnitSize = 512;
        std::memcpy(block->abData, f.unit.SpaceFor(512)->Unit(start),
                    static_cast<size_t>(units) * 512);
        // Byte 513 lies in the second unit, so a corrupt block needs at least two units.
        if (corrupt)
            block->abData[513] ^= 1;
        std::vector<sim::Failure> out;
        sim::CheckBlock(op, *block, f.unit, out);
        return out.empty() ? std::string() : out[0].invariant;
    };
    EXPECT_EQ(check(20, 2, false), "");
    EXPECT_EQ(check(20, 2, true), "read.bytes");
    EXPECT_EQ(check(21, 2, false), "read.order");
    EXPECT_EQ(check(20, 5, false), "") << "the datagram that ran past the end, kept as it came";
    EXPECT_EQ(check(20, 7, false), "read.extra");
    // With two units handed out the next one due is 22.
    op.handed = 2;
    EXPECT_EQ(check(20, 2, false), "read.order") << "the same units twice";
    op.result = 0;
    EXPECT_EQ(f.End(op), Names{"read.complete"});
    op.handed = 4;
    EXPECT_EQ(f.End(op), Names{});
    op.handed = 1;
    op.result = 33;
    EXPECT_EQ(f.End(op), Names{}) << "an error with a prefix handed out";
}

TEST(SimInvariants, ReplayLinesRoundTrip)
{
    sim::Scenario scenario;
    ASSERT_TRUE(
        sim::Scenario::Parse("seed=17 unit=next,queue,twice net=dup,late op=42", &scenario));
    // ReplayLine writes its words in a fixed order, so the line read above must already be in that
    // order to come back equal.
    EXPECT_EQ(scenario.ReplayLine(scenario.op), "seed=17 unit=next,queue,twice net=dup,late op=42");
    EXPECT_FALSE(sim::Scenario::Parse("seed=1 unit=sideways", &scenario));
}

} // namespace
