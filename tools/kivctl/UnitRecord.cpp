// SPDX-License-Identifier: Apache-2.0
#include "UnitRecord.h"

#include "platform/Sha256.h"

#include <algorithm>
#include <cstdio>

namespace kivctl
{

std::string HexNumber(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

std::string ToHex(const uint8_t *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

std::string FieldText(const char *field, size_t space)
{
    std::string text;
    for (size_t i = 0; i < space && field[i] != '\0'; ++i) {
        // Plain char may be signed; without the cast 0xE9 could pass as a negative number below
        // 0x80.
        const auto c = static_cast<unsigned char>(field[i]);
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            // 0xE9 becomes the two bytes 0xC3 0xA9.
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

namespace
{

// The length of the UTF-8 sequence at s[i] and its code point, or 0 when
// the bytes there are no well-formed sequence (a stray or missing
// continuation byte, an overlong form, a surrogate, past U+10FFFF).
size_t DecodeUtf8(const std::string &s, size_t i, uint32_t *cp)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    size_t len = 0;
    uint32_t v = 0;
    uint32_t least = 0;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, v = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, v = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, v = c & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < len) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) {
            return 0;
        }
        v = (v << 6) | (b(k) & 0x3F);
    }
    if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return 0;
    }
    *cp = v;
    return len;
}

// Characters that a terminal acts on, or that change how the text around
// them reads (a line break of its own, a reversed direction), instead of
// showing as themselves.
bool Acts(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
           cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// \x9B for what fits a byte, else \u2028; in JSON \u009b.
std::string Escaped(uint32_t v, bool json = false)
{
    char esc[16];
    if (json) {
        std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(v));
    } else if (v <= 0xFF) {
        std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(v));
    } else {
        std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(v));
    }
    return esc;
}

} // namespace

std::string Printable(const std::string &utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        const size_t len = DecodeUtf8(utf8, i, &cp);
        if (len == 0) {
            out += Escaped(static_cast<unsigned char>(utf8[i]));
            ++i;
            continue;
        }
        if (!Acts(cp)) {
            out.append(utf8, i, len);
        } else {
            // A text field's byte 0x9B reads as U+009B, so both show as \x9B.
            out += Escaped(cp);
        }
        i += len;
    }
    return out;
}

std::string SafeJson(const nlohmann::json &value, int indent)
{
    // dump() escapes the C0 controls but writes every other character as
    // UTF-8. Outside strings the text is plain ASCII, so any sequence found
    // here is inside one and may become a \u escape in place.
    const std::string text =
        value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = std::max<size_t>(DecodeUtf8(text, i, &cp), 1);
        if (len > 1 && Acts(cp)) {
            out += Escaped(cp, true);
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

UnitView ViewOf(uint32_t index, const std::string &address, const KivInfo &info)
{
    UnitView v;
    v.index = index;
    v.address = address.empty() ? "?" : address;
    v.version = info.wKivVersion;
    v.kivStr1 = FieldText(info.szKivStr1, sizeof info.szKivStr1);
    v.kivStr2 = FieldText(info.szKivStr2, sizeof info.szKivStr2);
    v.sourceStr1 = FieldText(info.szSourceStr1, sizeof info.szSourceStr1);
    v.sourceStr2 = FieldText(info.szSourceStr2, sizeof info.szSourceStr2);
    v.m1 = info.wM1;
    v.m2 = info.bM2;
    v.m3 = info.bM3;
    v.zek = info.dwZek;
    v.terminal = info.dwKivTerminal;
    os::Sha256 hash;
    hash.Update(&info, sizeof info);
    const os::Sha256::Digest d = hash.Final();
    v.recordSha256 = ToHex(d.data(), d.size());
    return v;
}

} // namespace kivctl
