// Reads, checks and compiles a firmware data set. The program trusts its catalogue and
// walks images without bounds, so everything that could lead a walk astray (a record
// running past its image, a stream without an end record) is refused here, once, at build
// time. The bytes are emitted as string literals, which compilers take in far faster than
// brace lists of numbers.
#include "tools/catalogue/compiler.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "catalogue/catalogue.h"
#include "tools/catalogue/sha256.h"

namespace catalogue_compiler {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t REQUEST_PAYLOAD_BYTES = STORED_REQUEST_BYTES - 2;

// A place in the manifest: 1-based line and byte column (a byte-order mark does not count).
// Line 0: no place, the message is about the file as a whole.
struct Pos {
    std::size_t line = 0;
    std::size_t column = 0;
};

struct Field {
    std::string value;
    Pos key;   // of the key
    Pos place; // of the value's first byte
    bool given = false;
};

struct SlotEntry {
    int index = -1;
    Pos place; // of the section header
    Field name, version, image;
    // Filled once checked.
    uint8_t versionBytes[2] = {0, 0};
    std::string imagePath;
    std::vector<uint8_t> bytes;
    bool valid = false;
};

struct RequestsEntry {
    bool given = false;
    Pos place;
    Field info, bridge;
};

std::string Hex2(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFFu);
    return text;
}

std::string Hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", v & 0xFFFFu);
    return text;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// A whole number written in decimal (`base` 10) or hexadecimal (16), with an optional
// sign: whether the text is one, and whether it lies in [0, max]. The digits may be many:
// a number too long for any integer type is still a number, out of range.
struct Number {
    bool isNumber = false;
    bool inRange = false;
    unsigned value = 0;
};

Number ParseNumber(const std::string& text, int base, unsigned max) {
    Number n;
    std::size_t at = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        at = 1;
    }
    if (at == text.size()) {
        return n;
    }
    uint64_t value = 0;
    bool huge = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            return n;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        huge = huge || value > 0xFFFFFFFFu;
        if (huge) {
            value = 0xFFFFFFFFu + 1ull; // stays above any max without overflowing
        }
    }
    n.isNumber = true;
    n.inRange = !huge && value <= max && !(negative && value != 0);
    n.value = n.inRange ? static_cast<unsigned>(value) : 0;
    return n;
}

class Compiler {
  public:
    Compiler(const std::string& manifestPath, Messages* messages)
        : manifestPath_(manifestPath), messages_(messages) {}

    bool Run(bool write, const std::string& outputPath, const std::string& depfilePath,
             Summary* summary);

  private:
    std::string Place(const Pos& pos) const {
        if (pos.line == 0) {
            return manifestPath_;
        }
        return manifestPath_ + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column);
    }
    void Error(const Pos& pos, const std::string& where, const std::string& text) {
        messages_->errors.push_back(Place(pos) + ": error: " + where + ": " + text);
    }
    void Warning(const Pos& pos, const std::string& where, const std::string& text) {
        messages_->warnings.push_back(Place(pos) + ": warning: " + where + ": " + text);
    }
    // A message about a byte of a file that the manifest names at `field`.
    static std::string InFile(const Field& field, std::size_t offset) {
        return field.value + ": offset " + std::to_string(offset) + ": ";
    }
    static std::string SlotWhere(int index) { return "slot " + std::to_string(index); }
    static std::string LineOf(const Pos& pos) { return "line " + std::to_string(pos.line); }

    bool ReadManifest();
    void ParseLine(const std::string& line, std::size_t lineNumber);
    void ParseSection(const std::string& header, const Pos& pos);
    void CheckSlot(SlotEntry& slot);
    void CheckVersion(SlotEntry& slot, bool* ok);
    bool ReadFile(const Field& field, const std::string& where, std::string* path,
                  std::vector<uint8_t>* bytes);
    void CheckImage(SlotEntry& slot);
    void CheckRequest(const Field& field, const std::string& where, std::vector<uint8_t>* bytes);
    void WarnAboutTwins();
    void WarnAboutSameNames();
    Summary Summarise() const;
    std::string Generate(const Summary& summary) const;

    std::string manifestPath_;
    Messages* messages_;
    std::array<std::optional<SlotEntry>, SLOT_COUNT> slots_;
    RequestsEntry requests_;
    // The section that key lines belong to: a slot index, REQUESTS_SECTION or none.
    static constexpr int NO_SECTION = -1;
    static constexpr int REQUESTS_SECTION = -2;
    static constexpr int BAD_SECTION = -3; // keys under a refused header are ignored
    int section_ = NO_SECTION;
    std::vector<uint8_t> info_, bridge_;
    std::vector<std::string> inputs_; // files read, for the depfile
};

