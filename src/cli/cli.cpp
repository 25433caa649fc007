/*
 * Parses the program's arguments by hand against a static table of commands and options, and
 * renders the help, version and usage-error texts from that same table. parse walks the arguments
 * once: global options up to the command word, then either the help command or that command's
 * options, collected as name and value pairs that build_command turns into the typed Command.
 * Every outcome other than a parsed Cli is a ParseExit carrying the text, the stream and the
 * status: 0 for help or version, 2 for errors. The layout helpers wrap text to kHelpWidth columns,
 * counting one column per code point, and align rows in two columns. Arguments are checked as
 * UTF-8 before messages quote them, and quoted text goes through escape_control.
 */
#include "cli/cli.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace ostrad {

// Lowercases only the ASCII letters A to Z, so "KERNEL" and "Kernel" both give Kernel. Other bytes
// pass unchanged, and surrounding spaces make the match fail. The UTF-8 check comes first because
// the error text repeats the lowered input.
expected<IsolationMode, std::string> parse_mode(std::string_view raw) {
    if (!is_valid_utf8(raw)) return unexpected(std::string("invalid UTF-8 was detected in one or more arguments"));
    std::string lower(raw);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "userspace") return IsolationMode::Userspace;
    if (lower == "kernel") return IsolationMode::Kernel;
    return unexpected("unknown mode " + lower + " (expected 'userspace' or 'kernel')");
}

namespace cli {
namespace {

// ---- The program's definitions -------------------------------------------------------------

struct OptionDef {
    std::string_view name;        // long name without the dashes
    std::string_view value_name;  // empty for a flag
    std::string help;

