// SPDX-License-Identifier: MIT
#include "source/Memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

namespace {

namespace memory = varnoki::memory;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kReserve = 64 * kMiB;

struct CeilingCase {
    const char* name;
    std::size_t drawnBefore;
    memory::SystemReading reading;
    std::size_t ceiling;
};

// The room is what the tightest figure leaves, less the reserve and a tenth
// of the rest, less what was drawn but is not resident yet.
const CeilingCase kCeilingCases[] = {
    {"nothing_limits", 0, {kNone, kNone, 0}, kNone / 2},
    {"nothing_limits_much_drawn", kNone / 2, {kNone, kNone, 0}, kNone / 2},
    {"reserve_and_tenth_kept", 0, {kReserve + 1000 * kMiB, kNone, 0}, 900 * kMiB},
    {"within_the_reserve", 0, {kReserve - 1, kNone, 0}, 0},
    {"exactly_the_reserve", 5 * kMiB, {kReserve, kNone, 5 * kMiB}, 5 * kMiB},
    {"drawn_and_resident", 300 * kMiB, {kReserve + 100 * kMiB, kNone, 300 * kMiB},
     300 * kMiB + 90 * kMiB},
    {"drawn_not_touched", 300 * kMiB, {kReserve + 100 * kMiB, kNone, 250 * kMiB},
     300 * kMiB + 40 * kMiB},
    {"untouched_beyond_the_room", 300 * kMiB, {kReserve + 100 * kMiB, kNone, 0}, 300 * kMiB},
    {"address_space_tighter", 0, {kNone, kReserve + 10 * kMiB, 0}, 9 * kMiB},
    {"address_space_ignores_untouched", 200 * kMiB, {kNone, kReserve + 10 * kMiB, 0},
     200 * kMiB + 9 * kMiB},
    {"resident_tighter", 0, {kReserve + 10 * kMiB, kReserve + 100 * kMiB, 0}, 9 * kMiB},
};

class Ceiling : public ::testing::TestWithParam<CeilingCase> {};

TEST_P(Ceiling, LeavesTheRoomTheSystemHasLessTheMargins) {
    const CeilingCase& c = GetParam();
    EXPECT_EQ(memory::CeilingAfterLook(c.drawnBefore, c.reading), c.ceiling);
}

INSTANTIATE_TEST_SUITE_P(Budget, Ceiling, ::testing::ValuesIn(kCeilingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A system that leaves 100 MiB beyond the reserve, all of it untouched by
// this process so far.
memory::SystemReading HundredFree() {
    return {kReserve + 100 * kMiB, kNone, 0};
}

// Draws against a reading of the system rather than a fixed ceiling: the
// draw that makes the budget look must itself be measured against the room,
// so a first large request is refused before anything is allocated.
TEST(Budget, ADrawLargerThanTheRoomIsRefusedAtTheLook) {
    memory::SetSystemReader(HundredFree);
    const std::size_t before = memory::Drawn();
    EXPECT_THROW(memory::Draw(95 * kMiB), std::bad_alloc);
    EXPECT_EQ(memory::Drawn(), before) << "a refused draw takes nothing";

    // Within the room (90 MiB of the 100), draws pass; drawn but untouched,
    // they count against the next look.
    memory::Draw(60 * kMiB);
    EXPECT_THROW(memory::Draw(40 * kMiB), std::bad_alloc);
    memory::Draw(20 * kMiB);
    memory::Give(80 * kMiB);
    EXPECT_EQ(memory::Drawn(), before);
    memory::SetSystemReader(nullptr);
}

// A region drawn from the budget keeps its bytes as it grows (on the heap,
// from the heap into a mapping, and in place as a mapping), holds exactly
// what it drew, leaves itself as it was when a growth is refused, and gives
// everything back.
class RegionGrowth : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RegionGrowth, KeepsItsBytesAndDrawsWhatItHolds) {
    const std::size_t before = memory::Drawn();
    {
        memory::Region region(GetParam());
        std::size_t written = 0;
        for (const std::size_t size : {std::size_t{100}, 5000 + kMiB / 2, 3 * kMiB, 9 * kMiB}) {
            region.Reserve(size);
            ASSERT_GE(region.size(), size);
            EXPECT_EQ(memory::Drawn() - before, region.size()) << size;
            for (std::size_t i = 0; i < written; ++i) {
                ASSERT_EQ(region.data()[i], static_cast<char>(i % 251)) << size << " at " << i;
            }
            for (std::size_t i = written; i < size; ++i) {
                region.data()[i] = static_cast<char>(i % 251);
            }
            written = size;
        }

        memory::SetCeiling(memory::Drawn() + kMiB);
        char* const data = region.data();
        const std::size_t held = region.size();
        EXPECT_THROW(region.Reserve(held + 2 * kMiB), std::bad_alloc);
        memory::SetCeiling(0);
        EXPECT_EQ(region.data(), data);
        EXPECT_EQ(region.size(), held);
        EXPECT_EQ(memory::Drawn() - before, held);

        // Written bytes are cleared, fresh ones stay zero.
        region.MarkReady(written);
        region.Reserve(held + kMiB);
        region.ZeroRange(10, region.size());
        EXPECT_EQ(region.data()[9], static_cast<char>(9));
        std::size_t nonZero = 0;
        for (std::size_t i = 10; i < region.size(); ++i) {
            nonZero += region.data()[i] != 0 ? 1 : 0;
        }
        EXPECT_EQ(nonZero, 0u);

        memory::Region moved(std::move(region));
        EXPECT_EQ(region.size(), 0u);
        EXPECT_EQ(memory::Drawn() - before, moved.size());
    }
    EXPECT_EQ(memory::Drawn(), before);
}

// A mapping that has grown once has room behind it and grows there in place,
// then moves again past it; its bytes stay and its draws are what it holds.
TEST(Region, GrowsIntoItsRoomThenPastIt) {
    const std::size_t before = memory::Drawn();
    {
        memory::Region region;
        region.Reserve(kMiB);
        std::memset(region.data(), 7, kMiB);
        region.Reserve(2 * kMiB); // moved, with room behind it
        char* const at = region.data();
        for (const std::size_t size : {5 * kMiB, 9 * kMiB, 64 * kMiB}) {
            region.Reserve(size);
            EXPECT_EQ(region.data(), at) << size;
            EXPECT_EQ(memory::Drawn() - before, region.size());
            region.data()[size - 1] = 8;
        }
        region.Reserve(300 * kMiB); // past the room
        EXPECT_EQ(memory::Drawn() - before, region.size());
        for (std::size_t i = 0; i < kMiB; i += 4093) {
            ASSERT_EQ(region.data()[i], 7) << i;
        }
        for (const std::size_t size : {5 * kMiB, 9 * kMiB, 64 * kMiB}) {
            EXPECT_EQ(region.data()[size - 1], 8) << size;
        }
        EXPECT_EQ(region.data()[300 * kMiB - 1], 0);
    }
    EXPECT_EQ(memory::Drawn(), before);
}

// Heap below 1 MiB, as the private bytes of a read file; always mapped, as
// the tally's memory.
INSTANTIATE_TEST_SUITE_P(Budget, RegionGrowth, ::testing::Values(kMiB, std::size_t{0}),
                         [](const auto& info) {
                             return std::string(info.param == 0 ? "Mapped" : "HeapFirst");
                         });

} // namespace