// The blanks around `text[begin, end)` taken off: the first and last byte of what is left.
void TrimRange(const std::string& text, std::size_t* begin, std::size_t* end) {
    while (*begin < *end && IsBlank(text[*begin])) {
        ++*begin;
    }
    while (*end > *begin && IsBlank(text[*end - 1])) {
        --*end;
    }
}

std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    TrimRange(text, &begin, &end);
    return text.substr(begin, end - begin);
}

bool Compiler::ReadManifest() {
    std::ifstream in(manifestPath_, std::ios::binary);
    if (!in) {
        messages_->errors.push_back(manifestPath_ + ": error: the manifest cannot be read");
        return false;
    }
    inputs_.push_back(manifestPath_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Editors on Windows may start a UTF-8 file with a byte-order mark; it is not text.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    std::size_t offset = 0;
    std::size_t lineNumber = 1;
    while (offset < text.size()) {
        std::size_t end = text.find('\n', offset);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(offset, end - offset);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        ParseLine(line, lineNumber);
        offset = end + 1;
        ++lineNumber;
    }
    return true;
}

void Compiler::ParseLine(const std::string& raw, std::size_t lineNumber) {
    // A '#' at the start of the line or after a blank starts a comment that runs to the end
    // of the line; elsewhere it is part of the text (a name may hold one).
    std::size_t end = raw.size();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '#' && (i == 0 || IsBlank(raw[i - 1]))) {
            end = i;
            break;
        }
    }
    std::size_t begin = 0;
    TrimRange(raw, &begin, &end);
    if (begin == end) {
        return;
    }
    const std::string line = raw.substr(begin, end - begin);
    const Pos linePos{lineNumber, begin + 1};
    if (line[0] == '[') {
        ParseSection(line, linePos);
        return;
    }
    const std::string where = section_ >= 0                  ? SlotWhere(section_)
                              : section_ == REQUESTS_SECTION ? "requests"
                                                             : "manifest";
    const std::size_t equals = raw.find('=', begin);
    if (equals == std::string::npos || equals >= end) {
        Error(linePos, where, "line '" + line + "' is not 'key = value'");
        return;
    }
    std::size_t keyBegin = begin;
    std::size_t keyEnd = equals;
    TrimRange(raw, &keyBegin, &keyEnd);
    const std::string key = raw.substr(keyBegin, keyEnd - keyBegin);
    std::size_t valueBegin = equals + 1;
    std::size_t valueEnd = end;
    TrimRange(raw, &valueBegin, &valueEnd);
    Field* field = nullptr;
    if (section_ >= 0) {
        SlotEntry& slot = *slots_[section_];
        field = key == "name"      ? &slot.name
                : key == "version" ? &slot.version
                : key == "image"   ? &slot.image
                                   : nullptr;
    } else if (section_ == REQUESTS_SECTION) {
        field = key == "info" ? &requests_.info : key == "bridge" ? &requests_.bridge : nullptr;
    } else if (section_ == BAD_SECTION) {
        return;
    } else {
        Error(linePos, where, "'" + key + "' stands before any section");
        return;
    }
    if (field == nullptr) {
        Error(linePos, where, "unknown key '" + key + "'");
        return;
    }
    if (field->given) {
        Error(linePos, where, "'" + key + "' is given twice (first on " + LineOf(field->key) + ")");
        return;
    }
    field->given = true;
    field->value = raw.substr(valueBegin, valueEnd - valueBegin);
    field->key = linePos;
    field->place = Pos{lineNumber, valueBegin + 1};
}

