#include "host/KivPortRange.h"

#include <cerrno>
#include <cstdlib>

namespace KivGatewayHost {

namespace {

bool ParseNumber(const std::string& text, int& value) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::atoi(text.c_str());
    return true;
}

} // namespace

bool ParsePortRange(const std::string& text, SPortRange& range) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) return false;
    SPortRange r;
    if (!ParseNumber(text.substr(0, dash), r.low) || !ParseNumber(text.substr(dash + 1), r.high)) return false;
    if (r.low < 1024 || r.high > 65535 || r.low >= r.high) return false;
    // No even port with its odd neighbour in, e.g. 1025-1026 or 1023-1024.
    const int firstEven = r.low + (r.low & 1);
    if (firstEven + 1 > r.high) return false;
    range = r;
    return true;
}

} // namespace KivGatewayHost
