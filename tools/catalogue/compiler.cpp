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
#include <optional>

#include "bundle/digest.h"
#include "bundle/files.h"
#include "catalogue/catalogue.h"
#include "catalogue/checks.h"

namespace catalogue_compiler {

namespace {

namespace fs = std::filesystem;

// A manifest is a page of text; a larger file is not one.
constexpr std::size_t MAX_MANIFEST_BYTES = 1u << 20;
constexpr unsigned MAX_SEQUENCE = 0xFFFFFFFFu;

// Text of the manifest or a path, as a message quotes it: escape bytes and the like shown
// as \xNN, never sent to the terminal as they are.
std::string Q(const std::string& text) {
    return PrintableText(text, 80);
}

// A path, as a message names it: shown whole, escaped like the rest.
std::string QPath(const std::string& path) {
    return PrintableText(path, 4096);
}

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

    // Reads and checks the whole data set. Returns true when it holds no error.
    bool Load();
    bool Run(bool write, const std::string& outputPath, const std::string& depfilePath,
             Summary* summary);
    // The checked data set, as a bundle holds it (after Load() returned true).
    bundle::BundleContent Content() const;
    Summary Summarise() const;
    const std::vector<bundle::FileId>& InputIds() const { return inputIds_; }

  private:
    std::string Place(const Pos& pos) const {
        if (pos.line == 0) {
            return QPath(manifestPath_);
        }
        return QPath(manifestPath_) + ":" + std::to_string(pos.line) + ":" +
               std::to_string(pos.column);
    }
    void Error(const Pos& pos, const std::string& where, const std::string& text) {
        messages_->errors.push_back(Place(pos) + ": error: " + where + ": " + text);
    }
    void Warning(const Pos& pos, const std::string& where, const std::string& text) {
        messages_->warnings.push_back(Place(pos) + ": warning: " + where + ": " + text);
    }
    // A message about a byte of a file that the manifest names at `field`.
    static std::string InFile(const Field& field, std::size_t offset) {
        return QPath(field.value) + ": offset " + std::to_string(offset) + ": ";
    }
    static std::string SlotWhere(int index) { return "slot " + std::to_string(index); }
    static std::string LineOf(const Pos& pos) { return "line " + std::to_string(pos.line); }

