/*
 * Builds duplex_pipe from two PipeEnds that share one Shared object holding two Directions, one
 * per direction. Each Direction is a mutex-guarded bounded ring with at most one parked reader and
 * one parked writer. read_some and write_all register their parked op under that direction's mutex
 * and call progress, which moves bytes and collects the ops that can complete into a
 * CompletionBatch posted after the unlock. Destroying an end closes its outgoing direction and
 * marks its incoming one as having no reader, so the peer reads the end of the stream or gets
 * broken_pipe on writing.
 */
#include "tunnel/pipe.hpp"

#include "common/detail/parked_op.hpp"
#include "tunnel/detail/byte_ring.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;

namespace ostrad::tunnel {
namespace {

// One direction of the pipe: a bounded ring with at most one waiting reader and one waiting
// writer (each end is used by one task at a time).
struct Direction {
    std::mutex m;
    ByteRing ring;
    bool write_closed = false;  // the writer shut down or was dropped: the reader sees the end
    bool reader_gone = false;   // the reading end was dropped: writes fail
    // Ids grow with each parked op, so a cancel that arrives after its op completed cannot abort a
    // later op parked in the same slot.
    std::uint64_t next_id = 0;

    // rbuf is meaningful only while rop holds a parked reader.
    asio::mutable_buffer rbuf;
    detail::ParkedOp<error_code, std::size_t> rop;
    // wptr and wlen are the part of the waiting writer's buffer not yet delivered; the writer
    // completes only when wlen reaches zero.
    const std::uint8_t* wptr = nullptr;
    std::size_t wlen = 0;
    detail::ParkedOp<error_code> wop;

    explicit Direction(std::size_t capacity) : ring(capacity) {}

    // Serves a waiting reader (from the ring first, then straight from a waiting writer's
    // buffer, so bytes that find a reader waiting are copied once, not through the ring) and
    // moves what a waiting writer still holds into the ring, completing (into `done`, posted
    // after the unlock) whichever can finish. Called under `m`.
    void progress(detail::CompletionBatch& done) {
        // Repeats while bytes moved, because one step can enable another. Example: ring full at
        // 65536, reader wants 4096, writer holds 10240. Pass one pops 4096 and completes the
        // reader, then pushes 4096 into the freed space, leaving wlen 6144. Pass two moves nothing
        // (no reader, ring full) and returns.
        for (;;) {
            bool moved = false;
            if (rop && (!ring.empty() || (wop && wlen > 0))) {
                auto* dst = static_cast<std::uint8_t*>(rbuf.data());
                std::size_t n = ring.pop(dst, rbuf.size());
                // The direct copy happens only once the ring is empty and the read buffer still
                // has room, so ring bytes, which were written earlier, always reach the reader
                // first.
                if (ring.empty() && wop && wlen > 0 && n < rbuf.size()) {
                    const std::size_t direct = std::min(wlen, rbuf.size() - n);
                    std::memcpy(dst + n, wptr, direct);
                    wptr += direct;
                    wlen -= direct;
                    n += direct;
                    if (wlen == 0) done.add(std::move(wop), error_code{});
                }
                done.add(std::move(rop), error_code{}, n);
                moved = true;
            }
            if (wop && wlen > 0 && ring.size() < ring.capacity()) {
                std::size_t n = ring.push(wptr, wlen);
                wptr += n;
                wlen -= n;
                moved = moved || n > 0;
                if (wlen == 0) done.add(std::move(wop), error_code{});
            }
            // End of stream is a zero-byte read with no error. It is given only when the ring is
            // drained and no writer is pending, so a writer parked before shutdown still delivers
            // its bytes.
            if (rop && ring.empty() && !wop && write_closed) done.add(std::move(rop), error_code{}, 0);
            // With no reader left, the writer's remaining bytes are discarded and it completes
            // with broken_pipe.
            if (wop && reader_gone) {
                wlen = 0;
                done.add(std::move(wop), asio::error::broken_pipe);
            }
            if (!moved) return;
        }
    }
};

struct Shared {
    Direction ab, ba;  // a writes ab / reads ba; b writes ba / reads ab
    explicit Shared(std::size_t cap) : ab(cap), ba(cap) {}
};

// in_ and out_ refer into the Shared object. sh_ keeps it alive, and so does the `keep` copy held
// by each cancel action, which may run after the end is gone.
class PipeEnd final : public ByteStream {
public:
    PipeEnd(std::shared_ptr<Shared> sh, Direction& in, Direction& out, asio::any_io_executor ex)
        : sh_(std::move(sh)), in_(in), out_(out), ex_(std::move(ex)) {}