void Compiler::ParseSection(const std::string& line, const Pos& pos) {
    section_ = BAD_SECTION;
    if (line.back() != ']') {
        Error(pos, "manifest", "section header '" + line + "' lacks ']'");
        return;
    }
    const std::string inner = Trim(line.substr(1, line.size() - 2));
    if (inner == "requests") {
        if (requests_.given) {
            Error(pos, "requests",
                  "[requests] is given twice (first on " + LineOf(requests_.place) + ")");
            return;
        }
        requests_.given = true;
        requests_.place = pos;
        section_ = REQUESTS_SECTION;
        return;
    }
    if (inner.rfind("slot", 0) != 0) {
        Error(pos, "manifest", "unknown section '" + line + "' (expected [slot N] or [requests])");
        return;
    }
    const std::string number = Trim(inner.substr(4));
    const Number n = ParseNumber(number, 10, SLOT_COUNT - 1);
    if (!n.isNumber) {
        Error(pos, "slot " + number, "slot number '" + number + "' is not a number");
        return;
    }
    if (!n.inRange) {
        Error(pos, "slot " + number,
              "slot number " + number + " is out of range 0 to " + std::to_string(SLOT_COUNT - 1));
        return;
    }
    const int index = static_cast<int>(n.value);
    if (slots_[index]) {
        Error(pos, SlotWhere(index),
              "slot " + std::to_string(index) + " is given twice (first on " +
                  LineOf(slots_[index]->place) + ")");
        return;
    }
    slots_[index].emplace();
    slots_[index]->index = index;
    slots_[index]->place = pos;
    section_ = index;
}

bool Compiler::ReadFile(const Field& field, const std::string& where, std::string* path,
                        std::vector<uint8_t>* bytes) {
    fs::path file(field.value);
    if (file.is_relative()) {
        file = fs::path(manifestPath_).parent_path() / file;
    }
    *path = file.string();
    std::error_code ec;
    if (field.value.empty() || !fs::is_regular_file(file, ec)) {
        Error(field.place, where, "file '" + field.value + "' is missing or not a regular file");
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        Error(field.place, where, "file '" + field.value + "' cannot be read");
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        Error(field.place, where, "file '" + field.value + "' cannot be read");
        return false;
    }
    inputs_.push_back(*path);
    return true;
}

void Compiler::CheckSlot(SlotEntry& slot) {
    const std::string where = SlotWhere(slot.index);
    std::string missing;
    for (auto [field, key] : {std::pair<const Field*, const char*>{&slot.name, "name"},
                              {&slot.version, "version"},
                              {&slot.image, "image"}}) {
        if (!field->given) {
            missing += missing.empty() ? key : std::string(", ") + key;
        }
    }
    if (!missing.empty()) {
        Error(slot.place, where,
              "a slot needs a name, a version and an image; this one lacks " + missing);
        return;
    }
    bool ok = true;
    const std::string& name = slot.name.value;
    if (name.empty()) {
        Error(slot.name.place, where, "the name is empty");
        ok = false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c > 0x7E) {
            Error(Pos{slot.name.place.line, slot.name.place.column + i}, where,
                  "the name holds byte " + Hex2(c) + ", which is not printable ASCII");
            ok = false;
            break;
        }
    }
    if (name.size() > MAX_NAME_CHARS) {
        Error(slot.name.place, where,
              "the name has " + std::to_string(name.size()) + " characters; at most " +
                  std::to_string(MAX_NAME_CHARS) +
                  " keep every text that shows it under 260 bytes");
        ok = false;
    }
    CheckVersion(slot, &ok);
    if (!ReadFile(slot.image, where, &slot.imagePath, &slot.bytes)) {
        return;
    }
    if (ok) {
        CheckImage(slot);
    }
}

