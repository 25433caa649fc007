// The command line: parsed records, help texts pinned by golden files, usage errors, parse_mode.
//
// Golden files live in tests/cli/golden/. After an intended change of a help or error text,
// run the test with UPDATE_GOLDEN=1 to rewrite them, and review the diff.
#include "cli/cli.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace ostrad {
namespace {

// Passed as the default configuration path to every parse, so it is the value expected back when
// neither `--config` nor a non-empty DAEMON_CONFIG names a file.
const std::filesystem::path kDefaultConfig = "/Library/Application Support/daemon/config.toml";

// Builds a parse environment whose getenv answers only from `vars`, so the real process
// environment never reaches a test. A name missing from the map reads as unset, and the lambda
// owns the map by move.
cli::ParseEnv env_with(std::map<std::string, std::string> vars = {}) {
    cli::ParseEnv env;
    env.getenv = [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        if (auto it = vars.find(name); it != vars.end()) return it->second;
        return std::nullopt;
    };
    env.default_config = kDefaultConfig;
    return env;
}

// Help and version texts come back on the error side with status 0, just as usage errors do with
// status 2, so every test reads `error()` for the printed text and checks `has_value()` only for
// real commands.
expected<Cli, cli::ParseExit> try_parse(std::vector<std::string> args, const cli::ParseEnv& env = env_with()) {
    return cli::parse(args, env);
}

// ---- Golden texts ----------------------------------------------------------------------------

std::filesystem::path golden_dir() { return std::filesystem::path(OSTRAD_SOURCE_DIR) / "tests/cli/golden"; }

using ostrad::testing::read_file;

// One golden comparison: the file name under golden_dir(), the arguments, the environment seen by
// the parse, and the exit status and stream that the text must carry.
struct GoldenCase {
    const char* file;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    cli::Stream stream;
};

// Counts code points, not bytes: every byte of the form 10xxxxxx (a UTF-8 continuation byte) adds
// nothing. For example, "é" is C3 A9, and A9 & C0 is 80, so it counts 1. The three-byte "│" also
// counts 1, which treats each code point as one column.
std::size_t display_columns(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

TEST(CliGolden, HelpAndErrorTexts) {
    using cli::Stream;
    // Every case here, help and version included, is expected to fail to parse, because the text
    // travels in the error. Status 0 goes with stdout, and 2 goes with stderr.
    const GoldenCase cases[] = {
        {"help.txt", {"--help"}, {}, 0, Stream::Stdout},
        {"help_with_env.txt", {"-h"}, {{"DAEMON_CONFIG", "/etc/ostrad/config.toml"}}, 0, Stream::Stdout},
        {"help_setup.txt", {"setup", "--help"}, {}, 0, Stream::Stdout},
        {"help_enroll.txt", {"enroll", "--help"}, {}, 0, Stream::Stdout},
        {"help_status.txt", {"status", "--help"}, {}, 0, Stream::Stdout},
        {"help_doctor.txt", {"doctor", "--help"}, {}, 0, Stream::Stdout},
        {"help_run.txt", {"run", "--help"}, {}, 0, Stream::Stdout},
        {"help_uninstall.txt", {"uninstall", "--help"}, {}, 0, Stream::Stdout},
        {"help_update.txt", {"update", "--help"}, {}, 0, Stream::Stdout},
        {"help_help.txt", {"help", "help"}, {}, 0, Stream::Stdout},
        {"version.txt", {"--version"}, {}, 0, Stream::Stdout},
        {"error_unknown_command.txt", {"frobnicate"}, {}, 2, Stream::Stderr},
        {"error_config_after_command.txt", {"status", "--config", "x"}, {}, 2, Stream::Stderr},
        {"error_version_after_command.txt", {"run", "-V"}, {}, 2, Stream::Stderr},
        {"error_missing_value.txt", {"run", "--relay-url"}, {}, 2, Stream::Stderr},
        {"error_repeated_option.txt", {"enroll", "--token", "a", "--token", "b"}, {}, 2, Stream::Stderr},
        {"error_repeated_flag.txt", {"uninstall", "--yes", "--yes"}, {}, 2, Stream::Stderr},
        {"error_bad_mode.txt", {"setup", "--mode", " Kernel"}, {}, 2, Stream::Stderr},
        {"error_invalid_utf8.txt", {"setup", "--token", "cv_enroll_\xff"}, {}, 2, Stream::Stderr},
        {"error_missing_command.txt", {"--config", "x"}, {}, 2, Stream::Stderr},
        {"error_flag_value.txt", {"update", "--check=yes"}, {}, 2, Stream::Stderr},
        {"error_unknown_help_topic.txt", {"help", "frobnicate"}, {}, 2, Stream::Stderr},
    };
    // Rewrites the files only when UPDATE_GOLDEN is exactly "1", so "true" or "0" still compare.
    // The second getenv call is reached only after the first returned non-null.
    const bool update = std::getenv("UPDATE_GOLDEN") != nullptr && std::string_view(std::getenv("UPDATE_GOLDEN")) == "1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = try_parse(c.args, env_with(c.env));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().stream, c.stream);
        const auto path = golden_dir() / c.file;
        if (update) {
            // Binary mode writes the bytes unchanged. The `continue` skips the comparison and the
            // width checks, so an update run passes whatever the text is.
            std::ofstream(path, std::ios::binary) << r.error().text;
            continue;
        }
        ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file; run with UPDATE_GOLDEN=1";
        EXPECT_EQ(r.error().text, read_file(path));
        if (c.status != 0) continue;  // error messages are not wrapped, help is
        std::istringstream lines(r.error().text);
        // Each help line must fit within kHelpWidth code points and must not end in a space; the
        // golden comparison alone would accept either.
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(display_columns(line), cli::kHelpWidth) << line;
            EXPECT_FALSE(line.ends_with(' ')) << line;
        }
    }
}

