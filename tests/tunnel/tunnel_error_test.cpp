/*
 * Checks the text forms of TunnelError and IoError: the one-line to_string with a prefix for each
 * kind, and a debug form plus an indented debug_pretty form that escape quotes and newlines. It
 * also checks which errors is_cancellation counts as a cancelled wait. Every error is built
 * through its named constructor and compared to an exact string.
 */
#include "tunnel/tunnel_error.hpp"

#include "common/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>

using ostrad::tunnel::IoError;
using ostrad::tunnel::TunnelError;

TEST(TunnelError, OneLineForms) {
    struct Case {
        TunnelError err;
        const char* text;
    } cases[] = {
        {TunnelError::connect("refused"), "connect failed: refused"},
        {TunnelError::tls("bad cert"), "tls error: bad cert"},
        {TunnelError::rejected("bad key"), "handshake rejected: bad key"},
        {TunnelError::auth("unexpected pubkey"), "auth/signature error: unexpected pubkey"},
        {TunnelError::mux("mux driver gone"), "mux error: mux driver gone"},
        {TunnelError::proto("frame exceeds stream cap"), "wsproto error: frame exceeds stream cap"},
        {IoError::early_eof(), "io error: early eof"},
        {IoError::write_zero(), "io error: failed to write whole buffer"},
        {IoError::os(ENOENT), "io error: No such file or directory (os error 2)"},
    };
    // An OS error adds the system's message and "(os error N)"; the expected texts here fix ENOENT
    // at 2 and ECONNRESET at 104, the values Linux uses.
    for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.text);
}

TEST(TunnelError, DebugForms) {
    EXPECT_EQ(TunnelError::rejected("bad key").debug(), "Rejected(\"bad key\")");
    // Inside the debug form a quote becomes \" and a newline becomes \n, so each message stays on
    // one line.
    EXPECT_EQ(TunnelError::auth("say \"hi\"\n").debug(), "Auth(\"say \\\"hi\\\"\\n\")");
    // An IoError converts to a TunnelError of kind Io, whose debug form wraps the IoError's own
    // form in Io(...).
    TunnelError eof = IoError::early_eof();
    EXPECT_EQ(eof.kind(), TunnelError::Kind::Io);
    EXPECT_EQ(eof.debug(), "Io(Custom { kind: UnexpectedEof, error: \"early eof\" })");
    EXPECT_EQ(TunnelError::rejected("bad key").debug_pretty(), "Rejected(\n    \"bad key\",\n)");
    EXPECT_EQ(eof.debug_pretty(),
              "Io(\n    Custom {\n        kind: UnexpectedEof,\n        error: \"early eof\",\n    },\n)");
    // An OS IoError shows its code and the system's message as fields.
    EXPECT_EQ(IoError::os(ECONNRESET).debug(), "Os { code: 104, message: \"Connection reset by peer\" }");
}

// A cancelled wait is recognised as such in every form it is carried up in; failures that merely
// read like one are not.
TEST(TunnelError, CancellationIsOneRecognisableOutcome) {
    namespace asio = boost::asio;
    using ostrad::DaemonError;
    using ostrad::is_cancellation;
    const boost::system::error_code aborted = asio::error::operation_aborted;
    EXPECT_TRUE(is_cancellation(aborted));
    EXPECT_TRUE(is_cancellation(boost::system::error_code(ECANCELED, boost::system::generic_category())));
    EXPECT_FALSE(is_cancellation(boost::system::error_code(asio::error::connection_reset)));
    EXPECT_FALSE(is_cancellation(boost::system::error_code()));

    // operation_aborted stays recognisable after being wrapped in an IoError and then a
    // TunnelError.
    EXPECT_TRUE(is_cancellation(TunnelError(IoError::from_error_code(aborted))));
    EXPECT_TRUE(is_cancellation(IoError::os(ECANCELED)));
    // Only the error code counts: a message that merely reads "Operation canceled" does not.
    EXPECT_FALSE(is_cancellation(TunnelError::connect("Operation canceled")));
    EXPECT_FALSE(is_cancellation(TunnelError(IoError::early_eof())));

    EXPECT_TRUE(is_cancellation(ostrad::cancelled_daemon_error()));
    EXPECT_FALSE(is_cancellation(DaemonError::io_errno(ECONNRESET)));
    EXPECT_FALSE(is_cancellation(DaemonError::other("Operation canceled")));
}
