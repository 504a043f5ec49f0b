// The record line's JSON.
#include "ui/console/record.h"

#include <cstdio>

namespace {

// Length of the UTF-8 sequence starting at p (with n bytes left), or 0 when it is none.
std::size_t Utf8Length(const unsigned char* p, std::size_t n) {
    std::size_t len = 0;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        len = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        len = 3;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        len = 4;
    }
    if (len == 0 || len > n) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return len;
}

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "\"%04X\"", static_cast<unsigned>(value));
    return text;
}

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s < 0 ? 0.0 : s);
    return text;
}

std::string OrNull(const std::string& text) {
    return text.empty() ? "null" : JsonString(text);
}

} // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const std::size_t len = Utf8Length(p + i, n - i); len > 0) {
            out.append(text, i, len);
            i += len;
            continue;
        } else {
            out += "\xEF\xBF\xBD";
        }
        ++i;
    }
    return out + "\"";
}

std::string FormatRecordLine(const DeviceRecord& r) {
    std::string line = "{\"time\":" + JsonString(r.timeUtc);
    line += ",\"host\":" + JsonString(r.host);
    line += ",\"port\":" + JsonString(r.port);
    line += ",\"adapter_serial\":" + OrNull(r.adapterSerial);
    line += ",\"mode\":" + JsonString(r.mode);
    if (r.identityKnown) {
        line += ",\"identity\":{\"number1\":" + std::to_string(r.number1) +
                ",\"number2\":" + std::to_string(r.number2) + ",\"codeH\":" + Hex4(r.codeH) +
                ",\"codeB\":" + Hex4(r.codeB) + ",\"codeS\":" + Hex4(r.codeS) + "}";
    } else {
        line += ",\"identity\":null";
    }
    if (!r.entryName.empty()) {
        line += ",\"entry\":{\"name\":" + JsonString(r.entryName) +
                ",\"version\":" + JsonString(r.entryVersion) + "}";
    } else {
        line += ",\"entry\":null";
    }
    line += ",\"why_none\":" + OrNull(r.whyNone);
    line += ",\"outcome\":" + JsonString(OutcomeName(r.outcome));
    line += ",\"exit_code\":" + std::to_string(r.exitCode);
    line += ",\"failed_attempts\":{\"identity\":" + std::to_string(r.failedIdentity) +
            ",\"records\":" + std::to_string(r.failedRecords) +
            ",\"final\":" + std::to_string(r.failedFinal) + "}";
    line += ",\"seconds\":{\"searching\":" + Seconds(r.searchingSeconds) +
            ",\"programming\":" + Seconds(r.programmingSeconds) +
            ",\"total\":" + Seconds(r.totalSeconds) + "}";
    line += ",\"program\":" + JsonString(r.program);
    line += ",\"catalogue\":{\"entries\":" + std::to_string(r.catalogueEntries) +
            ",\"digest\":" + JsonString(r.catalogueDigest) + "}";
    return line + "}\n";
}
