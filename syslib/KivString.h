// The program's own heap string.
//
// A CKivString holds one zero-terminated heap buffer of 8-bit characters (no
// multi-byte awareness). Its rules are deliberately simple and a little
// unusual, and the rest of the program relies on them:
//   - the buffer pointer is never null after construction;
//   - an empty text is never equal to anything, not even another empty text
//     (operator== is false and operator!= is true whenever a side is empty);
//   - every change builds a new buffer and frees the old one;
//   - search and slice operations answer -1, 0 or an empty string for any
//     argument outside the text instead of clamping.
// Every function accepts null texts and treats them as empty. Lengths are int;
// a negative count is treated as 0.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace KivSystemLib {

// Allocates n + 1 zero-filled bytes; release them with FreeAndNull (or
// std::free). Answers null when n + 1 would wrap or the allocation fails.
void* AllocZeroed(size_t n);

// Frees a heap block from AllocZeroed and sets the pointer to null.
template <typename T>
inline void FreeAndNull(T*& p) {
    std::free(const_cast<void*>(static_cast<const void*>(p)));
    p = nullptr;
}

class CKivString {
public:
    CKivString();
    CKivString(const char* text); // null gives the empty string
    CKivString(const CKivString& other);
    ~CKivString();

    // The zero-terminated text; never null.
    const char* GetText() const;

    // Text := the first n bytes of buf (a zero byte among them ends the text
    // early). A null buf or n <= 0 gives the empty string.
    void Assign(const char* buf, int n);

    CKivString& operator=(const CKivString& other);
    CKivString& operator=(const char* text);

    int GetLength() const;
    bool IsEmpty() const;

    // Appends; a null or empty text leaves the string (and its buffer) unchanged.
    CKivString& operator+=(const char* text);
    CKivString& operator+=(const CKivString& text);

    // True only when both texts are non-empty and equal byte for byte.
    bool operator==(const CKivString& other) const;
    bool operator==(const char* other) const;
    // True when either side is empty, otherwise when the texts differ.
    bool operator!=(const CKivString& other) const;
    bool operator!=(const char* other) const;

    // Both non-empty and equal ignoring ASCII case.
    bool EqualsNoCase(const char* other) const;

    // Index of the first occurrence of pattern at or after start
    // (case-sensitive); -1 when the string or pattern is empty, start is
    // outside [0, length) or there is none.
    int Find(const char* pattern, int start = 0) const;
    // Both non-empty and TextFindNoCase finds the pattern.
    bool ContainsNoCase(const char* pattern) const;

    // The character at index; 0 for index < 0 or index >= length.
    char GetAt(int index) const;

    // The count characters from start, only when 0 <= start < length,
    // count >= 1 and start + count <= length; otherwise the empty string.
    CKivString Mid(int start, int count) const;
    // Mid(0, count).
    CKivString Left(int count) const;
    // Removes the characters Mid(start, count) would give; otherwise no change.
    void Delete(int start, int count);

    // ASCII A-Z to a-z (or a-z to A-Z) in place; other bytes unchanged.
    void MakeLower();
    void MakeUpper();

    // Replaces the leftmost occurrence of pattern again and again, each time
    // searching the new text from its start, until none is left ("abb" with
    // "ab" -> "a" gives "a"). When the replacement itself contains the
    // pattern, one left-to-right pass is made instead (repeating would never
    // end). A null replacement counts as "". Nothing happens for an empty
    // string or an empty pattern.
    void Replace(const char* pattern, const char* replacement);
    // Replace(c or text, "") when the string is non-empty.
    void Remove(char c);
    void Remove(const char* text);

    // Text := printf-style formatting; results longer than 63,999 characters
    // are cut to 63,999. A formatting error gives the empty string.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The unsigned decimal number at the start of the text: leading blanks are
    // skipped, an optional sign follows ('-' negates modulo 2^32), then
    // decimal digits; too large a value gives 4,294,967,295 and no digits 0.
    unsigned int ToUInt() const;

    // Cuts repeated trailing occurrences of suffix, but never one that starts
    // at position 0 ("abcabc" with "abc" gives "abc"). True when something was cut.
    bool StripSuffix(const char* suffix);
    // Cuts repeated leading occurrences of prefix (the text may become empty).
    // True when something was cut.
    bool StripPrefix(const char* prefix);

    static bool IsTextEmpty(const char* text);
    static int TextLength(const char* text);
    static bool TextEqualsNoCase(const char* a, const char* b);
    // TextEqualsNoCase for texts that need not end in a zero (views into a
    // message); an empty view equals nothing.
    static bool ViewEqualsNoCase(std::string_view a, std::string_view b);
    // Offset of the first occurrence ignoring ASCII case; -1 when either text
    // is empty or there is none.
    static int TextFindNoCase(const char* text, const char* pattern);
    static unsigned int TextToUInt(const char* text);

private:
    // Takes ownership of buf (from AllocZeroed) and frees the old buffer.
    void Adopt(char* buf);

    char* text_;
};

// a + b, null counting as "".
CKivString operator+(const CKivString& a, const CKivString& b);
CKivString operator+(const char* a, const CKivString& b);
CKivString operator+(const CKivString& a, const char* b);

} // namespace KivSystemLib
