// VARIANT lifetime and the coercions IDispatch::Invoke needs: the integer
// family, VT_BOOL, VT_BSTR, VT_UNKNOWN and VT_DISPATCH, read through VT_BYREF.
#pragma once

#include "platform/com/KivComTypes.h"

namespace KivCom {

void VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (BSTR, interface reference; nothing for
// VT_BYREF) and leaves it VT_EMPTY. DISP_E_BADVARTYPE for a type this runtime
// does not know (the variant is left as it was).
HRESULT VariantClear(VARIANTARG* pvarg);
// Clears pvargDest, then makes it a deep copy of pvargSrc (a new BSTR, one
// more interface reference; a VT_BYREF pointer is copied as it is).
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// Converts pvarSrc to type vt into pvargDest (which may be pvarSrc). Numbers
// that do not fit give DISP_E_OVERFLOW, texts that are not numbers or
// booleans and types that do not convert give DISP_E_TYPEMISMATCH; on failure
// pvargDest is unchanged. wFlags takes VARIANT_ALPHABOOL.
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);

// Owns one VARIANT for the length of a scope.
class CKivComVariant : public VARIANT {
public:
    CKivComVariant() { VariantInit(this); }
    ~CKivComVariant() { VariantClear(this); }
    CKivComVariant(const CKivComVariant&) = delete;
    CKivComVariant& operator=(const CKivComVariant&) = delete;
};

} // namespace KivCom
