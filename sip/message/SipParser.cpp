#include "sip/message/SipParser.h"

#include <cstdarg>
#include <cstdlib>
#include <mutex>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

namespace KivPhoneSDK {
namespace {

// Every block libosip2 takes starts zeroed, so a structure that its parser
// leaves half filled never holds stale pointers.
void* ZeroedMalloc(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }
void* PlainRealloc(void* p, size_t size) { return std::realloc(p, size == 0 ? 1 : size); }
void PlainFree(void* p) { std::free(p); }

void NoTrace(const char*, int, osip_trace_level_t, const char*, va_list) {}

std::once_flag g_parserOnce;

} // namespace

void EnsureSipParser() {
    std::call_once(g_parserOnce, [] {
        osip_set_allocators(ZeroedMalloc, PlainRealloc, PlainFree);
        parser_init();
        // The library would print a line to stderr for every malformed
        // datagram; callers learn of parse failures from the results instead.
        osip_trace_initialize_func(TRACE_LEVEL0, &NoTrace);
        for (int level = TRACE_LEVEL0; level < END_TRACE_LEVEL; ++level)
            osip_trace_disable_level(static_cast<osip_trace_level_t>(level));
    });
}

} // namespace KivPhoneSDK
