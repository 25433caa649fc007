#include "common/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace ostrad {
namespace {

// An io_context whose services can be shut down (pending handlers destroyed) before it is
// destroyed.
class WorkerContext : public asio::io_context {
public:
    // One thread runs it: Asio then skips waking other threads and keeps continuations local.
    WorkerContext() : asio::io_context(1) {}
    void destroy_pending() { shutdown(); }
};

}  // namespace

struct Runtime::Worker {
    WorkerContext ctx;
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
};

Runtime::Runtime(std::size_t workers) {
    workers_.resize(std::max<std::size_t>(workers, 1));
    for (auto& w : workers_) w = std::make_unique<Worker>();
}

Runtime::~Runtime() {
    stop();
    // Destroying one context's pending handlers can post to another (a pipe end completing its
    // peer's parked read); a second round destroys what the first one queued.
    for (int round = 0; round < 2; ++round)
        for (auto& w : workers_) w->ctx.destroy_pending();
}

void Runtime::start() {
    for (std::size_t i = threads_.size(); i < workers_.size(); ++i) {
        Worker* w = workers_[i].get();
        threads_.emplace_back([w] { w->ctx.run(); });
    }
}

void Runtime::stop() {
    for (auto& w : workers_) {
        w->guard.reset();
        w->ctx.stop();
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

std::size_t Runtime::size() const noexcept { return workers_.size(); }

asio::any_io_executor Runtime::executor(std::size_t i) const { return workers_.at(i)->ctx.get_executor(); }

}  // namespace ostrad