    // An option with no value name is a flag: it takes no value, and the parser records it with an
    // empty string.
    bool is_flag() const noexcept { return value_name.empty(); }
};

// One command: its word, the about text shown in both help screens, and its options in the order
// help lists them.
struct CommandDef {
    std::string_view name;
    std::string about;
    std::vector<OptionDef> options;
};

std::string str(std::string_view s) { return std::string(s); }

// Built once, on first use, by the lambda. The order of the entries is the order of the Commands
// list in help and of the subcommands named when the command word is missing. Pointers and
// string_views into it stay valid for the life of the process, which the parser relies on when it
// keeps option names.
const std::vector<CommandDef>& commands() {
    static const std::vector<CommandDef> defs = [] {
        // The token prefix is copied into a std::string so the help texts below can be joined to
        // it with +.
        const std::string prefix = str(TOKEN_PREFIX);
        std::vector<CommandDef> d;
        d.push_back({"setup",
                     "Interactive setup TUI (PLAN.md §7); flags give non-interactive parity",
                     {
                         {"yes", "", "Assume \"yes\" to every confirmation (Ansible/Terraform path)"},
                         {"mode", "MODE", "Isolation mode (`userspace` | `kernel`). See the module note on `--mode`"},
                         {"token", "TOKEN",
                          "Single-use `" + prefix + "…` enrollment token (headless/IaC path, PLAN.md §5a)"},
                         {"relay-url", "RELAY_URL",
                          "Relay URL to write into the config (`ws://`, `wss://`, or `mock://`). Defaults to the "
                          "production relay; override for a self-hosted or staging control plane (e.g. "
                          "`--relay-url ws://relay.internal:8443`). Validated before the config is written"},
                         {"control-plane-url", "CONTROL_PLANE_URL",
                          "Control-plane HTTP base URL the daemon enrolls against (POSTs `/api/byoi/enroll/*`). "
                          "Defaults to the production control plane; override for self-hosted/staging/local (e.g. "
                          "`--control-plane-url http://127.0.0.1:8080`). Distinct from `--relay-url`"},
                         {"plain", "", "ASCII-only, no-color rendering (`--plain` / screen-reader mode, PLAN.md §7.2)"},
                         {"json", "", "Emit JSON progress instead of the rich TUI (PLAN.md §7.2 `--json`)"},
                     }});
        d.push_back({"enroll",
                     "Run only the enrollment flow (re-link / token path)",
                     {
                         {"token", "TOKEN",
                          "Single-use enrollment token (`" + prefix +
                              "...`) — the supported path today. Tokenless device-link enrollment (PLAN.md §5a) "
                              "is not yet wired; omitting `--token` makes `enroll` say so and point at the token "
                              "flow, rather than silently failing"},
                     }});
        // Status and doctor take no options, so their help lists only -h, --help and their usage
        // line has no [OPTIONS].
        d.push_back({"status", "Print daemon status (reads local config + identity state)", {}});
        d.push_back({"doctor",
                     "Re-run preflight + tunnel/auth/module checks (PLAN.md §7.2: doctor IS the setup tool)",
                     {}});
        d.push_back({"run",
                     "Serve/supervise: bring up the tunnel + sandboxes + heartbeats (PLAN.md §11 M0). "
                     "`--relay-url mock://…` selects the in-process dev relay",
                     {
                         {"relay-url", "RELAY_URL",
                          "Override the relay URL from config. `mock://…` selects the in-process "
                          "[`daemon_tunnel::MockRelay`] so `ostrad run` comes up with no real infra (PLAN.md §11 M0)"},
                         {"dev", "",
                          "Run an in-process relay (seeded with this daemon's identity) so `ostrad run --dev` "
                          "connects, authenticates, and heartbeats end-to-end locally with no external infra "
                          "(PLAN.md §11 M1, §8.1). Forces the dev path regardless of the configured relay url"},
                     }});
        d.push_back({"uninstall",
                     "Clean, reversible uninstall (also unloads the kmod in kernel mode, PLAN.md §6); `--yes` skips "
                     "the confirmation, `--dry-run` only describes the plan",
                     {
                         {"yes", "", "Skip the interactive confirmation"},
                         {"dry-run", "", "Only print the teardown plan; change nothing (PLAN.md §6 \"clean, reversible\")"},
                     }});
        // The about text names the download host by concatenation, so it is built at run time like
        // the token help above.
        d.push_back({"update",
                     "Self-update from `" + str(deploy::kDownloadHost) +
                         "`: fetch the manifest, verify the binary (size + sha256 over TLS), atomically swap this "
                         "exe, and restart the service. `--check` reports only (no install); `--force` re-installs "
                         "`latest` even if the running version already matches",
                     {
                         {"check", "",
                          "Report whether a newer build exists, without downloading or installing anything. "
                          "Fetches + parses the manifest only — safe to run anywhere"},
                         {"force", "",
                          "Re-install the manifest's `latest` even if the running version already matches (repair "
                          "a corrupt binary / forced rollout). The integrity gate (size + sha256) is **never** "
                          "bypassed; only the already-up-to-date short-circuit is"},
                     }});
        return d;
    }();
    return defs;
}

// Help for the global --config option; top_help appends the env-var and default parts to it when
// it renders.
constexpr std::string_view kConfigHelp =
    "Path to the config file. The default is per-OS (Linux: `/etc/daemon/config.toml`; macOS: under "
    "`~/Library/Application Support/daemon`; Windows: under `%PROGRAMDATA%\\daemon`). The `DAEMON_CONFIG` env var "
    "overrides the default when this flag is absent";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand";
constexpr std::string_view kHelpCommandArg = "The command whose help to print";
constexpr std::string_view kHelpFlagHelp = "Print help";
constexpr std::string_view kVersionFlagHelp = "Print version";
// The usage lines that usage_error prints under an error raised at the top level or inside the
// help command.
constexpr std::string_view kTopUsage = "Usage: ostrad [OPTIONS] <COMMAND>";
constexpr std::string_view kHelpUsage = "Usage: ostrad help [COMMAND]";

// Linear search by exact, case-sensitive name. Returns nullptr for an unknown word, otherwise a
// pointer into the static table.
const CommandDef* find_command(std::string_view name) {
    for (const auto& c : commands()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// ---- Layout ----------------------------------------------------------------------------------

// Display columns of a UTF-8 text: one per code point (the texts hold no wide characters).
std::size_t columns(std::string_view s) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "…" is
    // three bytes and one column, and "é" is two bytes and one column.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Greedy word wrap into lines of at most `width` columns; a word longer than that stands alone.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    // Example with width 10: "aaa bbb cccc" gives "aaa bbb" (7 columns), since adding " cccc"
    // would reach 12, and then "cccc". Runs of spaces yield empty words that are skipped, so they
    // collapse to one.
    std::vector<std::string> lines;
    std::string line;
    std::size_t line_cols = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        const auto word = text.substr(pos, end - pos);
        // Steps past the space. At the last word pos becomes text.size() + 1, which also ends the
        // loop.
        pos = end + 1;
        if (word.empty()) continue;
        const auto word_cols = columns(word);
        // A break happens only when the line already holds a word, so a word wider than width
        // starts its own line and is never split.
        if (line_cols > 0 && line_cols + 1 + word_cols > width) {
            lines.push_back(std::move(line));
            line.clear();
            line_cols = 0;
        }
        if (line_cols > 0) {
            line += ' ';
            ++line_cols;
        }
        line += word;
        line_cols += word_cols;
    }
    // An empty text still yields one empty line, so the caller prints at least a newline.
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

// Writes each wrapped line of text with its own newline, at the full help width.
void append_wrapped(std::string& out, std::string_view text) {
    for (const auto& l : wrap(text, kHelpWidth)) {
        out += l;
        out += '\n';
    }
}

struct Row {
    std::string spec;  // with its indent
    std::string help;
};

// Rows in two aligned columns, the help wrapped to the remaining width.
void append_rows(std::string& out, const std::vector<Row>& rows) {
    // The widest spec decides where every help column starts, two columns after it.
    std::size_t spec_cols = 0;
    for (const auto& r : rows) spec_cols = std::max(spec_cols, columns(r.spec));
    const std::size_t help_col = spec_cols + 2;
    // Keeps at least 20 columns for help text. With specs 40 columns wide, help_col is 42 and
    // help_width 58. Once help_col reaches 80, help_width stays 20 and lines run past kHelpWidth
    // instead of shrinking further.
    const std::size_t help_width = kHelpWidth > help_col + 20 ? kHelpWidth - help_col : 20;
    for (const auto& r : rows) {
        out += r.spec;
        const auto lines = wrap(r.help, help_width);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The first line follows the spec on the same row, so it pads only the rest of the
            // gap; later lines start at the margin and pad the full help_col. Empty lines get no
            // padding, which keeps trailing spaces out of the text.
            const std::size_t pad = i == 0 ? help_col - columns(r.spec) : help_col;
            if (!lines[i].empty()) out.append(pad, ' ');
            out += lines[i];
            out += '\n';
        }
    }
}

std::string option_spec(const OptionDef& o) {
    // The six spaces put long options in the same column as the --help of the "  -h, --help" row.
    std::string spec = "      --" + str(o.name);
    if (!o.is_flag()) spec += " <" + str(o.value_name) + ">";
    return spec;
}

// The option as error messages quote it, without indent, e.g. "--mode <MODE>" or "--yes".
std::string option_usage(const OptionDef& o) {
    std::string s = "--" + str(o.name);
    if (!o.is_flag()) s += " <" + str(o.value_name) + ">";
    return s;
}

std::string command_usage(const CommandDef& c) {
    std::string s = "Usage: ostrad " + str(c.name);
    if (!c.options.empty()) s += " [OPTIONS]";
    return s;
}

// The default shown in help: quoted when it holds white space, so the reader sees where it ends.
std::string shown_default(const std::filesystem::path& p) {
    // The path is converted to UTF-8 lossily, so a native path that is not valid text can still be
    // shown.
    const std::string s = utf8_lossy(p.native());
    if (std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; })) {
        return debug_quote(s);
    }
    return s;
}

