// Cases for the tree's own clang-tidy checks. A line marked `// finds: <check>` must draw that
// check's finding (once per mark); no other line may draw one. scripts/check-lifetimes.sh runs it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Args {
    std::string token;
};
asio::awaitable<int> take(const std::string& s);
asio::awaitable<int> take_args(Args a);
asio::awaitable<int> take_view(std::string_view s);
asio::awaitable<int> take_span(std::span<const int> s);
struct Worker {
    asio::awaitable<void> go();
    // Not coroutines: the first hands its object on to one, the second copies what it needs.
    asio::awaitable<void> go_later() { return go(); }
    asio::awaitable<int> size_later() { return take_args(Args{name}); }
    std::string name;
};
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

// A temporary in a branch of a conditional operator, anywhere in a statement with a co_await.
int labelled(const std::string& s, int n);
asio::awaitable<void> conditional_branches(std::vector<std::string> args, bool flag) {
    auto running = take(args[0]);
    const int a = labelled(args.empty() ? std::string("ostrad") : args[0], co_await std::move(running));  // finds: ostrad-coawait-temporary
    const int b = co_await take(args[0]) + labelled(flag ? std::string("x") : std::string("y"), 0);  // finds: ostrad-coawait-temporary
    const int c = co_await take(flag ? std::string("x") : args[0]);  // finds: ostrad-coawait-temporary ostrad-coawait-temporary
    const int d = labelled(flag ? args[0] : args[1], co_await take(args[0]));
    const int e = (flag ? 1 : 2) + co_await take(args[1]);
    const std::string label = args.empty() ? std::string("ostrad") : args[0];
    const int f = labelled(label, co_await take(label));
    (void)a, (void)b, (void)c, (void)d, (void)e, (void)f;
}

// Stored awaitables that hold a reference to a temporary: in a container or a tuple, through a
// function that is not a coroutine but hands its reference on to one, and through a view.
asio::awaitable<int> forwarded(const std::string& s) { return take(s); }
asio::awaitable<int> viewed(const std::string& s) { return take_view(s); }
asio::awaitable<int> view_forwarded(std::string_view s) { return take_view(s); }
asio::awaitable<int> captured(const std::string& s) {
    return [](const std::string& t) -> asio::awaitable<int> { co_return static_cast<int>(t.size()); }(s);
}
asio::awaitable<int> copied(const std::string& s) { return take_args(Args{s}); }
asio::awaitable<int> ran_here(const std::string& s) {
    const int n = run_now(take(s));
    return take_args(Args{std::to_string(n)});
}

asio::awaitable<void> stored(asio::any_io_executor ex, std::vector<asio::awaitable<int>>& ops, std::string named) {
    ops.push_back(take(std::string("x")));  // finds: ostrad-awaitable-reference-temporary
    ops.emplace_back(take(std::string("y")));  // finds: ostrad-awaitable-reference-temporary
    ops.push_back(take(named));
    ops.push_back(take_args(Args{named}));
    auto tuple = std::make_tuple(take(std::string("t")));  // finds: ostrad-awaitable-reference-temporary
    auto through = forwarded(std::string("w"));  // finds: ostrad-awaitable-reference-temporary
    auto as_view = viewed(std::string("w"));  // finds: ostrad-awaitable-reference-temporary
    auto view_on = view_forwarded(std::string("w"));  // finds: ostrad-awaitable-reference-temporary
    auto in_closure = captured(std::string("w"));  // finds: ostrad-awaitable-reference-temporary
    auto later = Worker{}.go_later();  // finds: ostrad-awaitable-reference-temporary
    auto size = Worker{}.size_later();
    auto copy = copied(std::string("c"));
    auto ran = ran_here(std::string("r"));
    auto named_through = forwarded(named);
    auto view = take_view(std::string("v"));  // finds: ostrad-awaitable-reference-temporary
    auto view_of_named = take_view(named);
    auto view_of_literal = take_view("literal");
    auto view_of_view = view_forwarded(std::string_view(named));
    asio::co_spawn(ex, take_view(named + "!"), asio::detached);  // finds: ostrad-awaitable-reference-temporary
    const std::vector<int> numbers{1, 2};
    auto span = take_span(std::vector<int>{1, 2});  // finds: ostrad-awaitable-reference-temporary
    auto span_of_named = take_span(numbers);
    const int now = run_now(take_view(std::string("run on the spot")));
    (void)now;
    co_await std::move(std::get<0>(tuple));
    co_await std::move(through);
    co_await std::move(as_view);
    co_await std::move(view_on);
    co_await std::move(in_closure);
    co_await std::move(later);
    co_await std::move(size);
    co_await std::move(copy);
    co_await std::move(ran);
    co_await std::move(named_through);
    co_await std::move(view);
    co_await std::move(view_of_named);
    co_await std::move(view_of_literal);
    co_await std::move(view_of_view);
    co_await std::move(span);
    co_await std::move(span_of_named);
}
