// The test module's class and interfaces, as a host sees them.
#pragma once

#include "platform/com/KivComInterfaces.h"

namespace KivComTest {

using namespace KivCom;

// {6A1F3C20-5B7E-4D2A-9C11-0F3E8A7B6D01}
inline constexpr CLSID CLSID_KivComTest = {0x6A1F3C20, 0x5B7E, 0x4D2A, {0x9C, 0x11, 0x0F, 0x3E, 0x8A, 0x7B, 0x6D, 0x01}};
// {6A1F3C20-5B7E-4D2A-9C11-0F3E8A7B6D02}
inline constexpr IID IID_IKivComTest = {0x6A1F3C20, 0x5B7E, 0x4D2A, {0x9C, 0x11, 0x0F, 0x3E, 0x8A, 0x7B, 0x6D, 0x02}};
// {6A1F3C20-5B7E-4D2A-9C11-0F3E8A7B6D03}
inline constexpr IID DIID__IKivComTestEvents = {
    0x6A1F3C20, 0x5B7E, 0x4D2A, {0x9C, 0x11, 0x0F, 0x3E, 0x8A, 0x7B, 0x6D, 0x03}};
// {6A1F3C20-5B7E-4D2A-9C11-0F3E8A7B6D04}
inline constexpr GUID APPID_KivComTest = {0x6A1F3C20, 0x5B7E, 0x4D2A, {0x9C, 0x11, 0x0F, 0x3E, 0x8A, 0x7B, 0x6D, 0x04}};

// A dual interface.
class IKivComTest : public IDispatch {
public:
    // dispatch id 1: Text repeated Count times (E_INVALIDARG below 0).
    virtual HRESULT Echo(BSTR Text, LONG Count, BSTR* Result) = 0;
    // dispatch id 2: posts OnNotice(Text, Code) from a worker thread to the
    // object's window; it reaches the sinks when the creating thread pumps.
    virtual HRESULT Notify(BSTR Text, LONG Code, VARIANT_BOOL* Result) = 0;
};

// _IKivComTestEvents, a dispatch interface: OnNotice(BSTR Text, LONG Code) is dispatch id 1.
inline constexpr DISPID DISPID_OnNotice = 1;

} // namespace KivComTest
