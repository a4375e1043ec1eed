// Runs class registration scripts against the registration store:
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {...} = s 'Example Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//           }
//       }
//   }
//
// A key is a bare word or a 'quoted' name, optionally "= s 'default value'"
// and a braced body of subkeys and "val Name = s 'text'" values. ForceRemove
// deletes the key's whole tree before writing it; NoRemove keeps the key when
// unregistering. %NAME% is replaced from the caller's table (%% is a percent
// sign); '' inside a quoted text is a quote. Unregistering removes, bottom up,
// each key the script names that has no subkeys left, and the named values of
// the keys that stay, so it undoes exactly what registering wrote. The whole
// script is parsed before the store is touched, and written in one update.
#pragma once

#include <span>
#include <string_view>

#include "platform/com/KivComRegistry.h"

namespace KivCom {

struct SKivComReplacement {
    std::string_view name;  // "MODULE" for %MODULE%
    std::string_view value;
};

class CKivComRegistrar {
public:
    // E_INVALIDARG for a script that does not parse, names an unknown
    // replacement, a root other than HKCR or a value type other than s;
    // otherwise the store's answer.
    static HRESULT Run(std::string_view script, std::span<const SKivComReplacement> replacements,
                       bool doRegister, EKivComScope scope);
};

} // namespace KivCom
