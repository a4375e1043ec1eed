// The log's lines in a pipe while a test runs (the writer goes back to
// standard error afterwards).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/KivLog.h"

namespace KivTest {

class LogCapture {
public:
    LogCapture() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
        KivPlatform::LogFlush();
        if (fds_[1] >= 0) KivPlatform::SetLogDescriptor(fds_[1]);
    }
    ~LogCapture() {
        KivPlatform::LogFlush();
        KivPlatform::SetLogDescriptor(2);
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far, once the queue has been written out. Lines
    // past the pipe's buffer (64 KiB unread) are lost: read it in time.
    std::string Text() {
        KivPlatform::LogFlush();
        char buf[65536];
        for (;;) {
            const ssize_t n = fds_[0] >= 0 ? read(fds_[0], buf, sizeof buf) : -1;
            if (n <= 0) break;
            text_.append(buf, static_cast<size_t>(n));
        }
        return text_;
    }

private:
    int fds_[2] = {-1, -1};
    std::string text_;
};

} // namespace KivTest
