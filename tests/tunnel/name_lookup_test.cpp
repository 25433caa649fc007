// The relay host's lookup: literal addresses need none, and a lookup that never returns can be
// walked away from at once, by the caller and by the runtime.
#include "tunnel/detail/name_lookup.hpp"

#include "common/async.hpp"
#include "common/identity.hpp"
#include "common/runtime.hpp"
#include "tunnel/relay_client.hpp"
#include "support/run_await.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace ostrad;
using namespace ostrad::tunnel;

// Replaces the lookup for one test; every call is recorded, and the lookup blocks until released
// when `stall` is set.
class InjectedLookup {
public:
    explicit InjectedLookup(bool stall) {
        set_name_lookup_for_test([state = state_, stall](const std::string& host, const std::string& port)
                                     -> expected<Endpoints, boost::system::error_code> {
            {
                std::lock_guard lock(state->mutex);
                state->calls.push_back(host + " " + port);
            }
            state->entered.set();
            if (stall) state->released.wait();
            return unexpected(boost::system::error_code(asio::error::host_not_found));
        });
    }
    ~InjectedLookup() {
        set_name_lookup_for_test({});
        state_->release.set_value();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }
    AsyncEvent entered() const { return state_->entered; }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> calls;
        AsyncEvent entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(NameLookup, LiteralAddressesAndDecimalPortsNeedNoLookup) {
    InjectedLookup lookup(false);
    struct Case {
        std::string host, port;
        std::string want;  // the one endpoint, or "" when the lookup is asked
    };
    const Case cases[] = {
        {"127.0.0.1", "9000", "127.0.0.1:9000"},
        {"::1", "443", "[::1]:443"},
        {"localhost", "80", ""},
        {"127.0.0.1", "http", ""},
    };
    for (const auto& c : cases) {
        auto got = ostrad::test::run_await(resolve_endpoints(c.host, c.port));
        if (c.want.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), asio::error::host_not_found);
        } else {
            ASSERT_TRUE(got) << got.error().message();
            ASSERT_EQ(got->size(), 1u);
            std::ostringstream text;
            text << got->front();
            EXPECT_EQ(text.str(), c.want);
        }
    }
    EXPECT_EQ(lookup.calls(), (std::vector<std::string>{"localhost 80", "127.0.0.1 http"}));
}

TEST(NameLookup, TheSystemLookupFindsLocalhostOnLoopback) {
    auto got = system_name_lookup("localhost", "80");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_FALSE(got->empty());
    for (const auto& e : *got) {
        EXPECT_TRUE(e.address().is_loopback()) << e;
        EXPECT_EQ(e.port(), 80);
    }
}

// A shutdown during a lookup that never returns: the connect is cancelled at once and comes back
// as a cancellation, and the runtime goes without waiting for the lookup's thread.
TEST(NameLookup, AStalledLookupIsAbandonedAtOnce) {
    using namespace asio::experimental::awaitable_operators;
    InjectedLookup lookup(true);
    auto identity = Identity::generate();
    ASSERT_TRUE(identity);
    const wsproto::DaemonId id(wsproto::Uuid::new_v4());
    std::optional<expected<RelaySession, TunnelError>> got;
    std::chrono::steady_clock::time_point started, cancelled;
    {
        Runtime rt(2);
        rt.start();
        auto attempt = [&]() -> asio::awaitable<void> {
            auto connecting = connect_relay("ws://localhost:9/v1/daemon", id, *identity);
            got.emplace(co_await std::move(connecting));
        };
        auto body = [&]() -> asio::awaitable<void> {
            started = std::chrono::steady_clock::now();
            auto connecting = attempt();
            const AsyncEvent entered = lookup.entered();  // wait() refers to it: it must outlive the wait
            auto looked_up = entered.wait();
            auto race = std::move(connecting) || std::move(looked_up);
            co_await std::move(race);
            cancelled = std::chrono::steady_clock::now();
        };
        block_on(rt, asio::make_strand(rt.executor(0)), body());
    }  // the runtime goes here, while the lookup still blocks
    const auto all_done = std::chrono::steady_clock::now();
    EXPECT_LT(cancelled - started, 1s);
    EXPECT_LT(all_done - started, 1s);
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_TRUE(is_cancellation(got->error())) << got->error().to_string();
    EXPECT_EQ(lookup.calls(), std::vector<std::string>{"localhost 9"});
}

}  // namespace
