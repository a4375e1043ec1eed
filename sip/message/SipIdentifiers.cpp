/*
 * Composes SIP identifiers as text from a process-wide counter, a steady-clock tick, random bits
 * and the wall-clock second, in differing mixes. The text generators format into a fresh local
 * string, so the two atomic counters are the only state they share and they can be called in any
 * order.
 */
#include "sip/message/SipIdentifiers.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include <openssl/rand.h>
#include <sys/random.h>

namespace KivPhoneSDK {
namespace {

std::atomic<uint32_t> g_branchCounter{10943};
std::atomic<uint32_t> g_tagCounter{198};

uint32_t TickMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps the low 32 bits, so the tick wraps after about 49.7 days; it adds variety and
    // cannot order identifiers by age.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

} // namespace

uint32_t CSipIdentifiers::Random32() {
    uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) == 1) return value;
    // OpenSSL's generator failed (not seeded): ask the kernel directly.
    unsigned char* p = reinterpret_cast<unsigned char*>(&value);
    size_t got = 0;
    while (got < sizeof(value)) {
        const ssize_t n = getrandom(p + got, sizeof(value) - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    return value;
}

CKivString CSipIdentifiers::NewBranch() {
    const uint32_t counter = g_branchCounter.fetch_add(1);
    CKivString out;
    // %x writes no leading zeros, so the fields vary in width and the text cannot be split back
    // into its parts.
    out.Format("z9hG4bK%u%x%x%x", counter, TickMs(), Random32(), static_cast<uint32_t>(std::time(nullptr)));
    return out;
}

CKivString CSipIdentifiers::NewCallId() {
    CKivString out;
    out.Format("%x-%x%x-%x", TickMs(), Random32(), Random32(), Random32());
    return out;
}

CKivString CSipIdentifiers::NewTag() {
    const uint32_t counter = g_tagCounter.fetch_add(1);
    CKivString out;
    out.Format("%u%x", counter, Random32());
    return out;
}

CKivString CSipIdentifiers::NewCnonce() {
    CKivString out;
    out.Format("%x", Random32());
    return out;
}

} // namespace KivPhoneSDK