// The top-level help: description, usage, the command table with help appended, then the global
// options. It goes to stdout for --help and to stderr when no arguments were given.
std::string top_help(const ParseEnv& env) {
    std::string out;
    append_wrapped(out, kDescription);
    out += '\n';
    out += kTopUsage;
    out += "\n\nCommands:\n";
    std::vector<Row> rows;
    for (const auto& c : commands()) rows.push_back({"  " + str(c.name), c.about});
    rows.push_back({"  help", str(kHelpCommandAbout)});
    append_rows(out, rows);

    // A ParseEnv without getenv behaves as if the variable were unset. An unset variable still
    // shows as "[env: DAEMON_CONFIG=]", with nothing after the sign.
    const auto env_value = env.getenv ? env.getenv(kConfigEnv) : std::nullopt;
    std::string config_help = str(kConfigHelp);
    config_help += " [env: ";
    config_help += kConfigEnv;
    config_help += '=';
    if (env_value) config_help += utf8_lossy(*env_value);
    config_help += "] [default: " + shown_default(env.default_config) + "]";
    out += "\nOptions:\n";
    append_rows(out, {{"      --config <CONFIG>", std::move(config_help)},
                      {"  -h, --help", str(kHelpFlagHelp)},
                      {"  -V, --version", str(kVersionFlagHelp)}});
    return out;
}