// Two hexadecimal bytes in stored order: byte 0, then byte 1.
void Compiler::CheckVersion(SlotEntry& slot, bool* ok) {
    const std::string where = SlotWhere(slot.index);
    const std::string& text = slot.version.value;
    struct Part {
        std::string text;
        std::size_t at;
    };
    std::vector<Part> parts;
    for (std::size_t i = 0; i < text.size();) {
        if (IsBlank(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && !IsBlank(text[j])) {
            ++j;
        }
        parts.push_back({text.substr(i, j - i), i});
        i = j;
    }
    const std::string form = " (byte 0 then byte 1, as in '02 01')";
    if (parts.size() != 2) {
        Error(slot.version.place, where,
              "version '" + text + "' is not two hexadecimal bytes" + form);
        *ok = false;
        return;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const Number n = ParseNumber(parts[i].text, 16, 0xFF);
        const Pos pos{slot.version.place.line, slot.version.place.column + parts[i].at};
        if (!n.isNumber) {
            Error(pos, where,
                  "version '" + text + "' is not two hexadecimal bytes: '" + parts[i].text +
                      "' is not hexadecimal" + form);
            *ok = false;
            return;
        }
        if (!n.inRange) {
            Error(pos, where,
                  "version byte '" + parts[i].text + "' is out of range 00 to FF" + form);
            *ok = false;
            return;
        }
        slot.versionBytes[i] = static_cast<uint8_t>(n.value);
    }
}

void Compiler::CheckImage(SlotEntry& slot) {
    const std::string where = SlotWhere(slot.index);
    const std::vector<uint8_t>& bytes = slot.bytes;
    const Pos& pos = slot.image.place;
    if (bytes.size() < IMAGE_HEADER_BYTES) {
        Error(pos, where,
              InFile(slot.image, bytes.size()) + "the image has " + std::to_string(bytes.size()) +
                  " bytes, fewer than its 16-byte header");
        return;
    }
    // The walk of the program, with the bounds the program does not check. A walk visits
    // at most MAX_RECORDS records before the end record, so exactly that many followed by
    // the end record is a whole stream.
    std::size_t at = IMAGE_HEADER_BYTES;
    int count = 0;
    for (;;) {
        if (at >= bytes.size()) {
            Error(pos, where,
                  InFile(slot.image, at) + "the record stream has no end record within the file");
            return;
        }
        const uint8_t type = bytes[at] & 0x0F;
        if (type == RT_END) {
            break;
        }
        if (count == MAX_RECORDS) {
            Error(pos, where,
                  InFile(slot.image, at) + "the record stream has more than " +
                      std::to_string(MAX_RECORDS) +
                      " records before its end record; a walk stops after " +
                      std::to_string(MAX_RECORDS));
            return;
        }
        if (at + 2 > bytes.size()) {
            Error(pos, where,
                  InFile(slot.image, at) + "the record header runs past the end of the file");
            return;
        }
        ImageRecord record;
        ReadRecord(bytes.data() + at, &record);
        if (at + record.size > bytes.size()) {
            Error(pos, where,
                  InFile(slot.image, at) + "the record's payload of " +
                      std::to_string(record.payloadLength) +
                      " bytes runs past the end of the file (" +
                      std::to_string(bytes.size() - at - 2) + " bytes left)");
            return;
        }
        at += record.size;
        ++count;
    }
    slot.valid = true;
    const uint8_t status = bytes[IMAGE_STATUS_OFFSET];
    if (status != IMAGE_VALID && status != IMAGE_SKIPPED) {
        Warning(pos, where,
                InFile(slot.image, IMAGE_STATUS_OFFSET) + "status " + Hex2(status) +
                    " is neither 0x01 nor 0xFE: the image is never chosen and every search "
                    "reports it");
    }
    if (at + 1 < bytes.size()) {
        Warning(pos, where,
                InFile(slot.image, at + 1) + std::to_string(bytes.size() - at - 1) +
                    " bytes behind the end record are never read");
    }
}

void Compiler::CheckRequest(const Field& field, const std::string& where,
                            std::vector<uint8_t>* bytes) {
    if (!field.given) {
        Error(requests_.place, where, "the [requests] section needs 'info' and 'bridge'");
        return;
    }
    std::string path;
    if (!ReadFile(field, where, &path, bytes)) {
        return;
    }
    const std::vector<uint8_t>& b = *bytes;
    if (b.size() < 2 || b[0] != RT_SEND || b[1] != REQUEST_PAYLOAD_BYTES) {
        Error(field.place, where,
              InFile(field, 0) + "a stored request must be an RT_SEND record of 40 payload bytes "
                                 "(header 0x01 0x28)");
        bytes->clear();
        return;
    }
    if (b.size() != STORED_REQUEST_BYTES) {
        Error(field.place, where,
              InFile(field, std::min(b.size(), STORED_REQUEST_BYTES)) +
                  "a stored request must be 42 bytes long, this file has " +
                  std::to_string(b.size()));
        bytes->clear();
    }
}

void Compiler::WarnAboutTwins() {
    for (int i = 0; i < SLOT_COUNT; ++i) {
        if (!slots_[i] || !slots_[i]->valid || slots_[i]->bytes[0] != IMAGE_VALID) {
            continue;
        }
        for (int j = i + 1; j < SLOT_COUNT; ++j) {
            if (!slots_[j] || !slots_[j]->valid || slots_[j]->bytes[0] != IMAGE_VALID) {
                continue;
            }
            const uint8_t* a = slots_[i]->bytes.data();
            const uint8_t* b = slots_[j]->bytes.data();
            if (ImageField(a, IMAGE_CODE_H_OFFSET) == ImageField(b, IMAGE_CODE_H_OFFSET) &&
                ImageField(a, IMAGE_CODE_B_OFFSET) == ImageField(b, IMAGE_CODE_B_OFFSET)) {
                Warning(slots_[j]->image.place, SlotWhere(j),
                        InFile(slots_[j]->image, IMAGE_CODE_H_OFFSET) + "codeH " +
                            Hex4(ImageField(b, IMAGE_CODE_H_OFFSET)) + " and codeB " +
                            Hex4(ImageField(b, IMAGE_CODE_B_OFFSET)) + " are those of slot " +
                            std::to_string(i) + ", which a search reaches first");
            }
        }
    }
}

// Two slots of one name cannot be told apart in the About list or in the list of
// supported devices; the program works, so it is only said.
void Compiler::WarnAboutSameNames() {
    for (int i = 0; i < SLOT_COUNT; ++i) {
        if (!slots_[i] || !slots_[i]->name.given || slots_[i]->name.value.empty()) {
            continue;
        }
        for (int j = i + 1; j < SLOT_COUNT; ++j) {
            if (slots_[j] && slots_[j]->name.given &&
                slots_[j]->name.value == slots_[i]->name.value) {
                Warning(slots_[j]->name.place, SlotWhere(j),
                        "the name '" + slots_[j]->name.value + "' is also the name of slot " +
                            std::to_string(i) + " (" + LineOf(slots_[i]->name.place) +
                            "); the lists that show names cannot tell them apart");
                break;
            }
        }
    }
}

Summary Compiler::Summarise() const {
    Summary summary;
    Sha256 sha;
    for (int i = 0; i < SLOT_COUNT; ++i) {
        if (!slots_[i]) {
            continue;
        }
        const SlotEntry& slot = *slots_[i];
        ++summary.entries;
        sha.AddByte(static_cast<uint8_t>(i));
        sha.AddByte(static_cast<uint8_t>(slot.name.value.size()));
        sha.Add(reinterpret_cast<const uint8_t*>(slot.name.value.data()), slot.name.value.size());
        sha.Add(slot.versionBytes, 2);
        const auto size = static_cast<uint32_t>(slot.bytes.size());
        for (int shift = 0; shift < 32; shift += 8) {
            sha.AddByte(static_cast<uint8_t>(size >> shift));
        }
        sha.Add(slot.bytes.data(), slot.bytes.size());
    }
    sha.Add(info_.data(), info_.size());
    sha.Add(bridge_.data(), bridge_.size());
    summary.digest = sha.HexDigest();
    return summary;
}

// Bytes as adjacent string literals: printable characters as they are, the rest as
// three-digit octal escapes, which never swallow the character behind them.
void AppendLiteral(std::string& out, const uint8_t* bytes, std::size_t size) {
    constexpr std::size_t LINE_CHARS = 96;
    std::size_t lineStart = out.size();
    out += "    \"";
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t c = bytes[i];
        if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            out += '\\';
            out += static_cast<char>('0' + (c >> 6));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
        }
        if (out.size() - lineStart >= LINE_CHARS && i + 1 < size) {
            out += "\"\n";
            lineStart = out.size();
            out += "    \"";
        }
    }
    out += "\"";
}

