// GUID text in the registry form "{8-4-4-4-12}" with upper-case hex digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/com/KivComTypes.h"

namespace KivCom {

// "{00020400-0000-0000-C000-000000000046}".
std::string GuidToString(REFGUID guid);
// Reads the braced form (hex digits of either case); nullopt for anything else.
std::optional<GUID> GuidFromString(std::string_view text);

// The COM-named forms over UTF-16: StringFromGUID2 writes 39 characters with
// the terminator and returns that count, or 0 when cchMax is too small;
// CLSIDFromString answers E_INVALIDARG for text that is not a braced GUID.
int StringFromGUID2(REFGUID guid, LPOLESTR lpsz, int cchMax);
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);

} // namespace KivCom
