#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

namespace zvt_tools {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFreshNameTries = 100;

}  // namespace

bool Folder::open(const std::string &path, bool no_follow) {
    path_ = path;
    fd_.reset(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
    return static_cast<bool>(fd_);
}

UniqueFd Folder::create(const std::string &name, bool replace) const {
    if (!replace) return UniqueFd(openat(fd(), name.c_str(), kCreateFlags, 0644));
    // A fresh name beside it; one that is taken (O_EXCL) only means another try.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < kFreshNameTries; ++attempt) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char suffix[48];
        snprintf(suffix, sizeof(suffix), ".%ld.%u.%ld", static_cast<long>(getpid()), counter++,
                 static_cast<long>(now.tv_nsec));
        const std::string fresh = "." + name + suffix;
        UniqueFd file(openat(fd(), fresh.c_str(), kCreateFlags, 0644));
        if (!file && errno == EEXIST) continue;
        if (!file || renameat(fd(), fresh.c_str(), fd(), name.c_str()) == 0) return file;
        const int error = errno;
        unlinkat(fd(), fresh.c_str(), 0);
        errno = error;
        return UniqueFd();
    }
    errno = EEXIST;
    return UniqueFd();
}

bool Folder::write_new(const std::string &name, const void *data, size_t size,
                       std::string *error) const {
    UniqueFd file = create(name);
    int reason = errno;
    if (file) {
        Output output(file.get());
        if (output.write(std::string(static_cast<const char *>(data), size))) {
            if (close(file.release()) == 0) return true;
            reason = errno;
            unlinkat(fd(), name.c_str(), 0);  // made a moment ago with O_EXCL: ours
        } else {
            reason = output.error();
            remove_created(name, file.get());
        }
    }
    *error = "cannot write " + shown(name) + ": " + strerror(reason);
    return false;
}

void Folder::remove_created(const std::string &name, int fd) const {
    const int saved = errno;
    struct stat own, there;
    if (fstat(fd, &own) == 0 && S_ISREG(own.st_mode) &&
        fstatat(this->fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        own.st_dev == there.st_dev && own.st_ino == there.st_ino) {
        unlinkat(this->fd(), name.c_str(), 0);
    }
    errno = saved;
}

}  // namespace zvt_tools
