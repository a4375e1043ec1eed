// The user agent's call lines: for every line number in use one record with
// the line's call object, its custom-header store and its media flag. A
// record is created the first time any operation names its line and always
// holds a call object (an idle one, of line -1, until a call is bound). The
// table owns its records, their call objects and their stores.
#pragma once

#include "sip/call/CallObject.h"
#include "sip/message/CustomHeaderStore.h"
#include "syslib/KivStringHash.h"

namespace KivPhoneSDK {

class CLineCallTable {
public:
    struct LineRecord {
        int line = 0;
        CCallObject* call = nullptr;
        CCustomHeaderStore* headers = nullptr;
        bool mediaFlag = false;
    };

    // factory makes the call objects (not owned).
    explicit CLineCallTable(CCallFactory* factory);
    ~CLineCallTable();
    CLineCallTable(const CLineCallTable&) = delete;
    CLineCallTable& operator=(const CLineCallTable&) = delete;

    // Null only when no call object could be made for a new record.
    LineRecord* GetOrCreate(int line);
    // The line's call object (record created when absent).
    CCallObject* GetCall(int line);
    // The line's call has a dialog under way.
    bool IsLineBusy(int line);
    // Aborts and deletes the line's call object and binds a new one to the
    // line; null (the old call kept) when none could be made.
    CCallObject* NewCall(int line);
    // Aborts and deletes the line's call object and stores call in its
    // place. False for a null call; storing the call the line already holds
    // changes nothing.
    bool PutCall(int line, CCallObject* call);
    // Stores a new idle call object; the previous one is not deleted (its
    // other owner keeps it). Nothing happens for a line without a record.
    void TakeCallOff(int line);
    // The first call object (table order) whose Call-ID equals callId
    // without regard to case; an empty text matches nothing.
    CCallObject* FindByCallId(const char* callId) const;
    bool AnyConnected() const;
    // Every line's call takes its one-second step.
    void TickAll();
    bool GetMediaFlag(int line);
    void SetMediaFlag(int line, bool flag);

    // The line's custom-header store (record created when absent).
    bool AddHeader(int line, int index, const CKivString& name, const CKivString& value);
    void RemoveHeader(int line, int index, const CKivString& name);
    void RemoveAllHeaders(int line, int index);
    bool GetHeaders(int line, int index, CKivStringList& names, CKivStringList& values);

    // Deletes every record with its call object (not aborted) and its store.
    void Clear();
    uint32_t GetLineCount() const { return table_.GetCount(); }
    // The record of a line, or null; never creates one.
    LineRecord* Find(int line) const;

private:
    static CKivString KeyOf(int line);
    static void DeleteRecord(LineRecord* record);

    CCallFactory* factory_;
    KivSystemLib::CKivStringHash<LineRecord*, LineRecord*> table_;
};

} // namespace KivPhoneSDK
