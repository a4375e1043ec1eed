// The process's epoll descriptors, for tests that must find a wait set's own
// descriptor to break it behind the set's back.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace KivTest {

inline std::set<int> EpollDescriptors() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return fds;
    const int own = dirfd(dir);
    while (const dirent* d = readdir(dir)) {
        const int fd = std::atoi(d->d_name);
        if (d->d_name[0] < '0' || d->d_name[0] > '9' || fd == own) continue;
        char path[64], link[64] = {};
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(path, link, sizeof link - 1);
        if (n > 0 && std::strcmp(link, "anon_inode:[eventpoll]") == 0) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

} // namespace KivTest
