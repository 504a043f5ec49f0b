// Writing a firmware bundle: the data section in the order its digest covers, the header
// that names it, and the signature over both.
#include "bundle/format.h"

#include "bundle/reader.h"

namespace bundle {

// The last byte is the most significant: {0x34, 0x12} with size 2 gives 0x1234.
uint64_t ReadLittleEndian(const uint8_t* bytes, std::size_t size) {
    uint64_t value = 0;
    for (std::size_t i = size; i > 0; --i) {
        value = value << 8 | bytes[i - 1];
    }
    return value;
}

// The low byte comes first: 0x1234 with size 4 gives 34 12 00 00. Bits above 8 * size are dropped.
void AppendLittleEndian(std::vector<uint8_t>* out, uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

std::vector<uint8_t> DataSection(const BundleContent& content) {
    std::vector<uint8_t> data;
    for (const BundleEntry& entry : content.entries) {
        // Index and name length are cast to one byte each; WriteBundle checks name lengths before
        // it calls this function.
        data.push_back(static_cast<uint8_t>(entry.index));
        data.push_back(static_cast<uint8_t>(entry.name.size()));
        data.insert(data.end(), entry.name.begin(), entry.name.end());
        data.insert(data.end(), entry.version.begin(), entry.version.end());
        AppendLittleEndian(&data, entry.image.size(), 4);
        data.insert(data.end(), entry.image.begin(), entry.image.end());
    }
    // The two requests follow every entry and carry no length of their own; format.h gives each 42
    // bytes.
    data.insert(data.end(), content.infoRequest.begin(), content.infoRequest.end());
    data.insert(data.end(), content.bridgeRequest.begin(), content.bridgeRequest.end());
    return data;
}

bool WriteBundle(const BundleContent& content, uint64_t createdSeconds, const SecretKey& key,
                 std::vector<uint8_t>* bundle, std::string* error) {
    // Counts and lengths that would not fit their fields are refused here, before they
    // could wrap; everything else the reader's own check below refuses.
    for (const BundleEntry& entry : content.entries) {
        if (entry.name.size() > MAX_NAME_CHARS || entry.image.size() > MAX_IMAGE_BYTES) {
            *error = "slot " + std::to_string(entry.index) + " does not fit a bundle";
            return false;
        }
    }
    // This check keeps the one-byte entry count at offset 36 from wrapping.
    if (content.entries.size() > static_cast<std::size_t>(SLOT_COUNT)) {
        *error = "more than " + std::to_string(SLOT_COUNT) + " slots";
        return false;
    }
    const std::vector<uint8_t> data = DataSection(content);
    // The header is built in offset order: magic 0–7, format 8, reserved 10, sequence 12, creation
    // time 16, key id 24, data length 32, entries 36 and reserved 37–39, which makes 40 bytes.
    std::vector<uint8_t> out(BUNDLE_MAGIC.begin(), BUNDLE_MAGIC.end());
    AppendLittleEndian(&out, BUNDLE_FORMAT, 2);
    AppendLittleEndian(&out, 0, 2);
    AppendLittleEndian(&out, content.sequence, 4);
    AppendLittleEndian(&out, createdSeconds, 8);
    out.insert(out.end(), key.publicKey.id.begin(), key.publicKey.id.end());
    AppendLittleEndian(&out, data.size(), 4);
    out.push_back(static_cast<uint8_t>(content.entries.size()));
    AppendLittleEndian(&out, 0, 3);
    out.insert(out.end(), data.begin(), data.end());
    // The signature covers the header and the data section, and is appended last.
    const Signature signature = Sign(key, out.data(), out.size());
    out.insert(out.end(), signature.begin(), signature.end());

    OpenOptions options;
    options.trusted.push_back(key.publicKey);
    options.allowOlder = true;
    // The new bundle is opened again with its own public key as the only trusted key and
    // allowOlder set, so it passes every check a reader makes before it is handed out.
    const BundleVerdict verdict = OpenBundle(out.data(), out.size(), options);
    if (!verdict.Accepted()) {
        *error = verdict.reason;
        return false;
    }
    *bundle = std::move(out);
    return true;
}

} // namespace bundle
