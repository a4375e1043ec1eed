// The server side of an outgoing event interface: a connection point that
// keeps the advised sinks in a connection array and fires events to them
// through IDispatch::Invoke, and the enumerators a container hands out.
//
// The connection point lives inside its object (a member): AddRef and
// Release go to the container, so advised clients keep the object alive
// through it. Event interfaces are dispatch interfaces; Advise keeps the
// sink's answer to QueryInterface for that interface's id. The object is
// apartment-threaded: Advise, Unadvise and Fire run on the object's thread.
#pragma once

#include <span>
#include <vector>

#include "platform/com/KivComInterfaces.h"

namespace KivCom {

class CKivComConnectionPoint final : public IConnectionPoint {
public:
    CKivComConnectionPoint(IConnectionPointContainer* container, REFIID eventIid);
    ~CKivComConnectionPoint();  // releases every sink still advised
    CKivComConnectionPoint(const CKivComConnectionPoint&) = delete;
    CKivComConnectionPoint& operator=(const CKivComConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetConnectionInterface(IID* pIID) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    // CONNECT_E_CANNOTCONNECT when the sink does not answer for the event
    // interface; cookies are never 0.
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    // CONNECT_E_NOCONNECTION for a cookie that is not advised.
    HRESULT Unadvise(DWORD dwCookie) override;
    HRESULT EnumConnections(IEnumConnections** ppEnum) override;

    // Calls Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD) on
    // every sink in connection-array order, holding a reference to each for
    // the call and clearing its result; a sink's failure is ignored. A sink
    // advised or unadvised during the round takes effect on the next one.
    void Fire(DISPID id, DISPPARAMS* params);
    size_t SinkCount() const;

private:
    IConnectionPointContainer* m_container;
    IID m_iid;
    std::vector<IUnknown*> m_sinks;  // index + 1 is the cookie; null once unadvised
};

// A new enumerator over the given connection points (each AddRef'ed).
HRESULT KivComCreateConnectionPointEnum(std::span<IConnectionPoint* const> points, IEnumConnectionPoints** ppEnum);

} // namespace KivCom
