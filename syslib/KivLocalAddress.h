// The machine's IPv4 addresses, the classes of address texts, the choice of
// a default local address and IPv4 name resolution. All are free functions,
// safe to call from any thread.
//
// Address classes go by text prefix only (no numeric parsing): "172." covers
// all of 172.0.0.0/8 and "192." all of 192.0.0.0/8. A text shorter than a
// prefix never matches it; a null text counts as "".
#pragma once

#include <cstdint>

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"

namespace KivSystemLib {

// Clears list, then appends the dotted text of every IPv4 address of the
// machine in the order the system lists them (loopback and addresses of
// interfaces that are down included). An unreadable table leaves it empty.
void GetLocalIPList(CKivStringList& list);
// Appends (without clearing) the addresses of the interface with index
// ifIndex; false when the table cannot be read.
bool GetInterfaceIPList(uint32_t ifIndex, CKivStringList& list);

// The default local address: the first public address of the list, else the
// first private LAN one, else the first loopback or link-local one, else the
// first of the list; "127.0.0.1" for an empty list. Each pass stops at an
// empty entry.
CKivString GetDefaultLocalIP();
// The same, except that the third pass takes only "169." addresses.
CKivString GetDefaultSocketIP();
// The two choices over a given list.
CKivString ChooseDefaultLocalIP(const CKivStringList& list);
CKivString ChooseDefaultSocketIP(const CKivStringList& list);

// Starts with "169." or "127.".
bool IsLoopbackOrLinkLocalIP(const char* ip);
// Starts with "192.", "172." or "10.".
bool IsPrivateLanIP(const char* ip);
// Starts with none of "192.", "172.", "127.", "169.", "10.".
bool IsPublicIP(const char* ip);

// A dotted IPv4 text, or a name resolved to its first IPv4 address; addr
// receives the address in network order. False when the text is neither or
// the name resolves only to 255.255.255.255.
bool ResolveIPv4(const char* text, uint32_t* addr);

} // namespace KivSystemLib
