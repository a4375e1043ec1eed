// The line table and the line manager behind CKivLibRTP.
#pragma once

#include "sip/rtp/Line.h"
#include "syslib/KivHash.h"

namespace KivPhoneSDK {

class CKivLibRTP;

// Library not initialised.
constexpr int kErrorNotInitialized = 10;

// Line number -> owned line; a lookup of an absent number makes a closed line.
class CLineTable {
public:
    explicit CLineTable(CKivLibRTP* events);
    ~CLineTable() { DeleteAll(); }
    CLineTable(const CLineTable&) = delete;
    CLineTable& operator=(const CLineTable&) = delete;

    // Null only when memory runs out.
    CLine* Lookup(int line);
    // Closes and deletes every line.
    void DeleteAll();

private:
    KivSystemLib::CKivHash<int, int, CLine*> table_;
    CKivLibRTP* events_;
};

class CLineManagerRTP {
public:
    explicit CLineManagerRTP(CKivLibRTP* events) : lines_(events) {}

    CLine* Lookup(int line) { return lines_.Lookup(line); }
    void DeleteAll() { lines_.DeleteAll(); }
    bool IsInitialized() const { return initialized_; }
    void SetInitialized(bool on) { initialized_ = on; }
    int GetLastError() const { return lastError_; }
    void SetLastError(int error) { lastError_ = error; }

private:
    CLineTable lines_;
    bool initialized_ = false;
    int lastError_ = 0;
};

} // namespace KivPhoneSDK
