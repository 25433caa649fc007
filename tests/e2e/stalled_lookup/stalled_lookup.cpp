// A getaddrinfo that never returns, preloaded (LD_PRELOAD) into the daemon by the shutdown test:
// the relay host's lookup stalls as it would with a name server that never answers. It says so
// on standard output first, as a line of its own.
#include <netdb.h>
#include <unistd.h>

extern "C" int getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
    static const char kLine[] = "LOOKUP-STALLED\n";
    (void)!::write(1, kLine, sizeof kLine - 1);
    for (;;) ::pause();
}