std::string ByteList(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += (i % 12 == 0) ? "\n    " : " ";
        out += Hex2(bytes[i]) + ",";
    }
    return out + "\n";
}

std::string Compiler::Generate(const Summary& summary) const {
    std::string out;
    out.reserve(6u << 20);
    out += "// The compiled-in firmware catalogue, generated by kestrel-catalogue from\n// ";
    out += manifestPath_;
    out += "\n// Edit the data set and rebuild; do not edit this file.\n";
    out += "#include \"catalogue/catalogue.h\"\n#include \"catalogue/identity.h\"\n\n";
    out += "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n";
    out += "namespace {\n";
    for (int i = 0; i < SLOT_COUNT; ++i) {
        if (!slots_[i]) {
            continue;
        }
        const SlotEntry& slot = *slots_[i];
        char label[64];
        std::snprintf(label, sizeof label, "const uint8_t VERSION_%02d[2] = {%s, %s};\n", i,
                      Hex2(slot.versionBytes[0]).c_str(), Hex2(slot.versionBytes[1]).c_str());
        out += label;
        std::snprintf(label, sizeof label, "// %zu bytes\nconst uint8_t IMAGE_%02d[] =\n",
                      slot.bytes.size(), i);
        out += label;
        AppendLiteral(out, slot.bytes.data(), slot.bytes.size());
        out += ";\n\n";
    }
    out += "} // namespace\n\nconst CatalogueSlot FirmwareCatalogue[SLOT_COUNT] = {\n";
    for (int i = 0; i < SLOT_COUNT; ++i) {
        if (!slots_[i]) {
            out += "    {nullptr, nullptr, nullptr},\n";
            continue;
        }
        std::string name;
        AppendLiteral(name, reinterpret_cast<const uint8_t*>(slots_[i]->name.value.data()),
                      slots_[i]->name.value.size());
        char label[64];
        std::snprintf(label, sizeof label, ", VERSION_%02d, IMAGE_%02d},\n", i, i);
        out += "    {" + name.substr(4) + label;
    }
    out += "};\n\nconst uint8_t infoRequest[STORED_REQUEST_BYTES] = {" + ByteList(info_) + "};\n";
    out += "const uint8_t bridgeRequest[STORED_REQUEST_BYTES] = {" + ByteList(bridge_) + "};\n\n";
    out += "const int FirmwareCatalogueEntries = " + std::to_string(summary.entries) + ";\n";
    out += "const char FirmwareCatalogueDigest[] = \"" + summary.digest + "\";\n";
    return out;
}

