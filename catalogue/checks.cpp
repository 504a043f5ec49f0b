// The structural checks of a data set: the record walk of the program, with the bounds
// that the program itself does not check, and the limits of names and stored requests.
#include "catalogue/checks.h"

#include <cstdio>

namespace {

// Only the low byte is shown, so a value above 0xFF prints as its low eight bits; "0xNN" and its
// terminator fit the eight characters.
std::string Hex2(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFFu);
    return text;
}

} // namespace

// An empty text means the size is acceptable, and exactly MAX_IMAGE_BYTES still is; the offset is
// 0 because the fault concerns the whole file, not one byte of it.
DataFault ImageSizeFault(std::size_t size, std::string_view unit) {
    if (size <= MAX_IMAGE_BYTES) {
        return {};
    }
    return {0, "the " + std::string(unit) + " has " + std::to_string(size) +
                   " bytes; an image holds at most " + std::to_string(MAX_IMAGE_BYTES) + " (" +
                   std::to_string(MAX_RECORDS) + " records of " +
                   std::to_string(MAX_PAYLOAD_BYTES) + " payload bytes, the end record and " +
                   std::to_string(MAX_PADDING_BYTES) + " bytes of padding)"};
}

ImageCheck CheckImageBytes(const uint8_t* bytes, std::size_t size, std::string_view unit) {
    ImageCheck check;
    // The size limit comes first, so an oversized file is refused before any byte of it is walked;
    // the first fault found ends the check and leaves endOffset at 0.
    check.fault = ImageSizeFault(size, unit);
    if (!check.Whole()) {
        return check;
    }
    const std::string end = "the end of the " + std::string(unit);
    if (size < IMAGE_HEADER_BYTES) {
        check.fault = {size, "the image has " + std::to_string(size) +
                                 " bytes, fewer than its 16-byte header"};
        return check;
    }
    // The walk of the program, with the bounds the program does not check. A walk visits
    // at most MAX_RECORDS records before the end record, so exactly that many followed by
    // the end record is a whole stream.
    std::size_t at = IMAGE_HEADER_BYTES;
    int count = 0;
    for (;;) {
        // Tested before byte `at` is read; the checks below keep at <= size, so a stream without
        // an end record is reported at offset `size`.
        if (at >= size) {
            check.fault = {at,
                           "the record stream has no end record within the " + std::string(unit)};
            return check;
        }
        if ((bytes[at] & 0x0F) == RT_END) {
            break;
        }
        // Reached only with a non-end record at `at`, that is, record number MAX_RECORDS + 1.
        if (count == MAX_RECORDS) {
            check.fault = {at, "the record stream has more than " + std::to_string(MAX_RECORDS) +
                                   " records before its end record; a walk stops after " +
                                   std::to_string(MAX_RECORDS)};
            return check;
        }
        // ReadRecord reads byte 1 for every type but RT_END, so both header bytes must lie inside
        // before it is called; only an end record may sit on the very last byte.
        if (at + RECORD_HEADER_BYTES > size) {
            check.fault = {at, "the record header runs past " + end};
            return check;
        }
        ImageRecord record;
        ReadRecord(bytes + at, &record);
        // Types 6 to 15 have size 2, already checked, so this fires only for a payload of types 1
        // to 5; e.g. size 30, a record at 20 with length 12 needs 34 bytes and 30 - 20 - 2 = 8 are
        // left.
        if (at + record.size > size) {
            check.fault = {at, "the record's payload of " + std::to_string(record.payloadLength) +
                                   " bytes runs past " + end + " (" +
                                   std::to_string(size - at - 2) + " bytes left)"};
            return check;
        }
        at += record.size;
        ++count;
    }
    check.endOffset = at;
    // The loop leaves only through the break with at < size, so this cannot wrap; an end record on
    // the last byte (at = size - 1) leaves 0 behind it.
    const std::size_t behind = size - at - 1;
    if (behind > MAX_PADDING_BYTES) {
        check.fault = {at + 1, std::to_string(behind) + " bytes behind the end record; more than " +
                                   std::to_string(MAX_PADDING_BYTES) +
                                   " is not padding (is this the right file?)"};
        return check;
    }
    // A status other than these two does not make the image faulty; it is only noted.
    const uint8_t status = bytes[IMAGE_STATUS_OFFSET];
    if (status != IMAGE_VALID && status != IMAGE_SKIPPED) {
        check.notes.push_back(
            {IMAGE_STATUS_OFFSET, "status " + Hex2(status) +
                                      " is neither 0x01 nor 0xFE: the image is never chosen and "
                                      "every search reports it"});
    }
    if (behind > 0) {
        check.notes.push_back(
            {at + 1, std::to_string(behind) + " bytes behind the end record are never read"});
    }
    return check;
}

DataFault CheckName(std::string_view name) {
    if (name.empty()) {
        return {0, "the name is empty"};
    }
    // Bytes are scanned before the length is tested, so an over-long name holding a control byte
    // is reported by that byte and its offset.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c > 0x7E) {
            return {i, "the name holds byte " + Hex2(c) + ", which is not printable ASCII"};
        }
    }
    if (name.size() > MAX_NAME_CHARS) {
        return {0, "the name has " + std::to_string(name.size()) + " characters; at most " +
                       std::to_string(MAX_NAME_CHARS) +
                       " keep every text that shows it under 260 bytes"};
    }
    return {};
}

DataFault CheckStoredRequest(const uint8_t* bytes, std::size_t size) {
    // bytes[0] must equal RT_SEND exactly, so the high nibble holding the top length bits is zero
    // too; with bytes[1] = 40 the payload length is fixed at 40.
    if (size < 2 || bytes[0] != RT_SEND || bytes[1] != STORED_REQUEST_BYTES - 2) {
        return {0, "a stored request must be an RT_SEND record of 40 payload bytes "
                   "(header 0x01 0x28)"};
    }
    if (size != STORED_REQUEST_BYTES) {
        // The offset points where a short file ends, or where the surplus of a long one begins.
        return {size < STORED_REQUEST_BYTES ? size : STORED_REQUEST_BYTES,
                "a stored request must be 42 bytes long, this file has " + std::to_string(size)};
    }
    return {};
}

std::string PrintableText(std::string_view text, std::size_t maxChars) {
    std::string out;
    std::size_t shown = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        std::string piece;
        if (c >= 0x20 && c < 0x7F) {
            piece = std::string(1, ch);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            piece = escaped;
        }
        // maxChars counts output characters, an escape counting four, and the "..." is not
        // counted; a piece is never split, so with maxChars 5 the text "ab", byte 0x01, "c" gives
        // "ab...".
        if (shown + piece.size() > maxChars) {
            return out + "...";
        }
        out += piece;
        shown += piece.size();
    }
    return out;
}
