// What the host benchmarks read of a process from /proc: the CPU time of its
// threads, its resident size, its threads and its descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace HostBench {

// The first line of a small /proc file, "" when it cannot be read.
inline std::string ReadProcLine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return "";
    buf[n] = '\0';
    return buf;
}

// CPU time in ns of one task (/proc/<pid>/task/<tid>/schedstat, first field).
inline uint64_t TaskCpuNs(int pid, int tid) {
    const std::string line =
        ReadProcLine("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    return std::strtoull(line.c_str(), nullptr, 10);
}

// The entries of a /proc directory; when cpuNs is given, the CPU time of
// every task of pid is added to it (dir being its task directory).
inline int CountEntries(const std::string& dir, uint64_t* cpuNs = nullptr, int pid = 0) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++n;
        if (cpuNs) *cpuNs += TaskCpuNs(pid, std::atoi(e->d_name));
    }
    ::closedir(d);
    return n;
}

// The CPU time of all live threads of a process, in ns.
inline uint64_t ProcessCpuNs(int pid) {
    uint64_t ns = 0;
    CountEntries("/proc/" + std::to_string(pid) + "/task", &ns, pid);
    return ns;
}

inline int ThreadCount(int pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }
inline int DescriptorCount(int pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }

// The soft descriptor limit of the process (/proc/<pid>/limits), 0 when unknown.
inline long DescriptorLimit(int pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/limits").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const size_t at = text.find("Max open files");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 14);
}

// VmRSS of the process in KiB, 0 when it cannot be read.
inline long RssKiB(int pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const size_t at = text.find("\nVmRSS:");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 7);
}

} // namespace HostBench