// Every way of asking for help or the version prints to standard output with status 0, and the
// ways agree with each other.
TEST(CliParse, HelpAndVersionRequests) {
    const auto top = try_parse({"--help"}).error().text;
    // "-hV" bundles two short flags and yields the help, not the version. A global `--config x`
    // placed before `--help` is accepted and changes nothing in the text.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"help"}, {"--config", "x", "--help"}, {"-hV"}}) {
        const auto r = try_parse(args);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, top);
        EXPECT_EQ(r.error().status, 0);
    }
    // A command's help is the same whether asked as `run --help`, `help run`, `run -h` or after
    // another of its flags.
    const auto run_help = try_parse({"run", "--help"}).error().text;
    EXPECT_EQ(try_parse({"help", "run"}).error().text, run_help);
    EXPECT_EQ(try_parse({"run", "-h"}).error().text, run_help);
    EXPECT_EQ(try_parse({"run", "--dev", "-h"}).error().text, run_help);
    // The version text is fixed, with a trailing line feed, and a leading global option does not
    // change it.
    EXPECT_EQ(try_parse({"-V"}).error().text, "ostrad 0.1.0\n");
    EXPECT_EQ(try_parse({"--config", "x", "-V"}).error().text, "ostrad 0.1.0\n");

    // No arguments at all: the help, but as a usage error.
    const auto none = try_parse({});
    // With an empty argument list the text equals the top-level help, but it goes to stderr with
    // status 2.
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text, top);
    EXPECT_EQ(none.error().status, 2);
    EXPECT_EQ(none.error().stream, cli::Stream::Stderr);
}