std::string DepfileEscape(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == '\\') {
            out += '\\';
        } else if (c == '$') {
            out += '$';
        }
        out += c;
    }
    return out;
}

bool WriteAtomically(const std::string& path, const std::string& text, std::string* error) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(temp, ec);
            *error = path + ": error: cannot be written";
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        *error = path + ": error: cannot be written: " + ec.message();
        return false;
    }
    return true;
}

bool Compiler::Run(bool write, const std::string& outputPath, const std::string& depfilePath,
                   Summary* summary) {
    if (ReadManifest()) {
        for (auto& slot : slots_) {
            if (slot) {
                CheckSlot(*slot);
            }
        }
        if (!requests_.given) {
            Error(Pos{}, "requests",
                  "the manifest has no [requests] section with 'info' and 'bridge'");
        } else {
            CheckRequest(requests_.info, "info request", &info_);
            CheckRequest(requests_.bridge, "bridge request", &bridge_);
        }
        WarnAboutTwins();
        WarnAboutSameNames();
    }
    if (!messages_->errors.empty()) {
        if (write) {
            // Refused: leave no output, so that the build cannot go on with an older catalogue.
            std::error_code ec;
            fs::remove(outputPath, ec);
            if (!depfilePath.empty()) {
                fs::remove(depfilePath, ec);
            }
        }
        return false;
    }
    const Summary made = Summarise();
    if (summary != nullptr) {
        *summary = made;
    }
    if (!write) {
        return true;
    }
    std::string error;
    if (WriteAtomically(outputPath, Generate(made), &error)) {
        if (depfilePath.empty()) {
            return true;
        }
        std::string deps = DepfileEscape(outputPath) + ":";
        for (const std::string& input : inputs_) {
            deps += " \\\n  " + DepfileEscape(fs::absolute(input).string());
        }
        if (WriteAtomically(depfilePath, deps + "\n", &error)) {
            return true;
        }
    }
    messages_->errors.push_back(error);
    std::error_code ec;
    fs::remove(outputPath, ec);
    if (!depfilePath.empty()) {
        fs::remove(depfilePath, ec);
    }
    return false;
}

} // namespace

bool CompileCatalogue(const std::string& manifestPath, const std::string& outputPath,
                      const std::string& depfilePath, Messages* messages, Summary* summary) {
    Compiler compiler(manifestPath, messages);
    return compiler.Run(true, outputPath, depfilePath, summary);
}

bool CheckCatalogue(const std::string& manifestPath, Messages* messages, Summary* summary) {
    Compiler compiler(manifestPath, messages);
    return compiler.Run(false, "", "", summary);
}

} // namespace catalogue_compiler
