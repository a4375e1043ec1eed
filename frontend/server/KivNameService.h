// Registration of the server's addresses with the online name service: one
// plain HTTP GET whose query lists the listen address and the machine's
// addresses, and whose reply must begin with the service's reply tag.
//
// The service's address and its 36-character reply tag are installation
// settings (KivSettings):
//   nameservice.host  host, or host:port, of the service; nothing is sent
//                     while it is unset
//   nameservice.tag   the text every reply of the service begins with
// The URL is never written to any log.
#pragma once

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"

namespace KivWebRTC {

using KivSystemLib::CKivString;
using KivSystemLib::CKivStringList;

constexpr int kNameServiceTagLength = 36;

// "I1=<listenIP>" when listenIP is non-empty, then "I<n>=<address>" joined by
// '&' for every address of the list that is not loopback or link-local, in
// list order, numbered on from there.
CKivString BuildNameServiceQuery(const char* listenIP, const CKivStringList& localAddresses);
// "http://<host>/KivDomainWebRTC/KivDomainWebRTC.ashx?<query>&Ver=2.0".
CKivString BuildNameServiceURL(const char* host, const char* query);
// 0 when the reply is accepted; 16 for an empty reply, 17 when it does not
// begin with the tag (exact, case-sensitive; a tag that is not 36 characters
// long accepts nothing), 15 when the rest begins with "ERROR:" in any case.
int ReadNameServiceReply(const CKivString& reply, const char* tag);
// The whole registration with the installation's settings and the machine's
// addresses: 0 on success, else the server error code (15, 16 or 17).
int RegisterWithNameService(const char* listenIP);

} // namespace KivWebRTC