TEST(CliParse, CommandsAndTheirRecords) {
    {
        // Mixes the `--opt value` and `--opt=value` forms in one call. The mixed-case mode still
        // resolves to Kernel, because parse_mode ignores ASCII case.
        const auto r = try_parse({"setup", "--yes", "--mode", "KeRnEl", "--token", "cv_enroll_abc", "--relay-url",
                              "wss://r.example", "--control-plane-url=https://c.example", "--plain", "--json"});
        ASSERT_TRUE(r.has_value());
        const auto& a = std::get<command::Setup>(r->command).args;
        EXPECT_TRUE(a.yes);
        EXPECT_EQ(a.mode, IsolationMode::Kernel);
        EXPECT_EQ(a.token, "cv_enroll_abc");
        EXPECT_EQ(a.relay_url, "wss://r.example");
        EXPECT_EQ(a.control_plane_url, "https://c.example");
        EXPECT_TRUE(a.plain);
        EXPECT_TRUE(a.json);
    }
    {
        const auto r = try_parse({"setup"});
        ASSERT_TRUE(r.has_value());
        const auto& a = std::get<command::Setup>(r->command).args;
        EXPECT_FALSE(a.yes || a.plain || a.json);
        // With no options, every flag is false and every valued option is an empty optional, not
        // an empty string.
        EXPECT_FALSE(a.mode || a.token || a.relay_url || a.control_plane_url);
    }
    {
        // `--token=` yields the empty string, which differs from the nullopt of an absent option.
        // A lone "-" is taken as a value, not as an option.
        const auto r = try_parse({"enroll", "--token="});  // an empty value is still a value
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(std::get<command::Enroll>(r->command).args.token, "");
        EXPECT_EQ(std::get<command::Enroll>(try_parse({"enroll"})->command).args.token, std::nullopt);
        EXPECT_EQ(std::get<command::Enroll>(try_parse({"enroll", "--token", "-"})->command).args.token, "-");
    }
    EXPECT_TRUE(std::holds_alternative<command::Status>(try_parse({"status"})->command));
    EXPECT_TRUE(std::holds_alternative<command::Doctor>(try_parse({"doctor"})->command));
    {
        const auto r = try_parse({"run", "--dev", "--relay-url", "mock://local"});
        ASSERT_TRUE(r.has_value());
        const auto& a = std::get<command::Run>(r->command).args;
        EXPECT_EQ(a.relay_url, "mock://local");
        EXPECT_TRUE(a.dev);
    }
    {
        const auto a = std::get<command::Uninstall>(try_parse({"uninstall", "--dry-run", "--yes"})->command).args;
        EXPECT_TRUE(a.yes);
        EXPECT_TRUE(a.dry_run);
    }
    {
        // Only `--force` is given, so `check` keeps its false default.
        const auto a = std::get<command::Update>(try_parse({"update", "--force"})->command).args;
        EXPECT_FALSE(a.check);
        EXPECT_TRUE(a.force);
    }
}

TEST(CliParse, ConfigPathSources) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string expected;
    };
    // The order of precedence is `--config` (in either form), then a non-empty DAEMON_CONFIG, then
    // the default. A relative path is kept as given.
    const Case cases[] = {
        {{"status"}, {}, kDefaultConfig.string()},
        {{"--config", "/a.toml", "status"}, {}, "/a.toml"},
        {{"--config=/b.toml", "status"}, {}, "/b.toml"},
        {{"status"}, {{"DAEMON_CONFIG", "/env.toml"}}, "/env.toml"},
        {{"--config", "/a.toml", "status"}, {{"DAEMON_CONFIG", "/env.toml"}}, "/a.toml"},
        // Set but empty names no file: the default applies.
        {{"status"}, {{"DAEMON_CONFIG", ""}}, kDefaultConfig.string()},
        // A path need not be UTF-8.
        {{"--config", "/tmp/\xff.toml", "status"}, {}, "/tmp/\xff.toml"},
        {{"status"}, {{"DAEMON_CONFIG", "/tmp/\xfe.toml"}}, "/tmp/\xfe.toml"},
        {{"--config", "relative.toml", "doctor"}, {}, "relative.toml"},
    };
    for (const auto& c : cases) {
        const auto r = try_parse(c.args, env_with(c.env));
        ASSERT_TRUE(r.has_value()) << c.expected << "\n" << r.error().text;
        // native() compares raw bytes, so the paths that are not UTF-8 are checked unchanged.
        EXPECT_EQ(r->config.native(), c.expected);
    }
}

