#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace zvt_tools {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFreshNameTries = 100;

}  // namespace

Folder::~Folder() {
    if (fd_ >= 0) close(fd_);
}

bool Folder::open(const std::string &path, bool no_follow) {
    if (fd_ >= 0) close(fd_);
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
    return fd_ >= 0;
}

std::string Folder::shown(const std::string &name) const { return path_ + "/" + name; }

int Folder::create(const std::string &name, bool replace) const {
    if (!replace) return openat(fd_, name.c_str(), kCreateFlags, 0644);
    // A fresh name beside it; one that is taken (O_EXCL) only means another try.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < kFreshNameTries; ++attempt) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char suffix[48];
        snprintf(suffix, sizeof(suffix), ".%ld.%u.%ld", static_cast<long>(getpid()), counter++,
                 static_cast<long>(now.tv_nsec));
        const std::string fresh = "." + name + suffix;
        const int fd = openat(fd_, fresh.c_str(), kCreateFlags, 0644);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0 || renameat(fd_, fresh.c_str(), fd_, name.c_str()) == 0) return fd;
        const int error = errno;
        unlinkat(fd_, fresh.c_str(), 0);
        close(fd);
        errno = error;
        return -1;
    }
    errno = EEXIST;
    return -1;
}

bool Folder::write_new(const std::string &name, const void *data, size_t size,
                       std::string *error) const {
    const int fd = create(name);
    bool ok = fd >= 0;
    const char *bytes = static_cast<const char *>(data);
    size_t done = 0;
    while (ok && done < size) {
        const ssize_t written = write(fd, bytes + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        ok = written > 0;
        if (ok) done += static_cast<size_t>(written);
    }
    if (!ok) *error = "cannot write " + shown(name) + ": " + strerror(errno);
    if (!ok && fd >= 0) remove_created(name, fd);
    if (fd >= 0 && close(fd) != 0 && ok) {
        *error = "cannot write " + shown(name) + ": " + strerror(errno);
        unlinkat(fd_, name.c_str(), 0);  // made a moment ago with O_EXCL
        ok = false;
    }
    return ok;
}

void Folder::remove_created(const std::string &name, int fd) const {
    const int saved = errno;
    struct stat own, there;
    if (fstat(fd, &own) == 0 && S_ISREG(own.st_mode) &&
        fstatat(fd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        own.st_dev == there.st_dev && own.st_ino == there.st_ino) {
        unlinkat(fd_, name.c_str(), 0);
    }
    errno = saved;
}

}  // namespace zvt_tools