    bool ReadManifest();
    void ParseLine(const std::string& line, std::size_t lineNumber);
    void ParseSection(const std::string& header, const Pos& pos);
    void CheckSlot(SlotEntry& slot);
    void CheckVersion(SlotEntry& slot, bool* ok);
    // Reads a file the manifest names at `field`, of at most `maxBytes`. Returns false
    // with an error said; `tooLarge` (with `size`) is left to the caller to say.
    bool ReadFile(const Field& field, const std::string& where, std::size_t maxBytes,
                  std::string* path, std::vector<uint8_t>* bytes, bool* tooLarge, uint64_t* size);
    void CheckImage(SlotEntry& slot);
    void CheckRequest(const Field& field, const std::string& where, std::vector<uint8_t>* bytes);
    void CheckSequence();
    void WarnAboutTwins();
    void WarnAboutSameNames();
    std::string Generate(const Summary& summary) const;
    // Whether `path` may be written; says the error when not.
    bool OutputAllowed(const std::string& path);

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
    Field sequence_; // before any section
    uint32_t sequenceValue_ = 0;
    std::vector<std::string> inputs_;      // files read, for the depfile
    std::vector<bundle::FileId> inputIds_; // the same, as files: no output may replace one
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
    std::vector<uint8_t> bytes;
    const bundle::FileRead read =
        bundle::ReadRegularFile(manifestPath_, MAX_MANIFEST_BYTES, &bytes);
    if (!read.ok) {
        messages_->errors.push_back(QPath(manifestPath_) +
                                    ": error: the manifest cannot be read: " + read.reason);
        return false;
    }
    inputs_.push_back(manifestPath_);
    inputIds_.push_back(read.id);
    std::string text(bytes.begin(), bytes.end());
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
        Error(linePos, where, "line '" + Q(line) + "' is not 'key = value'");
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
    if (key == "sequence" && section_ != NO_SECTION) {
        Error(linePos, where, "'sequence' belongs before the first section");
        return;
    }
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
    } else if (key == "sequence") {
        field = &sequence_;
    } else {
        Error(linePos, where, "'" + Q(key) + "' stands before any section");
        return;
    }
    if (field == nullptr) {
        Error(linePos, where, "unknown key '" + Q(key) + "'");
        return;
    }
    if (field->given) {
        Error(linePos, where,
              "'" + Q(key) + "' is given twice (first on " + LineOf(field->key) + ")");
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
        Error(pos, "manifest", "section header '" + Q(line) + "' lacks ']'");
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
        Error(pos, "manifest",
              "unknown section '" + Q(line) + "' (expected [slot N] or [requests])");
        return;
    }
    const std::string number = Trim(inner.substr(4));
    const Number n = ParseNumber(number, 10, SLOT_COUNT - 1);
    if (!n.isNumber) {
        Error(pos, "slot " + Q(number), "slot number '" + Q(number) + "' is not a number");
        return;
    }
    if (!n.inRange) {
        Error(pos, "slot " + Q(number),
              "slot number " + Q(number) + " is out of range 0 to " +
                  std::to_string(SLOT_COUNT - 1));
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

bool Compiler::ReadFile(const Field& field, const std::string& where, std::size_t maxBytes,
                        std::string* path, std::vector<uint8_t>* bytes, bool* tooLarge,
                        uint64_t* size) {
    fs::path file(field.value);
    if (file.is_relative()) {
        file = fs::path(manifestPath_).parent_path() / file;
    }
    *path = file.string();
    *tooLarge = false;
    if (field.value.empty()) {
        Error(field.place, where, "file '' is missing or not a regular file");
        return false;
    }
    const bundle::FileRead read = bundle::ReadRegularFile(*path, maxBytes, bytes);
    if (read.tooLarge) {
        *tooLarge = true;
        *size = read.size;
        return false;
    }
    if (!read.ok) {
        Error(field.place, where,
              "file '" + QPath(field.value) +
                  (read.absent ? "' is missing or not a regular file: " : "' cannot be read: ") +
                  read.reason);
        return false;
    }
    inputs_.push_back(*path);
    inputIds_.push_back(read.id);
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
    const DataFault nameFault = CheckName(slot.name.value);
    if (!nameFault.text.empty()) {
        Error(Pos{slot.name.place.line, slot.name.place.column + nameFault.offset}, where,
              nameFault.text);
        ok = false;
    }
    CheckVersion(slot, &ok);
    bool tooLarge = false;
    uint64_t size = 0;
    if (!ReadFile(slot.image, where, MAX_IMAGE_BYTES, &slot.imagePath, &slot.bytes, &tooLarge,
                  &size)) {
        if (tooLarge) {
            const DataFault fault = ImageSizeFault(static_cast<std::size_t>(size));
            Error(slot.image.place, where, InFile(slot.image, fault.offset) + fault.text);
        }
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
              "version '" + Q(text) + "' is not two hexadecimal bytes" + form);
        *ok = false;
        return;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const Number n = ParseNumber(parts[i].text, 16, 0xFF);
        const Pos pos{slot.version.place.line, slot.version.place.column + parts[i].at};
        if (!n.isNumber) {
            Error(pos, where,
                  "version '" + Q(text) + "' is not two hexadecimal bytes: '" + Q(parts[i].text) +
                      "' is not hexadecimal" + form);
            *ok = false;
            return;
        }
        if (!n.inRange) {
            Error(pos, where,
                  "version byte '" + Q(parts[i].text) + "' is out of range 00 to FF" + form);
            *ok = false;
            return;
        }
        slot.versionBytes[i] = static_cast<uint8_t>(n.value);
    }
}

void Compiler::CheckImage(SlotEntry& slot) {
    const ImageCheck check = CheckImageBytes(slot.bytes.data(), slot.bytes.size());
    if (!check.Whole()) {
        Error(slot.image.place, SlotWhere(slot.index),
              InFile(slot.image, check.fault.offset) + check.fault.text);
        return;
    }
    slot.valid = true;
    for (const DataFault& note : check.notes) {
        Warning(slot.image.place, SlotWhere(slot.index),
                InFile(slot.image, note.offset) + note.text);
    }
}

void Compiler::CheckRequest(const Field& field, const std::string& where,
                            std::vector<uint8_t>* bytes) {
    if (!field.given) {
        Error(requests_.place, where, "the [requests] section needs 'info' and 'bridge'");
        return;
    }
    std::string path;
    bool tooLarge = false;
    uint64_t size = 0;
    // A file larger than a few requests is not read: its size says enough.
    constexpr std::size_t READ_LIMIT = 4096;
    if (!ReadFile(field, where, READ_LIMIT, &path, bytes, &tooLarge, &size)) {
        if (tooLarge) {
            Error(field.place, where,
                  InFile(field, STORED_REQUEST_BYTES) +
                      "a stored request must be 42 bytes long, this file has " +
                      std::to_string(size));
        }
        bytes->clear();
        return;
    }
    const DataFault fault = CheckStoredRequest(bytes->data(), bytes->size());
    if (!fault.text.empty()) {
        Error(field.place, where, InFile(field, fault.offset) + fault.text);
        bytes->clear();
    }
}

void Compiler::CheckSequence() {
    if (!sequence_.given) {
        return;
    }
    const Number n = ParseNumber(sequence_.value, 10, MAX_SEQUENCE);
    if (!n.isNumber) {
        Error(sequence_.place, "manifest", "sequence '" + Q(sequence_.value) + "' is not a number");
    } else if (!n.inRange) {
        Error(sequence_.place, "manifest",
              "sequence " + Q(sequence_.value) + " is out of range 0 to " +
                  std::to_string(MAX_SEQUENCE));
    } else {
        sequenceValue_ = n.value;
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
                        "the name '" + QPath(slots_[j]->name.value) +
                            "' is also the name of slot " + std::to_string(i) + " (" +
                            LineOf(slots_[i]->name.place) +
                            "); the lists that show names cannot tell them apart");
                break;
            }
        }
    }
}

