#include "syslib/KivSysUtil.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/random.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "platform/KivRuntime.h"
#include "syslib/KivSettings.h"

namespace KivSystemLib {

bool GetLocalTimeText(char* out, size_t size) {
    if (!out || size < 19) return false;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local)) return false;
    char text[32] = {};
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) != 19) return false;
    std::memcpy(out, text, 19);
    return true;
}

void SeedRandom() { KivPlatform::SeedThreadRandom(static_cast<uint32_t>(KivPlatform::TickCountMs())); }

int GetRandom() { return KivPlatform::NextThreadRandom(); }

bool GetSecureRandom(void* out, size_t size) {
    auto* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t n = getrandom(at, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int64_t GetTimeNow() { return static_cast<int64_t>(std::time(nullptr)); }

namespace {

constexpr size_t kChunk = 5000;

// Collects the body: bytes are grouped into chunks of kChunk, and each chunk
// contributes its text up to its first zero byte. Stops at the body cap.
struct BodyReader {
    std::string reply;
    char chunk[kChunk];
    size_t chunkLen = 0;
    size_t total = 0;
    size_t cap = 0;
    bool capped = false;

    void Flush() {
        const void* zero = std::memchr(chunk, 0, chunkLen);
        const size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - chunk) : chunkLen;
        reply.append(chunk, n);
        chunkLen = 0;
    }

    // Answers how many bytes were taken; fewer than offered stops the transfer.
    size_t Take(const char* data, size_t len) {
        size_t taken = 0;
        while (taken < len) {
            if (total == cap) {
                capped = true;
                return taken;
            }
            size_t n = len - taken;
            if (n > kChunk - chunkLen) n = kChunk - chunkLen;
            if (n > cap - total) n = cap - total;
            std::memcpy(chunk + chunkLen, data + taken, n);
            chunkLen += n;
            total += n;
            taken += n;
            if (chunkLen == kChunk) Flush();
        }
        return taken;
    }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    // libcurl hands over size * count bytes with size always 1.
    return static_cast<BodyReader*>(user)->Take(data, size * count);
}

void InitClientLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

bool HttpGet(const char* url, CKivString& reply, CKivString& error) {
    reply = "";
    InitClientLibrary();
    CURL* curl = curl_easy_init();
    if (!curl) {
        error = GetInternetErrorText(CURLE_FAILED_INIT);
        return false;
    }
    auto body = std::make_unique<BodyReader>();
    body->cap = static_cast<size_t>(CKivSettings::GetInt("http.max_body_bytes", 65536, 1, 1LL << 30));
    const long connectMs = static_cast<long>(CKivSettings::GetInt("http.connect_timeout_ms", 5000, 1, 3600LL * 1000));
    const long totalMs = static_cast<long>(CKivSettings::GetInt("http.total_timeout_ms", 10000, 1, 3600LL * 1000));

    curl_easy_setopt(curl, CURLOPT_URL, url ? url : "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, totalMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body.get());

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc == CURLE_WRITE_ERROR && body->capped) rc = CURLE_OK;
    if (rc != CURLE_OK) {
        error = GetInternetErrorText(static_cast<uint32_t>(rc));
        return false;
    }
    if (body->chunkLen) body->Flush();
    reply.Assign(body->reply.data(), static_cast<int>(body->reply.size()));
    return true;
}

CKivString HttpGetText(const char* url, CKivString& error) {
    CKivString reply;
    CKivString failure;
    HttpGet(url, reply, failure);
    if (reply.IsEmpty()) error = failure;
    return reply;
}

CKivString GetInternetErrorText(uint32_t code) {
    CKivString text;
    const char* message = code < static_cast<uint32_t>(CURL_LAST)
                              ? curl_easy_strerror(static_cast<CURLcode>(code))
                              : nullptr;
    if (!message || !*message || std::strcmp(message, "Unknown error") == 0) {
        text.Format("%u", code);
        return text;
    }
    text = message;
    text.Replace("\r\n", "");
    return text;
}

bool ReadBoundedFile(const std::string& path, size_t limit, std::string& text) {
    text.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return n == 0;
        }
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > limit) {
            close(fd);
            text.clear();
            errno = EFBIG;
            return false;
        }
    }
}

} // namespace KivSystemLib
