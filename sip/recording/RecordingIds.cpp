/*
 * Supplies the default ids, labels and local time for recording bodies. Ids and labels draw on the
 * same process-wide counter, so each one made moves the next; NewId mixes in the tick, a random
 * value and the time, while NewLabel is the bare counter.
 */
#include "sip/recording/RecordingIds.h"

#include <atomic>
#include <cstdint>

#include "platform/KivRuntime.h"
#include "syslib/KivSysUtil.h"

namespace KivPhoneSDK {

namespace {

std::atomic<int> g_counter{0};

} // namespace

int CRecordingIdSource::NextCounter() {
    int current = g_counter.load();
    // Zero marks the unseeded state, so a counter that wraps round to 0 is seeded again.
    if (current == 0) {
        // Only one thread seeds; a loser sees the winner's value in current.
        g_counter.compare_exchange_strong(current, KivSystemLib::GetRandom());
    }
    // Atomic signed arithmetic wraps, so a long-lived process never overflows.
    return g_counter.fetch_add(1);
}

CKivString CRecordingIdSource::NewId() {
    KivSystemLib::SeedRandom();
    const int counter = NextCounter();
    const auto tick = static_cast<uint32_t>(KivPlatform::TickCountMs());
    const int random = KivSystemLib::GetRandom();
    const auto seconds = static_cast<uint32_t>(KivSystemLib::GetTimeNow());
    CKivString id;
    // With counter 12, tick 0x1f, random 0xa and seconds 0x10 the id is "121fa10=="; a negative
    // counter puts a minus sign in front.
    id.Format("%d%x%x%x==", counter, tick, static_cast<unsigned>(random), seconds);
    return id;
}

CKivString CRecordingIdSource::NewLabel() {
    CKivString label;
    label.Format("%d", NextCounter());
    return label;
}

CKivString CRecordingIdSource::LocalTime() {
    char text[20] = {};
    // The zeroed 20-byte buffer holds the 19 characters of the time and a terminating NUL.
    if (!KivSystemLib::GetLocalTimeText(text, 19)) return CKivString();
    return CKivString(text);
}

CRecordingIdSource& CRecordingIdSource::Default() {
    static CRecordingIdSource source;
    return source;
}

} // namespace KivPhoneSDK
