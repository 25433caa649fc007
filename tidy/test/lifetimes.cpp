// Cases for the tree's own clang-tidy checks. A line marked `// finds: <check>` must draw that
// check's finding (once per mark); no other line may draw one. scripts/check-lifetimes.sh runs it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Args {
    std::string token;
};
struct Worker {
    asio::awaitable<void> go();
    std::string name;
};

asio::awaitable<int> take(const std::string& s);
asio::awaitable<int> take_args(Args a);
asio::awaitable<void> first();
asio::awaitable<void> second();
template <class T>
T run_now(asio::awaitable<T> a);
int use(int n, const Args& args);
namespace ostrad {
struct TaskHandle {};
TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> task, const char* name);
}  // namespace ostrad

asio::awaitable<void> inside_co_await(std::string s) {
    std::string t = s;
    co_await take(t);
    auto named = take(t);
    co_await std::move(named);
    co_await take_args(Args{std::move(t)});  // finds: ostrad-coawait-temporary
    co_await take(std::string("x"));  // finds: ostrad-coawait-temporary
    co_await take("converted");  // finds: ostrad-coawait-temporary
    co_await (first() && second());  // finds: ostrad-coawait-temporary ostrad-coawait-temporary
    auto both = first() && second();
    co_await std::move(both);
    const int n = co_await take(s) + co_await take(s);
    (void)n;
    // Elsewhere in the statement, what is built member by member: aggregates and closures.
    const int m = use(co_await take(s), Args{s});  // finds: ostrad-coawait-temporary
    const int k = [s] { return static_cast<int>(s.size()); }() + co_await take(s);  // finds: ostrad-coawait-temporary
    const int j = use(co_await take(s), Args{}) + co_await take(s);  // finds: ostrad-coawait-temporary
    const std::size_t size = std::string(s).size() + static_cast<std::size_t>(co_await take(s));
    (void)m, (void)k, (void)j, (void)size;
    // Inside a lambda's body is another function.
    co_await [](std::string u) -> asio::awaitable<void> { (void)u; co_return; }("y");  // finds: ostrad-coawait-temporary
}

asio::awaitable<void> kept_beyond_the_statement(asio::any_io_executor ex) {
    auto dangling = take(std::string("y"));  // finds: ostrad-awaitable-reference-temporary
    co_await std::move(dangling);
    auto on_temporary = Worker{}.go();  // finds: ostrad-awaitable-reference-temporary
    co_await std::move(on_temporary);
    auto closure = [&ex]() -> asio::awaitable<void> { (void)ex; co_return; }();  // finds: ostrad-awaitable-reference-temporary
    co_await std::move(closure);
    auto pair = take(std::string("q")) && second();  // finds: ostrad-awaitable-reference-temporary
    co_await std::move(pair);
    asio::co_spawn(ex, take(std::string("w")), asio::detached);  // finds: ostrad-awaitable-reference-temporary
    const std::string name = "n";
    ostrad::spawn_task(ex, [name]() -> asio::awaitable<void> { co_return; }(), "task");  // finds: ostrad-awaitable-reference-temporary
    ostrad::spawn_task(ex, [](std::string n) -> asio::awaitable<void> { (void)n; co_return; }(name), "stateless");
    const int now = run_now(take(std::string("run on the spot")));
    (void)now;
}

asio::awaitable<int> returned() {
    return take(std::string("r"));  // finds: ostrad-awaitable-reference-temporary
}