// Help for one command: its about text, its usage, then one row per option and a final -h, --help
// row.
std::string command_help(const CommandDef& c) {
    std::string out;
    append_wrapped(out, c.about);
    out += '\n';
    out += command_usage(c);
    out += "\n\nOptions:\n";
    std::vector<Row> rows;
    for (const auto& o : c.options) rows.push_back({option_spec(o), o.help});
    rows.push_back({"  -h, --help", str(kHelpFlagHelp)});
    append_rows(out, rows);
    return out;
}

// Help for the help command itself, reached through "help help" or "help -h".
std::string help_command_help() {
    std::string out;
    append_wrapped(out, kHelpCommandAbout);
    out += '\n';
    out += kHelpUsage;
    out += "\n\nArguments:\n";
    append_rows(out, {{"  [COMMAND]", str(kHelpCommandArg)}});
    return out;
}

// ---- Outcomes --------------------------------------------------------------------------------

unexpected<ParseExit> print(std::string text) { return unexpected(ParseExit{std::move(text), 0, Stream::Stdout}); }

// Every usage error goes to stderr with status 2. It is laid out as the message, a blank line, the
// usage line, and the hint to try --help.
unexpected<ParseExit> usage_error(std::string_view message, std::string_view usage) {
    std::string text = "error: ";
    text += message;
    text += "\n\n";
    text += usage;
    text += "\n\nFor more information, try '--help'.\n";
    return unexpected(ParseExit{std::move(text), 2, Stream::Stderr});
}

// An argument as the messages quote it: as given, with its control, format and separator
// characters escaped, so that it can neither drive the terminal nor begin a line of its own.
std::string single_quoted(std::string_view s) { return "'" + escape_control(s) + "'"; }

// Shared by each UTF-8 check in parse; parse_mode writes the same text inline.
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// Names the commands in table order and then help, after the fixed sentence and an indented list
// opener.
std::string missing_subcommand_message() {
    std::string m = "'ostrad' requires a subcommand but one was not provided\n  [subcommands: ";
    for (const auto& c : commands()) {
        m += c.name;
        m += ", ";
    }
    m += "help]";
    return m;
}