Summary Compiler::Summarise() const {
    Summary summary;
    summary.sequence = sequenceValue_;
    bundle::Sha256 sha;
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
    out += QPath(manifestPath_);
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
    out += "const uint32_t FirmwareCatalogueSequence = " + std::to_string(summary.sequence) + ";\n";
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

bool Compiler::OutputAllowed(const std::string& path) {
    const std::string refusal = bundle::OutputRefusal(path, inputIds_);
    if (refusal.empty()) {
        return true;
    }
    messages_->errors.push_back(QPath(path) + ": error: " + refusal);
    return false;
}

bool Compiler::Load() {
    if (ReadManifest()) {
        CheckSequence();
        bool anySlot = false;
        for (auto& slot : slots_) {
            if (slot) {
                anySlot = true;
                CheckSlot(*slot);
            }
        }
        if (!anySlot) {
            Error(Pos{}, "manifest",
                  "the data set fills no slot: the program would have no image to install");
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
    return messages_->errors.empty();
}

bool Compiler::Run(bool write, const std::string& outputPath, const std::string& depfilePath,
                   Summary* summary) {
    Load();
    if (write) {
        // Neither output may replace an input, a folder, a device or a link, whatever the
        // data set holds.
        OutputAllowed(outputPath);
        if (!depfilePath.empty()) {
            OutputAllowed(depfilePath);
        }
    }
    if (!messages_->errors.empty()) {
        if (write) {
            // Refused: leave no output, so that the build cannot go on with an older
            // catalogue; but only ever remove a regular file that is no input.
            bundle::RemoveOldOutput(outputPath, inputIds_);
            if (!depfilePath.empty()) {
                bundle::RemoveOldOutput(depfilePath, inputIds_);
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
    std::string error = bundle::ReplaceFile(outputPath, Generate(made), inputIds_);
    std::string failed = outputPath;
    if (error.empty()) {
        if (depfilePath.empty()) {
            return true;
        }
        std::string deps = DepfileEscape(outputPath) + ":";
        for (const std::string& input : inputs_) {
            deps += " \\\n  " + DepfileEscape(fs::absolute(input).string());
        }
        error = bundle::ReplaceFile(depfilePath, deps + "\n", inputIds_);
        failed = depfilePath;
        if (error.empty()) {
            return true;
        }
    }
    messages_->errors.push_back(QPath(failed) + ": error: " + error);
    bundle::RemoveOldOutput(outputPath, inputIds_);
    if (!depfilePath.empty()) {
        bundle::RemoveOldOutput(depfilePath, inputIds_);
    }
    return false;
}

bundle::BundleContent Compiler::Content() const {
    bundle::BundleContent content;
    for (int i = 0; i < SLOT_COUNT; ++i) {
        if (!slots_[i]) {
            continue;
        }
        bundle::BundleEntry entry;
        entry.index = i;
        entry.name = slots_[i]->name.value;
        entry.version = {slots_[i]->versionBytes[0], slots_[i]->versionBytes[1]};
        entry.image = slots_[i]->bytes;
        content.entries.push_back(std::move(entry));
    }
    content.infoRequest = info_;
    content.bridgeRequest = bridge_;
    content.sequence = sequenceValue_;
    return content;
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

bool ReadDataSet(const std::string& manifestPath, Messages* messages,
                 bundle::BundleContent* content, Summary* summary,
                 std::vector<bundle::FileId>* inputs) {
    Compiler compiler(manifestPath, messages);
    if (!compiler.Load()) {
        return false;
    }
    *content = compiler.Content();
    if (summary != nullptr) {
        *summary = compiler.Summarise();
    }
    if (inputs != nullptr) {
        *inputs = compiler.InputIds();
    }
    return true;
}

} // namespace catalogue_compiler
