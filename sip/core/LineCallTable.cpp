#include "sip/core/LineCallTable.h"

#include <vector>

namespace KivPhoneSDK {

CLineCallTable::CLineCallTable(CCallFactory* factory) : factory_(factory) {}

CLineCallTable::~CLineCallTable() { Clear(); }

CKivString CLineCallTable::KeyOf(int line) {
    CKivString key;
    key.Format("LineCall-%d", line);
    return key;
}

void CLineCallTable::DeleteRecord(LineRecord* record) {
    delete record->call;
    delete record->headers;
    delete record;
}

CLineCallTable::LineRecord* CLineCallTable::Find(int line) const {
    LineRecord* record = nullptr;
    table_.Lookup(KeyOf(line), record);
    return record;
}

CLineCallTable::LineRecord* CLineCallTable::GetOrCreate(int line) {
    if (LineRecord* record = Find(line)) return record;
    CCallObject* idle = factory_ ? factory_->CreateCall(-1) : nullptr;
    if (!idle) return nullptr;
    auto* record = new LineRecord;
    record->line = line;
    record->call = idle;
    record->headers = new CCustomHeaderStore;
    if (!table_.Insert(KeyOf(line), record)) {
        DeleteRecord(record);
        return nullptr;
    }
    return record;
}

CCallObject* CLineCallTable::GetCall(int line) {
    LineRecord* record = GetOrCreate(line);
    return record ? record->call : nullptr;
}

bool CLineCallTable::IsLineBusy(int line) {
    CCallObject* call = GetCall(line);
    return call && call->GetDialogState() != 0;
}

CCallObject* CLineCallTable::NewCall(int line) {
    LineRecord* record = GetOrCreate(line);
    if (!record) return nullptr;
    CCallObject* call = factory_->CreateCall(line);
    if (!call) return nullptr;
    CCallObject* old = record->call;
    record->call = call;
    old->Abort();
    delete old;
    return call;
}

bool CLineCallTable::PutCall(int line, CCallObject* call) {
    if (!call) return false;
    LineRecord* record = GetOrCreate(line);
    if (!record) return false;
    if (record->call == call) return true;
    CCallObject* old = record->call;
    record->call = call;
    old->Abort();
    delete old;
    return true;
}

void CLineCallTable::TakeCallOff(int line) {
    LineRecord* record = Find(line);
    if (!record) return;
    CCallObject* idle = factory_->CreateCall(-1);
    if (idle) record->call = idle;
}

CCallObject* CLineCallTable::FindByCallId(const char* callId) const {
    if (CKivString::IsTextEmpty(callId)) return nullptr;
    auto pos = table_.BeforeStart();
    LineRecord* record = nullptr;
    while (table_.GetNextAssoc(pos, record))
        if (record->call->GetCallId().EqualsNoCase(callId)) return record->call;
    return nullptr;
}

bool CLineCallTable::AnyConnected() const {
    auto pos = table_.BeforeStart();
    LineRecord* record = nullptr;
    while (table_.GetNextAssoc(pos, record))
        if (record->call->IsMediaConnected()) return true;
    return false;
}

void CLineCallTable::TickAll() {
    // A step may name new lines, replace the line's call or clear the table:
    // walk a copy of the line numbers and look each record up again.
    std::vector<int> lines;
    lines.reserve(table_.GetCount());
    auto pos = table_.BeforeStart();
    LineRecord* record = nullptr;
    while (table_.GetNextAssoc(pos, record)) lines.push_back(record->line);
    for (int line : lines)
        if (LineRecord* r = Find(line)) r->call->OnSecondStep();
}

bool CLineCallTable::GetMediaFlag(int line) {
    LineRecord* record = GetOrCreate(line);
    return record && record->mediaFlag;
}

void CLineCallTable::SetMediaFlag(int line, bool flag) {
    if (LineRecord* record = GetOrCreate(line)) record->mediaFlag = flag;
}

bool CLineCallTable::AddHeader(int line, int index, const CKivString& name, const CKivString& value) {
    LineRecord* record = GetOrCreate(line);
    return record && record->headers->Add(index, name, value);
}

void CLineCallTable::RemoveHeader(int line, int index, const CKivString& name) {
    if (LineRecord* record = GetOrCreate(line)) record->headers->Remove(index, name);
}

void CLineCallTable::RemoveAllHeaders(int line, int index) {
    if (LineRecord* record = GetOrCreate(line)) record->headers->RemoveAll(index);
}

bool CLineCallTable::GetHeaders(int line, int index, CKivStringList& names, CKivStringList& values) {
    LineRecord* record = GetOrCreate(line);
    return record && record->headers->Get(index, names, values);
}

void CLineCallTable::Clear() {
    auto pos = table_.BeforeStart();
    LineRecord* record = nullptr;
    while (table_.GetNextAssoc(pos, record)) DeleteRecord(record);
    table_.RemoveAll();
}

} // namespace KivPhoneSDK
