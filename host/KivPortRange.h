// The media port range of the command line and settings: "LOW-HIGH".
#pragma once

#include <string>

namespace KivGatewayHost {

struct SPortRange {
    int low = 0;
    int high = 0;
};

// Parses "LOW-HIGH" with 1024 <= LOW < HIGH <= 65535 (a range must hold an
// even port and the one after it: media sockets come in RTP and RTCP pairs).
bool ParsePortRange(const std::string& text, SPortRange& range);

} // namespace KivGatewayHost
