#include "host/update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <random>
#include <system_error>

#include "common/errors.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace ostrad::update {

std::string UpdateError::to_string() const {
    switch (kind_) {
        case Kind::FetchManifest: return "fetch manifest: " + text_;
        case Kind::ManifestInvalid: return "manifest: " + text_;
        case Kind::NoArtifact: return "no artifact for target triple " + text_ + " in manifest";
        case Kind::Download: return "download binary: " + text_;
        case Kind::Integrity: return "integrity check failed: " + text_;
        case Kind::Apply: return "apply update: " + text_;
        case Kind::Unsupported: return "self-replace is not supported on this platform: " + text_;
        case Kind::Restart: return "restart service after update: " + text_;
    }
    return text_;
}

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string cap_text(std::string_view what, std::uint64_t length) {
    return std::string(what) + std::to_string(length) + " bytes, over the " + std::to_string(MANIFEST_CAP) +
           "-byte cap";
}

}  // namespace

expected<Updater, UpdateError> new_updater(std::string manifest_url) {
    auto exe = platform::executable_path();
    if (!exe) return unexpected(UpdateError::apply("resolve current exe: " + os_error_text(exe.error())));
    Updater u;
    u.manifest_url = std::move(manifest_url);
    u.target = std::string(TARGET_TRIPLE);
    u.current_version = std::string(DAEMON_VERSION);
    u.exe = std::move(*exe);
    return u;
}

// ---------------------------------------------------------------------------------------------
// Manifest

boost::asio::awaitable<expected<Manifest, UpdateError>> fetch_manifest(const Updater& updater) {
    // An announced length over the cap ends the transfer before the body is read; an unannounced
    // body is read to its end but only its first MANIFEST_CAP bytes are kept.
    auto fetching = updater.client.get(updater.manifest_url, MANIFEST_CAP, http::OverCap::SkipIfAnnounced);
    http::Result reply = co_await std::move(fetching);
    if (!reply) co_return unexpected(UpdateError::fetch_manifest(std::move(reply.error().message)));
    if (!is_success(reply->status))
        co_return unexpected(UpdateError::fetch_manifest("manifest returned http " + std::to_string(reply->status)));
    if (reply->content_length && *reply->content_length > MANIFEST_CAP)
        co_return unexpected(UpdateError::manifest_invalid(cap_text("manifest is ", *reply->content_length)));
    if (reply->body_length > MANIFEST_CAP)
        co_return unexpected(UpdateError::manifest_invalid(cap_text("manifest body is ", reply->body_length)));
    co_return parse_manifest(reply->body);
}

std::pair<std::string_view, bool> split_version_suffix(std::string_view version) noexcept {
    auto pos = version.find_first_of("-+");
    if (pos == std::string_view::npos) return {version, false};
    return {version.substr(0, pos), true};
}

std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view core) {
    std::vector<std::uint64_t> numbers;
    while (true) {
        auto dot = core.find('.');
        std::string_view piece = core.substr(0, dot);
        if (piece.empty()) return std::nullopt;
        for (char c : piece)
            if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        numbers.push_back(value);
        if (dot == std::string_view::npos) break;
        core.remove_prefix(dot + 1);
    }
    return numbers;
}

bool is_newer(std::string_view candidate, std::string_view current) {
    candidate = trim_unicode_space(candidate);
    current = trim_unicode_space(current);
    if (candidate == current) return false;
    auto [cand_core, cand_suffix] = split_version_suffix(candidate);
    auto [cur_core, cur_suffix] = split_version_suffix(current);
    auto cand = parse_version_numbers(cand_core);
    auto cur = parse_version_numbers(cur_core);
    if (!cand || !cur) return false;
    std::size_t common = std::min(cand->size(), cur->size());
    for (std::size_t i = 0; i < common; ++i)
        if ((*cand)[i] != (*cur)[i]) return (*cand)[i] > (*cur)[i];
    if (cand->size() != cur->size()) return cand->size() > cur->size();
    return cur_suffix && !cand_suffix;
}

// ---------------------------------------------------------------------------------------------
// Download and verification

boost::asio::awaitable<expected<std::string, UpdateError>> download_artifact(const Updater& updater,
                                                                            const TargetEntry& entry) {
    // Bytes past the declared size are counted, not stored: a lying server cannot make the daemon
    // hold more than the manifest promised.
    auto downloading = updater.client.get(entry.url, entry.size);
    http::Result reply = co_await std::move(downloading);
    if (!reply) co_return unexpected(UpdateError::download(std::move(reply.error().message)));
    if (!is_success(reply->status))
        co_return unexpected(UpdateError::download("binary returned http " + std::to_string(reply->status)));
    if (reply->body_length > entry.size)
        co_return unexpected(UpdateError::download("binary is " + std::to_string(reply->body_length) +
                                                   " bytes, larger than the declared " + std::to_string(entry.size) +
                                                   " bytes"));
    co_return std::move(reply->body);
}

