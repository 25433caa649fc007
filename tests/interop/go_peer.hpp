// A Go test peer (relay_peer) as a child process for the interop tests: its standard input is kept
// open (closing it ends the peer), its standard output is read line by line, and its first line,
// "LISTEN <host:port>", gives the address it serves.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <stdio.h>
#include <sys/types.h>

namespace ostrad::test {

class GoPeer {
public:
    // Starts `program` with `args` and reads its LISTEN line. Throws std::system_error when the
    // peer cannot be started.
    GoPeer(const std::filesystem::path& program, std::vector<std::string> args);
    // Ends the peer (as finish() does).
    ~GoPeer();
    GoPeer(const GoPeer&) = delete;
    GoPeer& operator=(const GoPeer&) = delete;

    // "<host>:<port>" from the LISTEN line, and its port alone.
    const std::string& addr() const noexcept { return addr_; }
    std::string port() const;

    // Closes the peer's standard input, waits for its end and returns every line it printed after
    // LISTEN (each ending in a newline). Later calls return the same text.
    std::string finish();

private:
    // The next line of output without its newline; false at the end.
    bool next_line(std::string& line);

    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* out_ = nullptr;
    std::string addr_;
    std::string output_;
};

}  // namespace ostrad::test
