/*
 * Turns an SCertificateSource into one PEM text of chain and key, or into an error that names the
 * part at fault. A given certificate file wins over given PEM text, and the pair kept in the state
 * directory is used only when neither is set. Given files, given text and a kept pair all pass
 * through CheckPair, while a pair made just now is returned as generated. A lock on the state
 * directory spans the look for a kept pair, the making of a new one and its writing, so these
 * steps must stay in one scope.
 */
#include "host/KivCertificateStore.h"

#include "syslib/KivCertificate.h"
#include "syslib/KivSysUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace KivGatewayHost {

namespace {

using KivSystemLib::PemProblem;

constexpr const char* kCertName = "cert.pem";
constexpr const char* kKeyName = "key.pem";
// Expiry is looked at only when LoadGenerated runs, so a process that outlives this span keeps the
// pair it loaded until the certificate is loaded again.
constexpr int kGeneratedValidDays = 825;

enum class ReadResult { Ok, Missing, Unreadable, TooLong };

// Reads at most limit bytes of the file; TooLong when it holds more.
ReadResult ReadFile(const std::string& path, size_t limit, std::string& text, int& error) {
    if (KivSystemLib::ReadBoundedFile(path, limit, text)) return ReadResult::Ok;
    // Saved at once, before another call can change errno. This relies on ReadBoundedFile leaving
    // the cause there, with EFBIG for a file above the limit.
    error = errno;
    return error == ENOENT ? ReadResult::Missing : error == EFBIG ? ReadResult::TooLong : ReadResult::Unreadable;
}

std::string TooLongText(const std::string& what, size_t size) {
    return what + ": chain too long (" + std::to_string(size) + " bytes; chain and key may take " +
           std::to_string(kMaxCertificateBytes) + " together)";
}

bool ReadPart(const std::string& what, const std::string& path, std::string& text, std::string& error) {
    int e = 0;
    switch (ReadFile(path, kMaxCertificateBytes, text, e)) {
    case ReadResult::Ok:
        return true;
    case ReadResult::Missing:
        error = what + ": missing";
        return false;
    case ReadResult::Unreadable:
        error = what + ": unreadable (" + std::strerror(e) + ")";
        return false;
    case ReadResult::TooLong: {
        // The message gives the file's full size, which the bounded read does not know; the length
        // of the text stands in only if stat fails.
        struct stat st {};
        error = TooLongText(what, stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : text.size());
        return false;
    }
    }
    return false;
}

// Checks a chain and key; names the part that is wrong.
// certName: the certificate's file, which a key that does not match names too.
bool CheckPair(const std::string& certWhat, const std::string& certName, const std::string& certText,
               const std::string& keyWhat, const std::string& keyText, bool sameText, std::string& pem,
               std::string& error) {
    // With sameText both texts are the same one, so the error for a missing key suggests --key,
    // and a mismatch does not name the certificate a second time.
    switch (KivSystemLib::CheckPemPair(certText, keyText)) {
    case PemProblem::None:
        break;
    case PemProblem::NotCertificate:
        error = certWhat + ": not a certificate";
        return false;
    case PemProblem::NotKey:
        error = keyWhat + ": no unencrypted private key" +
                (sameText ? std::string(" (give it with --key)") : std::string());
        return false;
    case PemProblem::KeyMismatch:
        error = keyWhat + ": key does not match the certificate" + (sameText ? std::string() : " of " + certName);
        return false;
    }
    // The newline keeps the last line of a chain that lacks a final line break from running into
    // the key's first line. A shared text already holds both parts and is taken as it is.
    pem = sameText ? certText : certText + "\n" + keyText;
    // ReadPart limits each file alone, so the sum needs its own test: a chain of 9000 bytes and a
    // key of 8000 both pass there, but join to 17001 here and are refused.
    if (pem.size() > kMaxCertificateBytes) {
        error = TooLongText(certWhat, pem.size());
        return false;
    }
    return true;
}

// Writes the file whole under a temporary name, then puts it in place.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode, std::string& error) {
    // The temporary file lies in the target's own directory, so the rename stays within one file
    // system; the process id keeps two processes from sharing it.
    const std::string temporary = path + ".new" + std::to_string(getpid());
    // A file left by an earlier process with the same id would make O_EXCL fail.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        error = temporary + ": cannot be written (" + std::strerror(errno) + ")";
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const int writeError = done == text.size() ? 0 : errno;
    // The umask may have cleared bits at open (0644 under 077 becomes 0600), so fchmod sets the
    // exact mode. The fsync comes before the rename, so that a crash does not leave the final name
    // on data that never reached the disk.
    const bool synced = writeError == 0 && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    close(fd);
    if (!synced || rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": cannot be written (" + std::strerror(writeError ? writeError : errno) + ")";
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool MakeDirectories(const std::string& dir, std::string& error) {
    // Makes one level per round: /var/lib/kiv-gateway gives /var, /var/lib, then the whole path
    // when no slash is left. The search starts at 1 to step over a leading slash. Directories that
    // exist keep their mode.
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        // Only the state directory itself is private; parents get the usual mode.
        if (!part.empty() && mkdir(part.c_str(), slash == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) {
            error = "state directory " + dir + ": cannot be made (" + std::strerror(errno) + ")";
            return false;
        }
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    // mkdir also reports EEXIST for a plain file of that name, so the kind is tested here.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "state directory " + dir + ": not a directory";
        return false;
    }
    return true;
}

// The names of the generated certificate: localhost, this host's name and
// every address of its interfaces.
std::vector<std::string> HostNames(std::string& hostName) {
    std::vector<std::string> names{"localhost"};
    // Zeroed and filled to one byte less than its size, so the name ends in a null even if it is
    // cut short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0] && std::strcmp(name, "localhost") != 0) {
        hostName = name;
        names.push_back(hostName);
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            // An interface may be listed without an address.
            if (!a->ifa_addr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (a->ifa_addr->sa_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                const in6_addr& address = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
                if (IN6_IS_ADDR_LINKLOCAL(&address)) continue;  // needs a zone, no name for a browser
                inet_ntop(AF_INET6, &address, text, sizeof text);
            } else {
                continue;
            }
            bool seen = false;
            // The same address on two interfaces gets one entry.
            for (const std::string& n : names) seen = seen || n == text;
            if (!seen) names.emplace_back(text);
        }
        freeifaddrs(list);
    }
    return names;
}

// Whether the path names something (what it is, ReadPart tells).
bool Present(const std::string& path) {
    struct stat st {};
    // Errors other than ENOENT count as present: a file that cannot be examined then ends in
    // ReadPart's error and is not replaced by a new pair.
    return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Holds the state directory's lock: instances that start together with the
// same directory make one pair between them, not two that get mixed.
class CDirectoryLock {
public:
    explicit CDirectoryLock(const std::string& dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // Waits until another holder is done; a signal only restarts the wait.
        if (fd_ >= 0)
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~CDirectoryLock() {
        // Closing the descriptor gives up the lock.
        if (fd_ >= 0) close(fd_);
    }
    CDirectoryLock(const CDirectoryLock&) = delete;
    CDirectoryLock& operator=(const CDirectoryLock&) = delete;

private:
    int fd_;
};

bool LoadGenerated(const std::string& stateDir, std::string& pem, std::string& error) {
    if (stateDir.empty()) {
        error = "no state directory for the generated certificate (give --state-dir, or --cert and --key)";
        return false;
    }
    if (!MakeDirectories(stateDir, error)) return false;
    // Taken after the directory exists and before the files are looked for, so an instance that
    // had to wait finds the pair the first one wrote.
    CDirectoryLock lock(stateDir);
    const std::string certPath = stateDir + "/" + kCertName;
    const std::string keyPath = stateDir + "/" + kKeyName;
    // A pair that was kept is reused unless it has expired; one half of a
    // pair alone (a write cut short) is made anew.
    if (Present(certPath) && Present(keyPath)) {
        std::string certText, keyText;
        // A kept pair that is unreadable or does not match is an error and stays on disk; making a
        // new one here would silently change the fingerprint.
        if (!ReadPart("certificate file " + certPath, certPath, certText, error) ||
            !ReadPart("key file " + keyPath, keyPath, keyText, error) ||
            !CheckPair("certificate file " + certPath, certPath, certText, "key file " + keyPath, keyText, false,
                       pem, error))
            return false;
        // CheckPair has already filled pem; for an expired pair it is overwritten below.
        if (!KivSystemLib::CertificateExpired(certText)) return true;
    }
    std::string hostName;
    const std::vector<std::string> names = HostNames(hostName);
    KivSystemLib::CKivPemPair pair;
    if (!KivSystemLib::MakeSelfSignedPem(hostName.empty() ? "localhost" : hostName.c_str(), kGeneratedValidDays,
                                         pair, names)) {
        error = "the self-signed certificate could not be made";
        return false;
    }
    // The key first: a cert.pem in place always has its key.
    if (!WriteFileAtomically(keyPath, pair.keyPem, 0600, error) ||
        !WriteFileAtomically(certPath, pair.certPem, 0644, error))
        return false;
    pem = pair.certPem + pair.keyPem;
    return true;
}

} // namespace

std::string DefaultStateDir() {
    if (geteuid() == 0) return "/var/lib/kiv-gateway";
    // Relative values of these variables are passed over. With none usable the result is empty,
    // and LoadGenerated then asks for --state-dir.
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/kiv-gateway";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/state/kiv-gateway";
    return std::string();
}

bool LoadCertificate(const SCertificateSource& source, std::string& pem, std::string& error) {
    pem.clear();
    // Refused even when certText is set, so that a given key is never silently ignored.
    if (source.certFile.empty() && !source.keyFile.empty()) {
        error = "key file " + source.keyFile + ": given without its certificate (--cert)";
        return false;
    }
    if (!source.certFile.empty()) {
        const std::string certWhat = "certificate file " + source.certFile;
        std::string certText, keyText;
        if (!ReadPart(certWhat, source.certFile, certText, error)) return false;
        if (source.keyFile.empty()) return CheckPair(certWhat, source.certFile, certText, certWhat, certText, true, pem, error);
        const std::string keyWhat = "key file " + source.keyFile;
        if (!ReadPart(keyWhat, source.keyFile, keyText, error)) return false;
        return CheckPair(certWhat, source.certFile, certText, keyWhat, keyText, false, pem, error);
    }
    if (!source.certText.empty())
        return CheckPair(source.textName, source.textName, source.certText, source.textName, source.certText, true,
                         pem, error);
    return LoadGenerated(source.stateDir, pem, error);
}

} // namespace KivGatewayHost
