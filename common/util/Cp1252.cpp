/*
 * Converts between Windows-1252 bytes and UTF-8 for the program's edges. cp1252ToUtf8 maps each
 * byte to one code point and encodes it with appendUtf8. Bytes 0x80..0x9F take their code point
 * from kHigh. utf8ToCp1252 decodes each UTF-8 sequence by its lead byte and folds the code point
 * back into one byte with toCp1252, which searches kHigh the other way. A byte the code page
 * leaves undefined goes out as the C1 control of the same value and comes back as that byte, so
 * such bytes survive a round trip.
 */
#include "common/util/Cp1252.h"

#include <cstdint>

namespace korvex {
namespace {

// Unicode code points of the bytes 0x80..0x9F; 0 where the code page leaves the byte undefined.
constexpr char32_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Encodes one code point in 1 to 4 bytes chosen by its size. The lead byte carries the length in
// its high bits and each continuation byte carries six bits: 0xE9 gives 0xC3 0xA9.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// 0x00..0x7F and 0xA0..0xFF are the same byte in both encodings. Other code points need the
// reverse search of kHigh. Any code point that no byte holds, including a C1 control whose byte is
// defined, becomes '?'.
char toCp1252(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] != 0 && kHigh[i] == cp) return static_cast<char>(0x80 + i);
    // Undefined bytes of the code page travel through Unicode as C1 controls.
    if (cp >= 0x80 && cp <= 0x9F && kHigh[cp - 0x80] == 0) return static_cast<char>(cp);
    return '?';
}

}  // namespace

std::string cp1252ToUtf8(std::string_view in) {
    std::string out;
    // Bytes from 0x80 up grow to two or three UTF-8 bytes. The extra quarter is only a starting
    // size; the string still grows as needed.
    out.reserve(in.size() + in.size() / 4);
    for (unsigned char c : in) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0xA0) {
            char32_t cp = kHigh[c - 0x80];
            appendUtf8(out, cp ? cp : c);
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

std::string utf8ToCp1252(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back('?');
            ++i;
            continue;
        }
        // A sequence cut off by the end of the input yields one '?' and ends the conversion.
        if (i + len > in.size()) {
            out.push_back('?');
            break;
        }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // When a continuation byte is missing, the lead byte gives '?' and the scan resumes at the
        // next byte. Any stray continuation bytes that follow fall into the else branch above and
        // each become '?' too.
        if (!ok) {
            out.push_back('?');
            ++i;
            continue;
        }
        out.push_back(toCp1252(cp));
        i += len;
    }
    return out;
}

}  // namespace korvex