// An argument that looks like an option, so it is never taken as the value of the one before it.
bool looks_like_option(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// ---- Parsing ---------------------------------------------------------------------------------

// The value of an option written "--name=value" (inline) or "--name value"; advances `i` past
// a separate value.
// "--name" or "--name=value": the name without the dashes, and the value given inline, if any.
std::pair<std::string_view, std::optional<std::string_view>> split_long_option(std::string_view a) {
    // Example: "--config=a=b" splits at the first '=' into name "config" and value "a=b". "--yes"
    // gives name "yes" and no value, and "--=x" gives an empty name that matches no option.
    const auto eq = a.find('=');
    if (eq == std::string_view::npos) return {a.substr(2), std::nullopt};
    return {a.substr(2, eq - 2), a.substr(eq + 1)};
}

// An inline value wins, even when empty. Otherwise the next argument is consumed and i is advanced
// past it, unless there is none or it starts with '-' and is longer than one byte. So "--token -x"
// reports a missing value, while "--token -" takes "-".
std::optional<std::string> take_value(const std::vector<std::string>& args, std::size_t& i,
                                      const std::optional<std::string_view>& inline_value) {
    if (inline_value) return std::string(*inline_value);
    if (i + 1 < args.size() && !looks_like_option(args[i + 1])) return args[++i];
    return std::nullopt;
}

// Turns the collected (name, value) pairs into the typed record for def: flag asks whether a name
// was given, and value returns its string. Duplicates were refused earlier, so the first match is
// the only one.
expected<Command, ParseExit> build_command(const CommandDef& def, const std::vector<std::pair<std::string_view, std::string>>& given) {
    auto flag = [&](std::string_view name) {
        return std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == name; });
    };
    auto value = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& g : given) {
            if (g.first == name) return g.second;
        }
        return std::nullopt;
    };
    // Dispatch is on the command word. def always comes from find_command, so any name not matched
    // above can only be update.
    const std::string_view n = def.name;
    if (n == "setup") {
        console::SetupArgs a;
        a.yes = flag("yes");
        if (auto m = value("mode")) {
            auto mode = parse_mode(*m);
            // UTF-8 was checked before; parse_mode's own error is the only one left.
            if (!mode) {
                return usage_error("invalid value " + single_quoted(*m) + " for '--mode <MODE>': " +
                                       escape_control(mode.error()),
                                   command_usage(def));
            }
            a.mode = *mode;
        }
        a.token = value("token");
        a.relay_url = value("relay-url");
        a.control_plane_url = value("control-plane-url");
        a.plain = flag("plain");
        a.json = flag("json");
        return Command{command::Setup{std::move(a)}};
    }
    if (n == "enroll") return Command{command::Enroll{console::EnrollArgs{value("token")}}};
    if (n == "status") return Command{command::Status{}};
    if (n == "doctor") return Command{command::Doctor{}};
    if (n == "run") return Command{command::Run{console::RunArgs{value("relay-url"), flag("dev")}}};
    if (n == "uninstall") return Command{command::Uninstall{console::UninstallArgs{flag("yes"), flag("dry-run")}}};
    return Command{command::Update{console::UpdateArgs{flag("check"), flag("force")}}};
}

}  // namespace

// Binds getenv to the C library lookup, copying a set value into a std::string, and takes the
// platform default config path.
ParseEnv process_env() {
    ParseEnv env;
    env.getenv = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
    env.default_config = default_config_path();
    return env;
}

