#include "common/cancellation.hpp"

#include "common/errors.hpp"

#include <boost/system/error_code.hpp>

#include <cerrno>

namespace ostrad {

bool is_cancellation(const boost::system::error_code& ec) noexcept {
    // Compared as a condition: Asio's operation_aborted (system category) and a generic ECANCELED
    // are the same outcome.
    return ec == boost::system::errc::operation_canceled;
}

bool is_cancellation(const OsError& err) noexcept { return err.code == ECANCELED; }

bool is_cancellation(const DaemonError& err) noexcept {
    return err.kind() == DaemonError::Kind::Io && err.os_code() == ECANCELED;
}

DaemonError cancelled_daemon_error() { return DaemonError::io_errno(ECANCELED); }

}  // namespace ostrad
