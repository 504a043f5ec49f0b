// The structural rules a firmware data set must meet before the program may read it. The
// program walks images without bounds and trusts the end record to keep it inside, so
// every way into the program (the catalogue compiler at build time, the bundle reader at
// run time) applies these same checks, with bounds, to the bytes it is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"

// The longest stream a walk can make use of: the header, MAX_RECORDS records of the
// longest payload, and the end record (16,797,717 bytes).
constexpr std::size_t MAX_STREAM_BYTES =
    IMAGE_HEADER_BYTES + MAX_RECORDS * (RECORD_HEADER_BYTES + MAX_PAYLOAD_BYTES) + 1;
// Bytes behind the end record are never read. A maker's tools may pad an image to a flash
// page or sector; more than this is not padding but a wrong or damaged file.
constexpr std::size_t MAX_PADDING_BYTES = 65536;
// The largest image file a data set may hold (16,863,253 bytes): anything larger is
// refused before it is read.
constexpr std::size_t MAX_IMAGE_BYTES = MAX_STREAM_BYTES + MAX_PADDING_BYTES;

// A fault found in some bytes: where (a byte offset inside them) and what, as a phrase
// that a caller puts behind the name of the file or field.
struct DataFault {
    std::size_t offset = 0;
    std::string text;
};

// What the check of one image found. `fault.text` is empty when the image is whole: its
// stream ends with an end record at `endOffset`, within the bytes and within MAX_RECORDS
// records, and at most MAX_PADDING_BYTES follow it. `notes` are what does not stop the
// image but deserves a word (a status that is never chosen, padding behind the end).
struct ImageCheck {
    DataFault fault;
    std::size_t endOffset = 0;
    std::vector<DataFault> notes;
    bool Whole() const { return fault.text.empty(); }
};
// `unit` names the bytes in the texts: "file" for an image file, "image" inside a bundle.
ImageCheck CheckImageBytes(const uint8_t* bytes, std::size_t size, std::string_view unit = "file");

// The fault of an image of `size` bytes that is larger than MAX_IMAGE_BYTES, or an empty
// text: what a reader says before it reads such a file at all.
DataFault ImageSizeFault(std::size_t size, std::string_view unit = "file");

// A slot's display name: 1 to MAX_NAME_CHARS printable ASCII characters. Returns the
// fault (offset inside the name), or an empty text.
DataFault CheckName(std::string_view name);

// A stored request: an RT_SEND record of 40 payload bytes, STORED_REQUEST_BYTES in all.
// Returns the fault, or an empty text.
DataFault CheckStoredRequest(const uint8_t* bytes, std::size_t size);

// Text that came from a data set or a command line, safe to show on a terminal: bytes
// outside printable ASCII as \xNN, and at most `maxChars` characters of it, "..." marking
// a cut.
std::string PrintableText(std::string_view text, std::size_t maxChars = 80);