// Three phases: global options up to the command word, then either the help command or the chosen
// command's options, and last the config path, taken from --config, then DAEMON_CONFIG, then the
// default, in that order.
expected<Cli, ParseExit> parse(const std::vector<std::string>& args, const ParseEnv& env) {
    // With nothing at all to go on, show what there is to do; it is still a usage error.
    if (args.empty()) return unexpected(ParseExit{top_help(env), 2, Stream::Stderr});

    std::optional<std::filesystem::path> config;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // After "--" any further argument is a positional one that nothing takes, so it is an
        // error. A bare trailing "--" ends the loop and leads to the missing-subcommand error.
        if (a == "--") {
            ++i;
            if (i < args.size()) {
                if (!is_valid_utf8(args[i])) return usage_error(kInvalidUtf8, kTopUsage);
                return usage_error("unexpected argument " + single_quoted(args[i]) + " found", kTopUsage);
            }
            break;
        }
        if (a.starts_with("--")) {
            const auto [name, inline_value] = split_long_option(a);
            // --config is matched before the UTF-8 check below, so a path given as raw bytes is
            // accepted unchanged; only a second --config is refused.
            if (name == "config") {
                if (config) return usage_error("the argument '--config <CONFIG>' cannot be used multiple times", kTopUsage);
                auto v = take_value(args, i, inline_value);
                if (!v) return usage_error("a value is required for '--config <CONFIG>' but none was supplied", kTopUsage);
                config = std::filesystem::path(std::move(*v));
                continue;
            }
            if (!is_valid_utf8(a)) return usage_error(kInvalidUtf8, kTopUsage);
            // --help and --version take no value, so "--help=x" is an error rather than help.
            if (name == "help" || name == "version") {
                if (inline_value) {
                    return usage_error("unexpected value " + single_quoted(*inline_value) + " for " +
                                           single_quoted("--" + str(name)) + " found; no more were expected",
                                       kTopUsage);
                }
                if (name == "help") return print(top_help(env));
                return print("ostrad " + str(DAEMON_VERSION) + "\n");
            }
            // Any other long option before the command word is unknown here. For example, "--yes
            // setup" fails because --yes belongs to setup.
            return usage_error("unexpected argument " + single_quoted("--" + str(name)) + " found", kTopUsage);
        }
        // A short-option cluster. The loop returns on its first pass, so only the character after
        // the dash decides: "-hV" prints help, "-Vh" the version, and "-x..." reports "-x". A lone
        // "-" is not an option and falls through as the command word.
        if (looks_like_option(a)) {
            if (!is_valid_utf8(a)) return usage_error(kInvalidUtf8, kTopUsage);
            for (std::size_t k = 1; k < a.size(); ++k) {
                if (a[k] == 'h') return print(top_help(env));
                if (a[k] == 'V') return print("ostrad " + str(DAEMON_VERSION) + "\n");
                // One whole character, which may take several bytes.
                std::size_t len = 1;
                while (k + len < a.size() && (static_cast<unsigned char>(a[k + len]) & 0xC0) == 0x80) ++len;
                return usage_error("unexpected argument " + single_quoted("-" + a.substr(k, len)) + " found", kTopUsage);
            }
        }
        // The first argument that is not an option is the command word; i stays on it.
        break;  // the command word
    }
    // Reached when the arguments held only global options, or ended with "--".
    if (i >= args.size()) return usage_error(missing_subcommand_message(), kTopUsage);

    const std::string& word = args[i];
    if (!is_valid_utf8(word)) return usage_error(kInvalidUtf8, kTopUsage);
    // The help command takes at most one command name. -h or --help anywhere among its arguments
    // prints its own help, even after a name, as in "help setup -h".
    if (word == "help") {
        std::optional<std::string_view> target;
        for (++i; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (!is_valid_utf8(a)) return usage_error(kInvalidUtf8, kHelpUsage);
            if (a == "-h" || a == "--help") return print(help_command_help());
            // A second name or any other option is refused. target views into args, which outlives
            // it.
            if (looks_like_option(a) || target) {
                return usage_error("unexpected argument " + single_quoted(a) + " found", kHelpUsage);
            }
            target = a;
        }
        // No name gives the top help on stdout, "help help" gives this command's own help, and an
        // unknown name is an unrecognized subcommand.
        if (!target) return print(top_help(env));
        if (*target == "help") return print(help_command_help());
        if (const CommandDef* c = find_command(*target)) return print(command_help(*c));
        return usage_error("unrecognized subcommand " + single_quoted(*target), kTopUsage);
    }
    const CommandDef* def = find_command(word);
    if (def == nullptr) return usage_error("unrecognized subcommand " + single_quoted(word), kTopUsage);
    const std::string usage = command_usage(*def);

    // Names are string_views into the static command table, so they stay valid; flags carry an
    // empty value.
    std::vector<std::pair<std::string_view, std::string>> given;
    for (++i; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Each argument is checked here before anything can quote it, including an inline value,
        // which is part of the argument.
        if (!is_valid_utf8(a)) return usage_error(kInvalidUtf8, usage);
        if (a == "--") {
            // Everything after it is a positional argument, and no command takes one.
            if (i + 1 < args.size()) {
                if (!is_valid_utf8(args[i + 1])) return usage_error(kInvalidUtf8, usage);
                return usage_error("unexpected argument " + single_quoted(args[i + 1]) + " found", usage);
            }
            break;
        }
        if (a.starts_with("--")) {
            const auto [name, inline_value] = split_long_option(a);
            // --help is allowed at any point among the command's options and prints that command's
            // help, ignoring what came before.
            if (name == "help") {
                if (inline_value) {
                    return usage_error("unexpected value " + single_quoted(*inline_value) +
                                           " for '--help' found; no more were expected",
                                       usage);
                }
                return print(command_help(*def));
            }
            const auto opt = std::find_if(def->options.begin(), def->options.end(),
                                          [&](const OptionDef& o) { return o.name == name; });
            // Any option not in def is unexpected, even one that is valid for another command.
            if (opt == def->options.end()) {
                return usage_error("unexpected argument " + single_quoted("--" + str(name)) + " found", usage);
            }
            // Repeats are refused by option name, so "--yes --yes" fails just as "--token a
            // --token b" does.
            if (std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == opt->name; })) {
                return usage_error("the argument " + single_quoted(option_usage(*opt)) + " cannot be used multiple times",
                                   usage);
            }
            if (opt->is_flag()) {
                // Flags refuse an inline value, so "--dry-run=true" is an error.
                if (inline_value) {
                    return usage_error("unexpected value " + single_quoted(*inline_value) + " for " +
                                           single_quoted(option_usage(*opt)) + " found; no more were expected",
                                       usage);
                }
                given.emplace_back(opt->name, std::string());
                continue;
            }
            auto v = take_value(args, i, inline_value);
            if (!v) {
                return usage_error("a value is required for " + single_quoted(option_usage(*opt)) + " but none was supplied",
                                   usage);
            }
            // A value taken from the next argument never passes the check at the top of the loop,
            // because take_value moves i past it, so it is checked here.
            if (!is_valid_utf8(*v)) return usage_error(kInvalidUtf8, usage);
            given.emplace_back(opt->name, std::move(*v));
            continue;
        }
        // Among command options only -h is known, and any cluster starting with h prints help, as
        // "-hx" does. Otherwise the first character, with its continuation bytes, is reported.
        // There is no -V at this level.
        if (looks_like_option(a)) {
            if (a[1] == 'h') return print(command_help(*def));
            std::size_t len = 1;
            while (1 + len < a.size() && (static_cast<unsigned char>(a[1 + len]) & 0xC0) == 0x80) ++len;
            return usage_error("unexpected argument " + single_quoted("-" + a.substr(1, len)) + " found", usage);
        }
        // A bare word after the command is a positional argument, which no command accepts.
        return usage_error("unexpected argument " + single_quoted(a) + " found", usage);
    }

    // build_command fails only on a bad --mode value; its ParseExit is passed through unchanged.
    auto command = build_command(*def, given);
    if (!command) return unexpected(std::move(command).error());

    Cli cli{std::filesystem::path(), std::move(*command)};
    if (config) {
        cli.config = std::move(*config);
    } else if (auto from_env = env.getenv ? env.getenv(kConfigEnv) : std::nullopt; from_env && !from_env->empty()) {
        cli.config = std::filesystem::path(std::move(*from_env));
    } else {
        cli.config = env.default_config;
    }
    return cli;
}

}  // namespace cli
}  // namespace ostrad