namespace {

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

expected<void, UpdateError> verify_artifact(std::string_view bytes, const TargetEntry& entry) {
    if (bytes.size() != entry.size)
        return unexpected(UpdateError::integrity("size " + std::to_string(bytes.size()) + " != manifest size " +
                                                 std::to_string(entry.size)));
    std::string digest = sha256_hex(bytes);
    if (ascii_iequal(digest, trim_unicode_space(entry.sha256))) return {};
    // The manifest's text, as received but with its control characters escaped: the error reaches
    // the terminal and the log.
    return unexpected(UpdateError::integrity("sha256 " + digest + " != manifest sha256 " + escape_control(entry.sha256)));
}

// ---------------------------------------------------------------------------------------------
// Swap

namespace {

constexpr std::size_t kTempNameAttempts = 65536;
constexpr int kCollisionsBeforeReseed = 3;

std::uint64_t os_random_seed() {
    std::uint64_t seed = 0;
    if (platform::random_bytes(&seed, sizeof seed) != 0) {
        // No random source: the time and address still make names unlikely to repeat, and
        // exclusive creation keeps a repeated one harmless.
        return static_cast<std::uint64_t>(::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&seed);
    }
    return seed;
}

std::mt19937_64& name_generator() {
    thread_local std::mt19937_64 gen(os_random_seed());
    return gen;
}

std::string random_suffix() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<int> pick(0, 61);
    std::string s(6, '\0');
    for (char& c : s) c = kAlphabet[pick(name_generator())];
    return s;
}

std::mutex& swap_hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void(const std::filesystem::path&)>& swap_hook() {
    static auto* const hook = new std::function<void(const std::filesystem::path&)>();
    return *hook;
}

std::function<void(const std::filesystem::path&)> swap_hook_for_test() {
    std::lock_guard lock(swap_hook_mutex());
    return swap_hook();
}

// A random name with `prefix` for a file in `dir` that does not exist yet: `make` tries to create
// it (an errno, 0 on success) and fails with EEXIST when the name is taken. Up to 65536 names are
// drawn; after the third collision the generator is seeded afresh from the system. The error is
// the text after "create temp file in {}: ".
template <class Make>
expected<std::filesystem::path, std::string> make_with_random_name(const std::filesystem::path& dir,
                                                                   std::string_view prefix, Make make) {
    int collisions = 0;
    for (std::size_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        auto path = dir / (std::string(prefix) + random_suffix());
        const int err = make(path);
        if (err == 0) return path;
        if (err == EINTR) continue;
        if (err != EEXIST) return unexpected(os_error_text(err));
        if (++collisions == kCollisionsBeforeReseed) name_generator().seed(os_random_seed());
    }
    return unexpected(std::string("too many temporary files exist"));
}

// Whether `path` still names the file open at `fd`.
bool still_named(int fd, const std::filesystem::path& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// How many fresh files a swap makes when each one was taken before it could lock it.
constexpr int kTakenBeforeLockAttempts = 64;

// Creates the swap's file as ".ostrad-update-XXXXXX" in `dir`, exclusively (mode 0600 before the
// umask), opened for reading and writing and holding an exclusive lock. The file bears its final
// name from the start, so that a swap killed at any instant leaves only names that the next swap's
// clean-up removes. Until the lock is taken, another process's clean-up may take the file (no lock
// marks it as in use yet): the name is then gone, or names another file, and a fresh file is made;
// once the lock is held, no clean-up takes it. The error is the text after "create temp file in {}: ".
expected<int, std::string> create_temp(const std::filesystem::path& dir, std::filesystem::path& path) {
    for (int attempt = 0; attempt < kTakenBeforeLockAttempts; ++attempt) {
        int fd = -1;
        auto created = make_with_random_name(dir, TEMP_FILE_PREFIX, [&](const std::filesystem::path& p) {
            fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            return fd >= 0 ? 0 : errno;
        });
        if (!created) return unexpected(std::move(created).error());
        if (auto hook = swap_hook_for_test()) hook(*created);
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (still_named(fd, *created)) {
            path = std::move(*created);
            return fd;
        }
        // Taken by a clean-up: the name is no longer this swap's to remove.
        ::close(fd);
    }
    return unexpected(std::string("every new file was removed by another process before it could be locked"));
}

// The new executable is written in pieces of this size, so that an abandoned swap stops writing
// soon (its file is already gone by then; the rest would be wasted work).
constexpr std::size_t kWriteChunk = 1 << 20;

int write_all(int fd, std::string_view bytes, const SwapGuard& guard) {
    while (!bytes.empty()) {
        if (guard.abandoned()) return ECANCELED;
        ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kWriteChunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

constexpr std::string_view kAbandoned = "the daemon is stopping; update abandoned";

}  // namespace

// The temporary file of one swap. Its name exists only while the guard knows it: it is created,
// renamed and removed under the guard's lock, so that abandon() always finds (and removes) a file
// that is there, and no file appears or moves once the guard is abandoned. The descriptor holds an
// exclusive lock on the file from just after its creation (create_temp) for as long as it is open,
// which tells other processes cleaning up stale files that this one is in use.
class SwapFile {
public:
    explicit SwapFile(SwapGuard& guard) : guard_(guard) {}
    SwapFile(const SwapFile&) = delete;
    SwapFile& operator=(const SwapFile&) = delete;
    ~SwapFile() {
        discard();
        if (fd_ >= 0) ::close(fd_);
    }

    int fd() const noexcept { return fd_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // The error is the text after "create temp file in {}: ".
    expected<void, std::string> create(const std::filesystem::path& dir) {
        std::lock_guard lock(guard_.mutex_);
        if (guard_.abandoned()) return unexpected(std::string(kAbandoned));
        auto fd = create_temp(dir, path_);
        if (!fd) {
            path_.clear();
            return unexpected(std::move(fd).error());
        }
        fd_ = *fd;
        guard_.temp_ = path_;
        return {};
    }

    // Renames the file over `exe`: 0, the rename's errno, or ECANCELED when the guard was
    // abandoned (the file is then gone already).
    int publish(const std::filesystem::path& exe) {
        std::lock_guard lock(guard_.mutex_);
        if (guard_.abandoned()) return ECANCELED;
        if (::rename(path_.c_str(), exe.c_str()) != 0) return errno;
        guard_.temp_.clear();
        path_.clear();
        return 0;
    }

    // Removes the file unless it was renamed, or removed by abandon().
    void discard() {
        if (path_.empty()) return;
        std::lock_guard lock(guard_.mutex_);
        if (guard_.temp_ == path_) {
            ::unlink(path_.c_str());
            guard_.temp_.clear();
        }
        path_.clear();
    }

private:
    SwapGuard& guard_;
    int fd_ = -1;
    std::filesystem::path path_;
};

void SwapGuard::abandon() noexcept {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

void set_swap_hook_for_test(std::function<void(const std::filesystem::path&)> hook) {
    std::lock_guard lock(swap_hook_mutex());
    swap_hook() = std::move(hook);
}

void remove_stale_temp_files(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    const int dfd = ::dirfd(d);
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(TEMP_FILE_PREFIX) && !name.starts_with(NEW_FILE_PREFIX)) continue;
        // Opened without following a link and without waiting (a FIFO by that name).
        const int fd = ::openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        struct stat now {};
        // Ours, a plain file, no swap holding it, and still the file that bears the name.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dfd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            ::unlinkat(dfd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(d);
}

expected<void, UpdateError> swap_binary(const std::filesystem::path& exe, std::string_view bytes, SwapGuard* guard) {
    if (!exe.has_relative_path())
        return unexpected(UpdateError::apply("current exe " + display_path_text(exe.native()) + " has no parent directory"));
    std::filesystem::path dir = exe.parent_path();
    const std::filesystem::path open_dir = dir.empty() ? std::filesystem::path(".") : dir;

    SwapGuard own;
    SwapGuard& g = guard != nullptr ? *guard : own;
    if (g.abandoned()) return unexpected(UpdateError::apply(std::string(kAbandoned)));
    remove_stale_temp_files(open_dir);

    SwapFile temp(g);
    if (auto created = temp.create(open_dir); !created)
        return unexpected(
            UpdateError::apply("create temp file in " + display_path_text(open_dir.native()) + ": " + created.error()));

    // Every failure below removes the file as `temp` goes (unless abandon() already did).
    auto fail = [&](int err, std::string text) -> expected<void, UpdateError> {
        if (err == ECANCELED && g.abandoned()) return unexpected(UpdateError::apply(std::string(kAbandoned)));
        return unexpected(UpdateError::apply(std::move(text) + os_error_text(err)));
    };
    if (int err = write_all(temp.fd(), bytes, g)) return fail(err, "write new binary: ");
    // A power loss after the rename must not leave an empty or partial executable behind.
    if (platform::full_flush(temp.fd()) != 0) return fail(errno, "write new binary: ");
    // On the descriptor: the mode goes to this swap's file, whatever happens to its name.
    while (::fchmod(temp.fd(), 0755) != 0) {
        if (errno != EINTR) return fail(errno, "chmod 0755 " + display_path_text(temp.path().native()) + ": ");
    }
    if (int err = temp.publish(exe)) return fail(err, "rename new binary over " + display_path_text(exe.native()) + ": ");
    return {};
}

}  // namespace ostrad::update