// The first line of each usage error, and that every one exits 2 on standard error.
TEST(CliParse, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
        {{"Status"}, "error: unrecognized subcommand 'Status'"},
        {{"status", "--config", "x"}, "error: unexpected argument '--config' found"},
        {{"status", "--config=x"}, "error: unexpected argument '--config' found"},
        {{"status", "extra"}, "error: unexpected argument 'extra' found"},
        {{"status", "--", "extra"}, "error: unexpected argument 'extra' found"},
        {{"status", "--version"}, "error: unexpected argument '--version' found"},
        {{"status", "-V"}, "error: unexpected argument '-V' found"},
        {{"run", "-x"}, "error: unexpected argument '-x' found"},
        {{"-x", "status"}, "error: unexpected argument '-x' found"},
        {{"--bogus", "status"}, "error: unexpected argument '--bogus' found"},
        {{"--", "status"}, "error: unexpected argument 'status' found"},
        {{"--config"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
        {{"--config", "--help"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
        {{"--config", "a", "--config", "b", "status"}, "error: the argument '--config <CONFIG>' cannot be used multiple times"},
        {{"run", "--relay-url"}, "error: a value is required for '--relay-url <RELAY_URL>' but none was supplied"},
        {{"run", "--relay-url", "--dev"}, "error: a value is required for '--relay-url <RELAY_URL>' but none was supplied"},
        {{"run", "--dev", "--dev"}, "error: the argument '--dev' cannot be used multiple times"},
        {{"setup", "--mode", "k", "--mode", "kernel"}, "error: the argument '--mode <MODE>' cannot be used multiple times"},
        {{"setup", "--mode", "bogus"}, "error: invalid value 'bogus' for '--mode <MODE>': unknown mode bogus (expected 'userspace' or 'kernel')"},
        {{"setup", "--mode", "USER SPACE"}, "error: invalid value 'USER SPACE' for '--mode <MODE>': unknown mode user space (expected 'userspace' or 'kernel')"},
        {{"setup", "--mode", "kernel\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"run", "--relay-url", "ws://\xc0\xaf"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"run", "--dev=true"}, "error: unexpected value 'true' for '--dev' found; no more were expected"},
        // An argument is quoted with its control, format and separator characters escaped.
        {{"\x1b]0;t\x07\nerror: forged"}, "error: unrecognized subcommand '\\u{1b}]0;t\\u{7}\\u{a}error: forged'"},
        {{"status", "x\u202e\r"}, "error: unexpected argument 'x\\u{202e}\\u{d}' found"},
        {{"setup", "--mode", "K\x1b[2J\n"},
         "error: invalid value 'K\\u{1b}[2J\\u{a}' for '--mode <MODE>': unknown mode k\\u{1b}[2j\\u{a} (expected "
         "'userspace' or 'kernel')"},
        {{"--help=x"}, "error: unexpected value 'x' for '--help' found; no more were expected"},
        {{"help", "run", "status"}, "error: unexpected argument 'status' found"},
        {{"help", "--bogus"}, "error: unexpected argument '--bogus' found"},
        {{"--config", "x"}, "error: 'ostrad' requires a subcommand but one was not provided"},
        {{"--"}, "error: 'ostrad' requires a subcommand but one was not provided"},
    };
    for (const auto& c : cases) {
        const auto r = try_parse(c.args);
        ASSERT_FALSE(r.has_value()) << c.first_line;
        EXPECT_EQ(r.error().status, 2) << c.first_line;
        EXPECT_EQ(r.error().stream, cli::Stream::Stderr) << c.first_line;
        const auto& text = r.error().text;
        // Compares only the text before the first line feed. If there is none, find gives npos and
        // substr takes the whole text.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
        // Every usage error, whatever its first line, ends with the same blank line and `--help`
        // hint.
        EXPECT_TRUE(text.ends_with("\n\nFor more information, try '--help'.\n")) << text;
    }
}

TEST(ParseMode, Table) {
    struct Case {
        std::string raw;
        std::optional<IsolationMode> mode;
        std::string error;
    };
    // Matching ignores ASCII case only and trims nothing. The error repeats the input lowercased
    // in ASCII only, so "KÉRNEL" shows as "kÉrnel" and the empty input leaves two spaces. Invalid
    // UTF-8 gives the parser's own message instead.
    const Case cases[] = {
        {"userspace", IsolationMode::Userspace, ""},
        {"kernel", IsolationMode::Kernel, ""},
        {"KERNEL", IsolationMode::Kernel, ""},
        {"UserSpace", IsolationMode::Userspace, ""},
        {" kernel", std::nullopt, "unknown mode  kernel (expected 'userspace' or 'kernel')"},
        {"kernel\n", std::nullopt, "unknown mode kernel\n (expected 'userspace' or 'kernel')"},
        {"", std::nullopt, "unknown mode  (expected 'userspace' or 'kernel')"},
        {"KÉRNEL", std::nullopt, "unknown mode kÉrnel (expected 'userspace' or 'kernel')"},
        {"user", std::nullopt, "unknown mode user (expected 'userspace' or 'kernel')"},
        {"kernel\xff", std::nullopt, "invalid UTF-8 was detected in one or more arguments"},
    };
    for (const auto& c : cases) {
        const auto r = parse_mode(c.raw);
        if (c.mode) {
            ASSERT_TRUE(r.has_value()) << c.raw;
            EXPECT_EQ(*r, *c.mode);
        } else {
            ASSERT_FALSE(r.has_value()) << c.raw;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace ostrad
