#include "UnitRecord.h"

#include "platform/Sha256.h"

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
        const auto c = static_cast<unsigned char>(field[i]);
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

std::string Printable(const std::string &utf8)
{
    std::string out;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += ch;
        }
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
