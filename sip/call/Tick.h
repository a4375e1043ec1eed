// The retransmission and time-out table of one call: 50 rows, advanced once
// a second. A stored message is resent 2, 4, 6, 10 and 14 ticks after it was
// stored and times out at 16. Rows 0-9 are fixed rows chosen by number, rows
// 10-39 are taken on demand and found again by a key, rows 40-49 are unused.
#pragma once

#include <cstdint>

#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

class CTick {
public:
    static constexpr int kRowCount = 50;
    static constexpr int kFixedRows = 10;     // 0-9
    static constexpr int kKeyedFirst = 10;    // 10-39
    static constexpr int kKeyedLast = 39;

    CTick() = default;
    CTick(const CTick&) = delete;
    CTick& operator=(const CTick&) = delete;
    virtual ~CTick() = default;

    // Stores a message in fixed row 0-9 (restarting its schedule when it is
    // in use); the row's key is left as it is. False for another row number.
    bool SetRow(int row, const char* text, const char* address, int port);
    // Stores a message with its key in the lowest free row of 10-39; false,
    // and nothing stored, when none is free.
    bool AddRow(const char* key, const char* text, const char* address, int port);
    // Frees the first row of 10-39 whose key equals key without regard to
    // case and empties its key; an empty key matches nothing.
    void ClearRowByKey(const char* key);
    void ClearRow(int row);
    // Frees every row and empties the keys.
    void ClearAll();
    // One step: resends or times out every row that is due now.
    void Tick();

    uint64_t GetTickCount() const { return counter_; }
    bool IsRowInUse(int row) const { return ValidRow(row) && rows_[row].due != 0; }

protected:
    virtual void OnRetransmit(int row, const char* text, const char* address, int port) = 0;
    // The row is already free when this runs, so the slot may store it anew.
    virtual void OnTimeOut(int row, const char* text, const char* address, int port) = 0;

private:
    struct Row {
        uint64_t due = 0;  // 0: free
        int attempts = 0;
        int number = 0;
        CKivString text;
        CKivString key;
        CKivString address;
        int port = 0;
    };

    static bool ValidRow(int row) { return row >= 0 && row < kRowCount; }
    void Fill(int row, const char* text, const char* address, int port);
    void Free(int row);

    uint64_t counter_ = 0;
    Row rows_[kRowCount];
};

} // namespace KivPhoneSDK
