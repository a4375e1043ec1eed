// Small system utilities: the random numbers and clock of the identifier
// generators, the local time as text and one blocking HTTP GET with its error
// texts. Free functions, safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "syslib/KivString.h"

namespace KivSystemLib {

// Writes the local time as "YYYY-MM-DDTHH:MM:SS" (19 characters, no
// terminator) into out; false, with nothing written, when size < 19 or the
// clock cannot be read.
bool GetLocalTimeText(char* out, size_t size);

// Seeds the calling thread's generator with the low 32 bits of the
// millisecond tick count; each thread that wants its own sequence seeds it.
void SeedRandom();
// The next value of the calling thread's generator, 0..32767.
int GetRandom();
// Fills out with bytes of the kernel's cryptographic generator (getrandom);
// false, out unspecified, only when the kernel cannot answer. For secrets,
// keys, ICE texts and SSRCs: never the thread generator above.
bool GetSecureRandom(void* out, size_t size);
// Seconds since 1970 (wall clock).
int64_t GetTimeNow();

// One HTTP GET through the proxy named in the environment (http_proxy,
// https_proxy, no_proxy), following at most 10 redirects (HTTP and HTTPS
// only). The body is read whatever the status and handed on in chunks of
// 5,000 bytes, each cut at its first zero byte; reply is their
// concatenation. It never blocks for longer than the settings allow:
//   http.connect_timeout_ms  (default 5,000)
//   http.total_timeout_ms    (default 10,000)
//   http.max_body_bytes      (default 65,536; reading stops there and the
//                             body read so far is the reply)
// On failure reply is empty, error receives GetInternetErrorText of the
// failure and the result is false; on success error is left alone.
bool HttpGet(const char* url, CKivString& reply, CKivString& error);
// HttpGet's reply; when it is empty, error receives the error text (empty
// when the request succeeded with an empty body).
CKivString HttpGetText(const char* url, CKivString& error);

// The HTTP client library's text for an error code, with every CR LF pair
// removed; an unknown code gives its decimal digits.
CKivString GetInternetErrorText(uint32_t code);

// The whole contents of a file of at most limit bytes. False with errno set
// when it cannot be had: ENOENT for a missing file, EFBIG for one larger
// than limit, or the error of opening or reading it.
bool ReadBoundedFile(const std::string& path, size_t limit, std::string& text);

} // namespace KivSystemLib
