#include "tunnel/tcp_bytes.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;

namespace ostrad::tunnel {
namespace {

class TcpBytes final : public ByteStream {
public:
    explicit TcpBytes(asio::ip::tcp::socket s) : sock_(std::move(s)) {
        boost::system::error_code ignored;
        sock_.set_option(asio::ip::tcp::no_delay(true), ignored);
    }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, boost::system::error_code& ec) override {
        ec = {};
        // Past the end the socket has nothing more to report: Asio would park a further read until
        // the next readiness edge, which never comes after the peer's FIN.
        if (read_ended_) co_return 0;
        std::size_t n = co_await sock_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            ec = {};
            read_ended_ = true;
        }
        co_return n;
    }

    asio::awaitable<void> write_all(asio::const_buffer buf, boost::system::error_code& ec) override {
        ec = {};
        co_await asio::async_write(sock_, buf, asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> shutdown_write(boost::system::error_code& ec) override {
        ec = {};
        sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        co_return;
    }

    asio::any_io_executor get_executor() override { return sock_.get_executor(); }

private:
    asio::ip::tcp::socket sock_;
    bool read_ended_ = false;  // the peer's FIN has been read
};

}  // namespace

ByteStreamPtr make_tcp_bytes(asio::ip::tcp::socket socket) {
    return std::make_unique<TcpBytes>(std::move(socket));
}

}  // namespace ostrad::tunnel
