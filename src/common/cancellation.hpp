// Cancellation as one outcome that code can recognise.
//
// A wait that is cancelled (the losing side of a shutdown race, an aborted task) completes with
// operation_aborted, and every layer carries that up in its own error type: an Asio error code, an
// OsError or DaemonError::Io of ECANCELED, a tunnel IoError or TunnelError of ECANCELED (that
// overload lives in tunnel/tunnel_error.hpp). It is not a failure. Code that logs failures asks
// is_cancellation first and, for a cancellation, logs nothing and lets its caller go on stopping.
#pragma once

namespace boost::system {
class error_code;
}

namespace ostrad {

struct OsError;
class DaemonError;

// operation_aborted (ECANCELED), whatever the category carrying it.
bool is_cancellation(const boost::system::error_code& ec) noexcept;
bool is_cancellation(const OsError& err) noexcept;
// DaemonError::Io carrying ECANCELED.
bool is_cancellation(const DaemonError& err) noexcept;

// The DaemonError for a cancelled operation (DaemonError::Io, ECANCELED).
DaemonError cancelled_daemon_error();

}  // namespace ostrad
