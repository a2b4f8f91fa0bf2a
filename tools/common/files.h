// Files the tools write: each one created new in a folder opened once, never through a symlink
// and never over a file the tool did not create; a file is replaced only by a new one renamed
// over it.
#ifndef ZVT_TOOLS_FILES_H
#define ZVT_TOOLS_FILES_H

#include <stddef.h>

#include <string>

#include "runtime.h"

namespace zvt_tools {

class Folder {
public:
    // Opens the folder at path (O_DIRECTORY). A folder the user named may be a symlink; one the
    // tool has just made is opened with no_follow, so that nothing swapped in is followed.
    // False with errno set.
    bool open(const std::string &path, bool no_follow = false);
    int fd() const { return fd_.get(); }
    // "PATH/NAME", as messages show it.
    std::string shown(const std::string &name) const { return path_ + "/" + name; }

    // Creates NAME for writing, O_CREAT|O_EXCL|O_NOFOLLOW: whatever is there already, a file or a
    // symlink, dangling or not, fails with EEXIST. With replace, a new file under a fresh name in
    // the folder is renamed over what is there (a symlink is replaced, never followed).
    UniqueFd create(const std::string &name, bool replace = false) const;
    // Writes size bytes into a new file NAME. On failure the file is removed and *error says
    // "cannot write PATH/NAME: REASON".
    bool write_new(const std::string &name, const void *data, size_t size,
                   std::string *error) const;
    // Removes NAME when it is still the regular file fd refers to (a write failed part way).
    void remove_created(const std::string &name, int fd) const;

private:
    UniqueFd fd_;
    std::string path_;
};

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_FILES_H
