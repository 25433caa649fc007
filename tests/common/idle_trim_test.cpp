// The idle trim: free memory goes back once all work has ended and stayed ended for a quiet
// spell; never while work runs, at most once per spell.
#include "common/idle_trim.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace ostrad {
namespace {

using namespace std::chrono_literals;

struct IdleTrimFixture : ::testing::Test {
    boost::asio::io_context ctx;
    int trims = 0;
    std::shared_ptr<IdleTrim> idle = IdleTrim::create(ctx.get_executor(), 10ms, [this] { ++trims; });

    // Runs every pending timer to its end.
    void run() {
        ctx.restart();
        ctx.run();
    }
};

TEST_F(IdleTrimFixture, TrimsOnceAfterTheLastUnitEnds) {
    idle->begin();
    idle->begin();
    idle->end();
    run();
    EXPECT_EQ(trims, 0) << "one unit is still running";
    idle->end();
    EXPECT_EQ(idle->running(), 0u);
    run();
    EXPECT_EQ(trims, 1);
    // Nothing else holds the trimmer once its spell is over.
    std::weak_ptr<IdleTrim> gone = idle;
    idle.reset();
    EXPECT_TRUE(gone.expired());
}

TEST_F(IdleTrimFixture, WorkThatResumesWithinTheSpellPostponesTheTrim) {
    idle->begin();
    idle->end();    // the spell starts
    idle->begin();  // and is broken before it ends
    run();
    EXPECT_EQ(trims, 0);
    idle->end();
    run();
    EXPECT_EQ(trims, 1);
}

TEST_F(IdleTrimFixture, ManyShortUnitsWithinOneSpellTrimOnce) {
    for (int i = 0; i < 100; ++i) {
        idle->begin();
        idle->end();
    }
    run();
    EXPECT_EQ(trims, 1);
}

}  // namespace
}  // namespace ostrad
