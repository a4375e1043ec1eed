// A non-blocking pipe for tests of the wait loop: Fill makes the read end
// readable, Drain empties it again. Either end may be closed early by setting
// it to -1 after close.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace KivTest {

struct TestPipe {
    int r = -1, w = -1;
    TestPipe() {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~TestPipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;

    void Fill() const { ASSERT_EQ(write(w, "x", 1), 1); }
    void Drain() const {
        char buf[64];
        while (read(r, buf, sizeof buf) > 0) {
        }
    }
};

} // namespace KivTest
