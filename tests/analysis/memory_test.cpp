// SPDX-License-Identifier: MIT
#include "Memory.h"

#include <gtest/gtest.h>

#include <cstddef>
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

} // namespace
