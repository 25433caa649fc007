// The in-memory pipe on a multi-threaded runtime with coroutines on the bare (unstranded)
// executor, as the daemon runs it: an operation that completes while it is being started resumes
// its coroutine on another thread at once, and an end may be dropped while the other end's read
// is parked. Run under AddressSanitizer these catch use of freed coroutine state.
#include "tunnel/pipe.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace ostrad::tunnel;
using boost::system::error_code;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 40;
constexpr int kPerRound = 64;

// Runs `kRounds` rounds of `kPerRound` concurrent coroutines made by `make(ex, i)` on a
// `kThreads`-thread io_context, each with a connected cancellation slot, and counts those that
// report success.
template <class Make>
int run_rounds(Make make) {
    asio::io_context io(kThreads);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&io] { io.run(); });
    int ok = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
        std::vector<std::future<bool>> results;
        for (int i = 0; i < kPerRound; ++i) {
            signals.push_back(std::make_unique<asio::cancellation_signal>());
            auto done = std::make_shared<std::promise<bool>>();
            results.push_back(done->get_future());
            asio::co_spawn(io.get_executor(), make(io.get_executor(), i),
                           asio::bind_cancellation_slot(signals.back()->slot(),
                                                        [done](std::exception_ptr e, bool good) {
                                                            done->set_value(!e && good);
                                                        }));
        }
        for (auto& r : results) ok += r.get() ? 1 : 0;
    }
    work.reset();
    for (auto& t : threads) t.join();
    return ok;
}

}  // namespace

TEST(Pipe, OperationsThatCompleteAtOnceOnAMultiThreadedRuntime) {
    // Every write finds room and every read finds bytes already there, so each completes inside
    // its own start; the coroutine then runs on, and ends, on whichever thread picks it up.
    const int ok = run_rounds([](asio::any_io_executor ex, int) -> asio::awaitable<bool> {
        auto [a, b] = duplex_pipe(ex, 64);
        const std::uint8_t out[3] = {1, 2, 3};
        error_code ec;
        co_await a->write_all(asio::buffer(out), ec);
        if (ec) co_return false;
        std::uint8_t in[3] = {};
        std::size_t got = 0;
        while (got < 3) {
            const std::size_t n = co_await b->read_some(asio::buffer(in + got, 3 - got), ec);
            if (ec || n == 0) co_return false;
            got += n;
        }
        co_return in[0] == 1 && in[1] == 2 && in[2] == 3;
    });
    EXPECT_EQ(ok, kRounds * kPerRound);
}

TEST(Pipe, DroppingAnEndWhileTheOtherEndsReadIsParkedElsewhere) {
    // The reader parks; a writer task on the bare executor writes a little and drops its end.
    // The reader must get the bytes, then the end of the stream, and nothing else.
    const int ok = run_rounds([](asio::any_io_executor ex, int i) -> asio::awaitable<bool> {
        auto [a, b] = duplex_pipe(ex, 16);
        const std::size_t sent = static_cast<std::size_t>(i % 3);  // sometimes nothing at all
        asio::co_spawn(
            ex,
            [a = std::shared_ptr<ostrad::ByteStream>(std::move(a)), sent]() mutable -> asio::awaitable<void> {
                if (sent > 0) {
                    const std::uint8_t out[2] = {9, 9};
                    error_code ec;
                    co_await a->write_all(asio::buffer(out, sent), ec);
                }
                a.reset();
            },
            [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
        std::size_t total = 0;
        std::uint8_t buf[8];
        for (;;) {
            error_code ec;
            const std::size_t n = co_await b->read_some(asio::buffer(buf), ec);
            if (ec) co_return false;
            if (n == 0) co_return total == sent;
            total += n;
        }
    });
    EXPECT_EQ(ok, kRounds * kPerRound);
}

TEST(Pipe, BytesArriveInOrderWhateverTheBufferSizes) {
    // Bytes reach a waiting reader straight from the writer's buffer, through the ring, or both in
    // one read; whichever way, the reader must see exactly what was written, in order, then the end.
    struct Case {
        std::size_t capacity, write_chunk, read_chunk;
    };
    const Case cases[] = {
        {16, 100, 7}, {16, 5, 64}, {64, 1000, 1000}, {4096, 3000, 1}, {1, 17, 3}, {65536, 200000, 262144},
    };
    constexpr std::size_t kTotal = 50000;
    std::vector<std::uint8_t> sent(kTotal);
    for (std::size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", writes of " << c.write_chunk
                                        << ", reads of " << c.read_chunk);
        asio::io_context io(2);
        std::vector<std::uint8_t> got;
        bool clean_end = false;
        auto [a, b] = duplex_pipe(io.get_executor(), c.capacity);
        asio::co_spawn(
            io,
            [&, a = std::move(a)]() -> asio::awaitable<void> {
                error_code ec;
                for (std::size_t at = 0; at < kTotal && !ec; at += c.write_chunk) {
                    co_await a->write_all(asio::buffer(sent.data() + at, std::min(c.write_chunk, kTotal - at)), ec);
                }
                co_await a->shutdown_write(ec);
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&, b = std::move(b)]() -> asio::awaitable<void> {
                std::vector<std::uint8_t> buf(c.read_chunk);
                for (;;) {
                    error_code ec;
                    const std::size_t n = co_await b->read_some(asio::buffer(buf), ec);
                    if (ec) co_return;
                    if (n == 0) {
                        clean_end = true;
                        co_return;
                    }
                    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                }
            },
            asio::detached);
        io.run();
        EXPECT_TRUE(clean_end);
        EXPECT_TRUE(got == sent) << "got " << got.size() << " bytes";
    }
}
