#include "platform/com/KivComConnectionPoint.h"

#include <atomic>
#include <new>

#include "platform/com/KivComVariant.h"

namespace KivCom {

namespace {

// A reference-counted snapshot enumerator; T is CONNECTDATA or IConnectionPoint*.
template <class IEnum, class T, const IID& kIid>
class CSnapshotEnum final : public IEnum {
public:
    explicit CSnapshotEnum(std::vector<T> items) : m_items(std::move(items)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == kIid) {
            *ppv = static_cast<IEnum*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }
    HRESULT Next(ULONG count, T* out, ULONG* fetched) override
    {
        if (!out || (count > 1 && !fetched))
            return E_POINTER;
        ULONG n = 0;
        while (n < count && m_pos < m_items.size()) {
            out[n] = m_items[m_pos++];
            Unknown(out[n])->AddRef();
            ++n;
        }
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        size_t left = m_items.size() - m_pos;
        if (count > left) {
            m_pos = m_items.size();
            return S_FALSE;
        }
        m_pos += count;
        return S_OK;
    }
    HRESULT Reset() override
    {
        m_pos = 0;
        return S_OK;
    }
    HRESULT Clone(IEnum** ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        auto* c = new (std::nothrow) CSnapshotEnum(m_items);
        if (!c)
            return E_OUTOFMEMORY;
        for (auto& item : c->m_items)
            Unknown(item)->AddRef();
        c->m_pos = m_pos;
        *ppEnum = c;
        return S_OK;
    }

private:
    ~CSnapshotEnum()
    {
        for (auto& item : m_items)
            Unknown(item)->Release();
    }
    static IUnknown* Unknown(const CONNECTDATA& d) { return d.pUnk; }
    static IUnknown* Unknown(IConnectionPoint* p) { return p; }

    std::vector<T> m_items;  // each holds one reference
    size_t m_pos = 0;
    std::atomic<ULONG> m_refs{1};
};

using CConnectionsEnum = CSnapshotEnum<IEnumConnections, CONNECTDATA, IID_IEnumConnections>;
using CPointsEnum = CSnapshotEnum<IEnumConnectionPoints, IConnectionPoint*, IID_IEnumConnectionPoints>;

} // namespace

CKivComConnectionPoint::CKivComConnectionPoint(IConnectionPointContainer* container, REFIID eventIid)
    : m_container(container), m_iid(eventIid)
{
}

CKivComConnectionPoint::~CKivComConnectionPoint()
{
    std::vector<IUnknown*> sinks;
    sinks.swap(m_sinks);
    for (IUnknown* s : sinks)
        if (s)
            s->Release();
}

HRESULT CKivComConnectionPoint::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CKivComConnectionPoint::AddRef() { return m_container->AddRef(); }

ULONG CKivComConnectionPoint::Release() { return m_container->Release(); }

HRESULT CKivComConnectionPoint::GetConnectionInterface(IID* pIID)
{
    if (!pIID)
        return E_POINTER;
    *pIID = m_iid;
    return S_OK;
}

HRESULT CKivComConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC)
{
    if (!ppCPC)
        return E_POINTER;
    *ppCPC = m_container;
    m_container->AddRef();
    return S_OK;
}

HRESULT CKivComConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie)
{
    if (!pdwCookie)
        return E_POINTER;
    *pdwCookie = 0;
    if (!pUnkSink)
        return E_POINTER;
    void* sink = nullptr;
    if (FAILED(pUnkSink->QueryInterface(m_iid, &sink)) || !sink)
        return CONNECT_E_CANNOTCONNECT;
    // Reuse the first free slot, so the array does not grow with churn.
    size_t slot = 0;
    while (slot < m_sinks.size() && m_sinks[slot])
        ++slot;
    if (slot == m_sinks.size()) {
        if (m_sinks.size() >= 0xFFFFFFFEu) {
            static_cast<IUnknown*>(sink)->Release();
            return CONNECT_E_ADVISELIMIT;
        }
        try {
            m_sinks.push_back(nullptr);
        } catch (...) {
            static_cast<IUnknown*>(sink)->Release();
            return E_OUTOFMEMORY;
        }
    }
    m_sinks[slot] = static_cast<IUnknown*>(sink);
    *pdwCookie = static_cast<DWORD>(slot + 1);
    return S_OK;
}

HRESULT CKivComConnectionPoint::Unadvise(DWORD dwCookie)
{
    if (dwCookie == 0 || dwCookie > m_sinks.size() || !m_sinks[dwCookie - 1])
        return CONNECT_E_NOCONNECTION;
    IUnknown* sink = m_sinks[dwCookie - 1];
    m_sinks[dwCookie - 1] = nullptr;
    sink->Release();  // after the slot is free: the release may call back into us
    return S_OK;
}

HRESULT CKivComConnectionPoint::EnumConnections(IEnumConnections** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    try {
        std::vector<CONNECTDATA> items;
        for (size_t i = 0; i < m_sinks.size(); ++i)
            if (m_sinks[i])
                items.push_back(CONNECTDATA{m_sinks[i], static_cast<DWORD>(i + 1)});
        auto* e = new CConnectionsEnum(std::move(items));
        // The enumerator's snapshot holds its own references.
        for (size_t i = 0; i < m_sinks.size(); ++i)
            if (m_sinks[i])
                m_sinks[i]->AddRef();
        *ppEnum = e;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

void CKivComConnectionPoint::Fire(DISPID id, DISPPARAMS* params)
{
    std::vector<IUnknown*> round;
    try {
        round.reserve(m_sinks.size());
        for (IUnknown* s : m_sinks) {
            if (s) {
                s->AddRef();
                round.push_back(s);
            }
        }
    } catch (...) {
        for (IUnknown* s : round)
            s->Release();
        return;
    }
    for (IUnknown* s : round) {
        VARIANT result;
        VariantInit(&result);
        static_cast<IDispatch*>(s)->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params, &result,
                                           nullptr, nullptr);
        VariantClear(&result);
        s->Release();
    }
}

size_t CKivComConnectionPoint::SinkCount() const
{
    size_t n = 0;
    for (IUnknown* s : m_sinks)
        if (s)
            ++n;
    return n;
}

HRESULT KivComCreateConnectionPointEnum(std::span<IConnectionPoint* const> points, IEnumConnectionPoints** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    try {
        std::vector<IConnectionPoint*> items(points.begin(), points.end());
        auto* e = new CPointsEnum(std::move(items));
        for (IConnectionPoint* p : points)
            p->AddRef();
        *ppEnum = e;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

} // namespace KivCom
