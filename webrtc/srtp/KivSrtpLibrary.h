// Process-wide start and stop of libsrtp, counted: every Start is matched by
// one Stop, and the library is shut down only by the last Stop, so two
// servers in one process never shut it down under each other.
#pragma once

namespace KivWebRTC {

class CKivSrtpLibrary {
public:
    // Initialises libsrtp on the first call; false (and nothing counted) when
    // that fails.
    static bool Start();
    // Shuts libsrtp down when the last user stops; a Stop without a Start does nothing.
    static void Stop();
    static int Users();
};

} // namespace KivWebRTC
