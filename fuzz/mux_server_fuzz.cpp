// Arbitrary bytes from a peer into a server-mode multiplexer: no crash, no sanitizer report, no
// unbounded memory. Every stream that the input opens is accepted and read to its end, and the
// multiplexer's own output is drained, so the run ends when the input does.
#include "tunnel/mux.hpp"
#include "tunnel/pipe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace asio = boost::asio;
using namespace ostrad::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    auto [peer, ours] = duplex_pipe(io.get_executor());
    auto server = std::make_shared<StreamMux>(start_mux(std::move(ours), MuxMode::Server));
    std::shared_ptr<ostrad::ByteStream> peer_end(std::move(peer));

    // The peer: write the input, then end its direction; read everything the server says.
    asio::co_spawn(io, [peer_end, data, size]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await peer_end->write_all(asio::buffer(data, size), ec);
        co_await peer_end->shutdown_write(ec);
    }, asio::detached);
    asio::co_spawn(io, [peer_end]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            boost::system::error_code ec;
            auto n = co_await peer_end->read_some(asio::buffer(buf), ec);
            if (ec || n == 0) co_return;
        }
    }, asio::detached);
    // Accept every stream and read it to its end.
    asio::co_spawn(io, [server, ex = io.get_executor()]() -> asio::awaitable<void> {
        for (;;) {
            auto s = co_await server->accept_stream();
            if (!s) co_return;
            asio::co_spawn(ex, [st = std::move(*s)]() mutable -> asio::awaitable<void> {
                std::vector<std::uint8_t> buf(16384);
                for (;;) {
                    boost::system::error_code ec;
                    auto n = co_await st.read_some(asio::buffer(buf), ec);
                    if (ec || n == 0) co_return;
                }
            }, asio::detached);
        }
    }, asio::detached);
    server.reset();
    io.run();
    return 0;
}
