#include "conversion/FileIO.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imaging/support/huge_pages.h"

namespace fileio {

namespace {

long systemWrite(int fd, const void* data, unsigned long size) { return ::write(fd, data, size); }

WriteFunction g_write = systemWrite;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long n = g_write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

bool isReadOnly(const std::string& path, const struct stat& st)
{
    // Root may write anywhere, so the mode bits decide as well as access().
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0;
}

mode_t newFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> readWholeFile(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

    std::vector<std::uint8_t> bytes;
    imaging::resizeLarge(bytes, std::size_t(st.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) imaging::resizeLarge(bytes, bytes.size() + 65536);  // the file grew meanwhile
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += std::size_t(n);
    }
    bytes.resize(done);
    return bytes;
}

bool writeWholeFile(const std::string& path, std::span<const std::uint8_t> bytes)
{
    mode_t mode = newFileMode();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        if (!S_ISREG(st.st_mode) || isReadOnly(path, st)) return false;
        mode = st.st_mode & 07777;
    }

    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // A short fixed name: the output's own name may already be as long as a name can be.
    std::string temp = folder + ".parvelin-XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;

    const bool written = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), bytes);
    const bool closed = fd.close();
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void setWriteFunctionForTesting(WriteFunction function) { g_write = function ? function : systemWrite; }

}  // namespace fileio
