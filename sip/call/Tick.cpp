#include "sip/call/Tick.h"

namespace KivPhoneSDK {

namespace {

// Ticks to the next step, by the number of resends made so far; -1 times out.
constexpr int kIntervals[] = {2, 2, 4, 4, 2, -1};
constexpr int kIntervalCount = sizeof(kIntervals) / sizeof(kIntervals[0]);

} // namespace

void CTick::Fill(int row, const char* text, const char* address, int port) {
    Row& r = rows_[row];
    r.due = counter_ + 2;
    r.attempts = 0;
    r.number = row;
    r.text = text;
    r.address = address;
    r.port = port;
}

void CTick::Free(int row) {
    Row& r = rows_[row];
    r.due = 0;
    r.attempts = 0;
    r.number = 0;
    r.text = "";
    r.address = "";
    r.port = 0;
}

bool CTick::SetRow(int row, const char* text, const char* address, int port) {
    if (row < 0 || row >= kFixedRows) return false;
    Fill(row, text, address, port);
    return true;
}

bool CTick::AddRow(const char* key, const char* text, const char* address, int port) {
    for (int row = kKeyedFirst; row <= kKeyedLast; ++row) {
        if (rows_[row].due != 0) continue;
        Fill(row, text, address, port);
        rows_[row].key = key;
        return true;
    }
    return false;
}

void CTick::ClearRowByKey(const char* key) {
    if (CKivString::IsTextEmpty(key)) return;
    for (int row = kKeyedFirst; row <= kKeyedLast; ++row) {
        if (rows_[row].key.EqualsNoCase(key)) {
            Free(row);
            rows_[row].key = "";
            return;
        }
    }
}

void CTick::ClearRow(int row) {
    if (ValidRow(row)) Free(row);
}

void CTick::ClearAll() {
    for (int row = 0; row < kRowCount; ++row) {
        Free(row);
        rows_[row].key = "";
    }
}

void CTick::Tick() {
    ++counter_;
    for (int row = 0; row < kRowCount; ++row) {
        Row& r = rows_[row];
        if (r.due == 0 || r.due != counter_) continue;
        // Copies: the slot may store, clear or restart rows.
        const CKivString text(r.text);
        const CKivString address(r.address);
        const int port = r.port;
        const int number = r.number;
        const int interval = r.attempts >= 0 && r.attempts < kIntervalCount ? kIntervals[r.attempts] : -1;
        if (interval < 0) {
            Free(row);
            OnTimeOut(number, text.GetText(), address.GetText(), port);
            continue;
        }
        r.due = counter_ + static_cast<uint64_t>(interval);
        ++r.attempts;
        OnRetransmit(number, text.GetText(), address.GetText(), port);
    }
}

} // namespace KivPhoneSDK