    ~PipeEnd() override {
        {
            // done is declared before the lock, so the lock is released first and the batch's
            // completions are posted outside it.
            detail::CompletionBatch done;
            std::lock_guard lk(out_.m);
            out_.write_closed = true;
            out_.progress(done);
        }
        detail::CompletionBatch done;
        std::lock_guard lk(in_.m);
        in_.reader_gone = true;
        // The unread bytes are discarded, since no reader will take them.
        in_.ring.clear();
        in_.progress(done);
    }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
        ec = {};
        auto start = [dp = &in_, keep = sh_, buf](auto parking) {
            Direction& dir = *dp;
            detail::CompletionBatch done;
            std::lock_guard lk(dir.m);
            // A second read while one is parked fails at once with in_progress and leaves the
            // parked read untouched.
            if (dir.rop) {
                done.add(std::move(parking).park(), asio::error::in_progress, 0);
                return;
            }
            const auto id = ++dir.next_id;
            dir.rbuf = buf;
            // The cancel action aborts only if the parked read still has this id; a stale cancel
            // finds another id, or nothing, and does nothing.
            dir.rop = std::move(parking).park(id, [dp, keep, id] {
                detail::CompletionBatch done2;
                std::lock_guard lk2(dp->m);
                if (dp->rop && dp->rop.id() == id) done2.add(std::move(dp->rop), asio::error::operation_aborted, 0);
            });
            // A zero-length read completes at once with 0 bytes instead of waiting for data;
            // progress then runs with no reader parked.
            if (buf.size() == 0) done.add(std::move(dir.rop), error_code{}, 0);
            dir.progress(done);
        };
        auto [e, n] = co_await detail::async_park<error_code, std::size_t>(start);
        ec = e;
        co_return n;
    }

    asio::awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
        ec = {};
        auto start = [dp = &out_, keep = sh_, buf](auto parking) {
            Direction& dir = *dp;
            detail::CompletionBatch done;
            std::lock_guard lk(dir.m);
            if (dir.wop) {
                done.add(std::move(parking).park(), asio::error::in_progress);
                return;
            }
            // Writing after this end shut down, or once the reader is gone, fails immediately with
            // broken_pipe.
            if (dir.write_closed || dir.reader_gone) {
                done.add(std::move(parking).park(), asio::error::broken_pipe);
                return;
            }
            const auto id = ++dir.next_id;
            dir.wptr = static_cast<const std::uint8_t*>(buf.data());
            dir.wlen = buf.size();
            // On cancel, wlen is reset so progress no longer copies from the aborted caller's
            // buffer; bytes already moved into the ring stay there.
            dir.wop = std::move(parking).park(id, [dp, keep, id] {
                detail::CompletionBatch done2;
                std::lock_guard lk2(dp->m);
                if (dp->wop && dp->wop.id() == id) {
                    dp->wlen = 0;
                    done2.add(std::move(dp->wop), asio::error::operation_aborted);
                }
            });
            // An empty write completes at once with success.
            if (dir.wlen == 0) done.add(std::move(dir.wop), error_code{});
            dir.progress(done);
        };
        auto [e] = co_await detail::async_park<error_code>(start);
        ec = e;
    }

    // Shutdown never fails and never waits. It marks the direction closed and runs progress, so a
    // reader waiting on an empty ring with no writer gets the end of the stream now.
    asio::awaitable<void> shutdown_write(error_code& ec) override {
        ec = {};
        {
            detail::CompletionBatch done;
            std::lock_guard lk(out_.m);
            out_.write_closed = true;
            out_.progress(done);
        }
        co_return;
    }

    asio::any_io_executor get_executor() override { return ex_; }

private:
    std::shared_ptr<Shared> sh_;
    Direction& in_;
    Direction& out_;
    asio::any_io_executor ex_;
};

}  // namespace

// a reads ba and writes ab, and b the reverse; capacity bounds each direction separately.
std::pair<ByteStreamPtr, ByteStreamPtr> duplex_pipe(asio::any_io_executor ex, std::size_t capacity) {
    auto sh = std::make_shared<Shared>(capacity);
    auto a = std::make_unique<PipeEnd>(sh, sh->ba, sh->ab, ex);
    auto b = std::make_unique<PipeEnd>(sh, sh->ab, sh->ba, ex);
    return {std::move(a), std::move(b)};
}

}  // namespace ostrad::tunnel
