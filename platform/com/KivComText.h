// Text helpers the COM runtime's readers share.
#pragma once

#include <cstddef>
#include <string_view>

namespace KivCom {

// ASCII case-blind equality: registry key and value names, script keywords
// and the "true"/"false" texts of a variant compare this way.
inline bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace KivCom
