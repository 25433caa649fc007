// `ostrad enroll --token ...`: one enrollment exchange, the assignment written into the
// configuration, and the launchd job installed unless DAEMON_NO_SERVICE is present.
#include "commands/enroll_command.hpp"

#include "common/identity.hpp"
#include "common/platform.hpp"
#include "common/run_blocking.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "enroll/flow.hpp"
#include "commands/commands.hpp"
#include "commands/detail/paths.hpp"
#include "host/config.hpp"
#include "commands/owner.hpp"
#include "host/service.hpp"

#include <openssl/evp.h>

#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <system_error>

namespace ostrad {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using enroll::EnrollError;

namespace {

std::string base64_standard(std::span<const std::uint8_t> bytes) {
    // Standard base64 takes four characters for each started group of three bytes: 32 bytes give 4
    // * 11 = 44 characters, the last one an '=' pad.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

expected<fs::path, DaemonError> current_exe() {
    auto exe = platform::executable_path();
    // A failure to find the running executable becomes an error carrying the OS error text.
    if (!exe) return unexpected(DaemonError::other(os_error_text(exe.error())));
    return std::move(*exe);
}

std::string service_line(const ServiceManager& service, const fs::path& config_path,
                         bool skip) {
    if (skip) return std::string(kServiceSkippedLine);
    auto exe = current_exe();
    // Without an executable path, the error joins the install-failure branch. A missing path
    // therefore yields a "not auto-started" line instead of failing the enrollment.
    ServiceText installed = exe ? service.install(*exe, config_path)
                                : ServiceText(unexpected(std::move(exe).error()));
    if (installed) return "  service:  " + escape_control(*installed);
    // An install failure is reported inside the summary; the enrollment, already saved, still
    // succeeds.
    return "  service:  not auto-started (" + escape_control(installed.error().to_string()) +
           ") - re-run as root, or supervise with `ostrad run`";
}

}  // namespace

std::string device_link_unavailable_message() {
    std::string out =
        "device-link enrollment is not yet available; enroll with a single-use token: `ostrad enroll --token ";
    out += TOKEN_PREFIX;
    out += "...`";
    return out;
}

std::string enroll_failure_message(const EnrollError& err) {
    // The texts carry what the control plane sent (a refusal's body, a reader's message quoting
    // a reply): escaped as in log lines before they reach the terminal.
    const std::string text = escape_control(err.text());
    // Each kind returns its own text. Unreachable and TimedOut say the token is not spent, while
    // TokenSpent and Rejected ask for a fresh one.
    switch (err.kind()) {
        case EnrollError::Kind::Unreachable: {
            std::string out = "enrollment failed: couldn't reach the control plane (" + text + ").\n";
            out += "  the token is NOT spent \u2014 check connectivity/firewall to the control-plane host, then retry:\n";
            out += "    ostrad enroll --token ";
            out += TOKEN_PREFIX;
            out += "...";
            return out;
        }
        case EnrollError::Kind::Rejected:
            return "enrollment failed: the control plane rejected it (" + text +
                   ").\n  mint a fresh token in the dashboard; if this daemon was revoked, run "
                   "`ostrad setup` to generate a new identity first.";
        case EnrollError::Kind::TokenSpent:
            return "enrollment failed: that token is expired or already used.\n"
                   "  mint a fresh single-use token in your Corvane dashboard, then retry.";
        case EnrollError::Kind::TimedOut:
            return "enrollment failed: timed out waiting on the control plane.\n"
                   "  the token is NOT spent \u2014 retry, or check the control-plane host is reachable.";
        case EnrollError::Kind::UnexpectedResponse:
            return "enrollment failed: unexpected control-plane response (" + text +
                   ").\n  this usually means a daemon/control-plane version mismatch \u2014 run "
                   "`ostrad update` and retry.";
    }
    // Reached only for a kind value outside the listed cases; the escaped error text alone is
    // returned.
    return text;
}

asio::awaitable<expected<std::string, DaemonError>> enroll_with_service(fs::path config_path,
                                                 std::optional<std::string> token,
                                                 std::shared_ptr<const ServiceManager> service) {
    // The token is a secret: it moves into wiped memory at once, and the text it came in is wiped.
    std::optional<SecretBytes> secret_token;
    if (token) {
        // The incoming string is overwritten and then reset, leaving the token only in
        // SecretBytes.
        secret_token.emplace(token->data(), token->size());
        wipe_string(*token);
        token.reset();
    }

    // The configuration is loaded before the token is checked, so a host without one is told to
    // run setup even when no token was given.
    auto loaded = Config::load(config_path);
    if (!loaded) {
        co_return unexpected(DaemonError::other("no config at " + display_path(config_path) +
                                                "; run `ostrad setup` first"));
    }
    Config config = std::move(loaded).value();

    // No token means the device-link path, which is refused with a message naming the token form.
    if (!secret_token) co_return unexpected(DaemonError::other(device_link_unavailable_message()));

    enroll::EnrollRequest request;
    {
        // The key pair is only needed for the public half; the seed is wiped when this scope ends.
        auto identity = Identity::load(config.identity_path);
        if (!identity) {
            co_return unexpected(DaemonError::other("load identity " + display_path(config.identity_path) +
                                                    ": " + escape_control(identity.error().to_string()) +
                                                    "; run `ostrad setup` first"));
        }
        // Only the public key feeds the request: its standard base64 form and its fingerprint.
        const PublicKey& key = identity->public_key();
        request.pubkey_b64 = base64_standard(key);
        request.fingerprint = key_fingerprint(key);
    }
    request.token = *secret_token;
    // The host facts are fixed values here; only the isolation mode is taken from the
    // configuration.
    request.facts = enroll::HostFacts{enroll::Arch::X86_64, "darwin-dev", false, false, config.mode};
    request.daemon_version = std::string(DAEMON_VERSION);

    // The flow is built on the control-plane URL and on the same public key and fingerprint that
    // the request carries.
    auto flow = enroll::EnrollFlow::create(config.control_plane_url, request.pubkey_b64,
                                           request.fingerprint);
    auto result = co_await enroll::enroll_with_token(flow, secret_token->view(), request);
    // Any exchange error is turned into the user message built by enroll_failure_message.
    if (!result) co_return unexpected(DaemonError::other(enroll_failure_message(result.error())));
    // A token exchange is expected to link at once. A pending answer fails the command and leaves
    // the configuration unchanged.
    if (!result->is_linked()) {
        co_return unexpected(DaemonError::other(
            "token enrollment returned a pending state (a token exchange should link immediately); "
            "not enrolled"));
    }
    const auto& linked = result->linked();

    // The owner label comes from the org id in the reply, before that id is written into the
    // configuration.
    const std::string owner = owner_label(linked.org_id.as_str());
    config.org = linked.org_id;
    config.daemon_id = linked.daemon_id;
    // The configuration is saved before the service step. A save error ends the command with that
    // error, and no service is installed.
    if (auto saved = config.save(config_path); !saved) co_return unexpected(std::move(saved).error());

    std::string summary = "enrolled (token path, burned on use):\n";
    summary += "  daemon:   " + linked.daemon_id.to_string() + "\n";
    summary += "  owner:    " + owner + "\n";
    summary += "  wrote:    " + display_path(config_path) + "\n";

    // Only the presence of DAEMON_NO_SERVICE is tested, not its value.
    const bool skip = std::getenv("DAEMON_NO_SERVICE") != nullptr;
    // launchctl runs off the runtime's threads. The work and its awaitable are named: g++ 12 may
    // destroy a non-trivial temporary of a co_await expression twice.
    auto line = [service, config_path, skip] { return service_line(*service, config_path, skip); };
    auto installing = run_blocking(std::move(line));
    // The service line, whether it reports success or failure, becomes the last line of the
    // summary; it never fails the command.
    summary += co_await std::move(installing);
    summary += "\n";
    co_return summary;
}

asio::awaitable<console::CommandResult> enroll_command(fs::path config, console::EnrollArgs args) {
    // Named: g++ 12 may destroy a non-trivial temporary of a coroutine's statement twice.
    std::shared_ptr<const ServiceManager> service = std::make_shared<LaunchdService>();
    auto enroll = enroll_with_service(std::move(config), std::move(args.token), std::move(service));
    // as_report converts the summary or the error into the command's result.
    co_return console::as_report(co_await std::move(enroll));
}

}  // namespace ostrad
