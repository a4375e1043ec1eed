/*
 * Reads a lamp state out of a NOTIFY body by searching its lower-cased text for known elements
 * instead of parsing the XML. Read picks the presence or the dialog rules from the event name, and
 * the first match decides, so the order of the tests is their priority.
 */
#include "sip/blf/DialogInfoBody.h"

#include <cstring>

namespace KivPhoneSDK {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The token of an Event value before its parameters, lower-cased and trimmed.
CKivString EventPackage(const CKivString& event) {
    // " Dialog;id=7" gives "dialog".
    const char* p = event.GetText();
    while (IsBlank(*p)) ++p;
    const char* end = p;
    while (*end != '\0' && *end != ';' && !IsBlank(*end)) ++end;
    CKivString out;
    out.Assign(p, static_cast<int>(end - p));
    out.MakeLower();
    return out;
}

} // namespace

// value must be lower-case, as the body is. Blanks around the content are skipped, so "<state>
// confirmed </state>" matches "confirmed".
bool CDialogInfoBody::HasState(const CKivString& lowerBody, const char* value) {
    const char* text = lowerBody.GetText();
    const size_t valueLength = std::strlen(value);
    for (const char* p = std::strstr(text, "<state"); p != nullptr; p = std::strstr(p + 1, "<state")) {
        const char* q = p + 6;
        // "<state>" or "<state attr=...>", not "<statefoo>".
        if (*q != '>' && !IsBlank(*q)) continue;
        const char* close = std::strchr(q, '>');
        // With no '>' left, no later element can be complete either.
        if (close == nullptr) return false;
        if (close > q && close[-1] == '/') continue; // an empty element
        const char* v = close + 1;
        while (IsBlank(*v)) ++v;
        if (std::strncmp(v, value, valueLength) != 0) continue;
        const char* after = v + valueLength;
        while (IsBlank(*after)) ++after;
        if (std::strncmp(after, "</state>", 8) == 0) return true;
    }
    return false;
}

int CDialogInfoBody::Read(const CKivString& body, const CKivString& event) {
    CKivString lower = body;
    lower.MakeLower();
    // Without spaces "On the phone" becomes "onthephone", so spacing in notes does not matter.
    // HasState needs the uncompacted text, because "<state attr" would turn into "<stateattr" and
    // be skipped.
    CKivString compact = lower;
    compact.Remove(' ');
    if (EventPackage(event) == "presence") {
        if (compact.Find("<note>onthephone</note>") >= 0) return kLampBusy;
        if (compact.Find("<note>ready</note>") >= 0) return kLampIdle;
        if (compact.Find("<rpid:busy/>") >= 0) return kLampBusy;
        if (compact.Find("<rpid:away/>") >= 0) return kLampIdle;
        if (compact.Find("<rpid:on-the-phone/>") >= 0) return kLampBusy;
        if (compact.Find("<basic>closed</basic>") >= 0) return kLampUnavailable;
        return kLampIdle;
    }
    // A note outranks the dialog states below.
    if (compact.Find("<note>onthephone</note>") >= 0) return kLampBusy;
    if (compact.Find("<note>ready</note>") >= 0) return kLampIdle;
    if (compact.Find("<note>unavailable</note>") >= 0) return kLampUnavailable;
    // A document lists every dialog of the extension: one that is ringing or
    // up makes it busy even when others have ended.
    if (HasState(lower, "early") || HasState(lower, "confirmed")) return kLampBusy;
    if (HasState(lower, "terminated")) return kLampIdle;
    if (HasState(lower, "unknown") || compact.Find("<basic>closed</basic>") >= 0) return kLampUnavailable;
    return kLampUnknown;
}

} // namespace KivPhoneSDK
