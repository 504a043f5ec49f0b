// Reading a firmware bundle: every length is compared with the bytes that are there before
// anything is read behind it, and every image is walked with the compiler's checks, so a
// bundle that passes can be walked by the program without bounds.
#include "bundle/reader.h"

#include <algorithm>

#include "bundle/digest.h"

namespace bundle {

namespace {

// The verdict is taken by value and returned with the refusal set, so the header fields and slots
// read so far come back with the reason.
BundleVerdict Refuse(BundleVerdict verdict, BundleRefusal refusal, std::string reason) {
    verdict.refusal = refusal;
    verdict.reason = std::move(reason);
    return verdict;
}

std::string MalformedAt(std::size_t offset, const std::string& text) {
    return "is malformed at byte " + std::to_string(offset) + ": " + text;
}

// The framing: magic, size, format version, and the header's fields.
BundleVerdict ReadHeader(const uint8_t* bytes, std::size_t size) {
    BundleVerdict verdict;
    // The magic is checked first, so a file that is no bundle at all is Unreadable. A file that
    // starts like a bundle but is shorter than MIN_BUNDLE_BYTES counts as damaged (Altered).
    if (size < BUNDLE_MAGIC.size() ||
        !std::equal(BUNDLE_MAGIC.begin(), BUNDLE_MAGIC.end(), bytes)) {
        return Refuse(verdict, BundleRefusal::Unreadable,
                      "is not a KESTREL firmware bundle: it does not begin with the bundle's "
                      "magic bytes \"KCAT\\r\\n\\x1a\\n\"");
    }
    if (size < MIN_BUNDLE_BYTES) {
        return Refuse(verdict, BundleRefusal::Altered,
                      "is cut short: " + std::to_string(size) +
                          " bytes, fewer than a bundle's header and signature (" +
                          std::to_string(MIN_BUNDLE_BYTES) + "): the file is damaged");
    }
    // Every fixed offset is read only after the size check above, so it lies inside the file. The
    // fields are filled even when the format is then refused.
    BundleHeader& header = verdict.view.header;
    header.format = static_cast<uint16_t>(ReadLittleEndian(bytes + FORMAT_OFFSET, 2));
    header.sequence = static_cast<uint32_t>(ReadLittleEndian(bytes + SEQUENCE_OFFSET, 4));
    header.created = ReadLittleEndian(bytes + CREATED_OFFSET, 8);
    std::copy(bytes + KEY_ID_OFFSET, bytes + KEY_ID_OFFSET + KEY_ID_BYTES, header.keyId.begin());
    header.dataBytes = static_cast<uint32_t>(ReadLittleEndian(bytes + DATA_BYTES_OFFSET, 4));
    header.entries = bytes[ENTRIES_OFFSET];
    if (header.format != BUNDLE_FORMAT) {
        return Refuse(verdict, BundleRefusal::Unreadable,
                      "is a bundle of format version " + std::to_string(header.format) +
                          "; this program reads version " + std::to_string(BUNDLE_FORMAT));
    }
    return verdict;
}

// The signature over every byte before it, by a trusted key of the id the header names.
BundleVerdict CheckSignature(BundleVerdict verdict, const uint8_t* bytes, std::size_t size,
                             const std::vector<PublicKey>& trusted) {
    const KeyId& id = verdict.view.header.keyId;
    const std::string named = "is signed with key " + KeyIdText(id);
    if (trusted.empty()) {
        return Refuse(verdict, BundleRefusal::Untrusted, named + ", and no key is trusted");
    }
    // Only the first trusted key whose id matches the header's is tried.
    const auto key = std::find_if(trusted.begin(), trusted.end(),
                                  [&](const PublicKey& k) { return k.id == id; });
    if (key == trusted.end()) {
        std::string ids;
        for (const PublicKey& k : trusted) {
            ids += (ids.empty() ? "" : ", ") + KeyIdText(k.id);
        }
        return Refuse(verdict, BundleRefusal::Untrusted,
                      named + ", which is not a trusted key (trusted: " + ids + ")");
    }
    // ReadHeader refused files shorter than MIN_BUNDLE_BYTES, so this subtraction cannot wrap. The
    // signature is the last SIGNATURE_BYTES bytes and covers the header and the data before it.
    const std::size_t signedBytes = size - SIGNATURE_BYTES;
    if (!SignatureHolds(*key, bytes, signedBytes, bytes + signedBytes)) {
        return Refuse(verdict, BundleRefusal::Altered,
                      "does not match its signature: the file is damaged or was altered");
    }
    // InspectBundle never calls this, so views from InspectBundle always report the signature as
    // unchecked.
    verdict.view.signatureChecked = true;
    return verdict;
}

// The structure: the header's fields against the file, then the data section with the
// compiler's checks. Offsets in the reasons count from the start of the file.
BundleVerdict CheckStructure(BundleVerdict verdict, const uint8_t* bytes, std::size_t size) {
    const BundleHeader& header = verdict.view.header;
    const auto malformed = [&](std::size_t offset, const std::string& text) {
        return Refuse(verdict, BundleRefusal::Malformed, MalformedAt(offset, text));
    };
    // These checks run only after the signature held, so a nonzero reserved byte marks a signed
    // but malformed bundle, not a damaged one.
    for (std::size_t at : {RESERVED_OFFSET, RESERVED_OFFSET + 1, RESERVED_TAIL_OFFSET,
                           RESERVED_TAIL_OFFSET + 1, RESERVED_TAIL_OFFSET + 2}) {
        if (bytes[at] != 0) {
            return malformed(at, "a reserved byte of the header is not zero");
        }
    }
    // For a file of S bytes, the data section holds S - HEADER_BYTES - SIGNATURE_BYTES bytes, and
    // dataBytes must match that exactly.
    const std::size_t held = size - HEADER_BYTES - SIGNATURE_BYTES;
    if (header.dataBytes != held) {
        return malformed(DATA_BYTES_OFFSET, "the header gives " + std::to_string(header.dataBytes) +
                                                " data bytes; the file holds " +
                                                std::to_string(held));
    }
    if (header.entries == 0 || header.entries > SLOT_COUNT) {
        return malformed(ENTRIES_OFFSET, "the header gives " + std::to_string(header.entries) +
                                             " filled slots; a data set fills 1 to " +
                                             std::to_string(SLOT_COUNT));
    }
    const std::size_t end = HEADER_BYTES + held;
    std::size_t at = HEADER_BYTES;
    // True when `count` more bytes lie inside the data section at `at`.
    const auto fits = [&](std::size_t count) { return count <= end - at; };
    int previous = -1;
    for (int e = 0; e < header.entries; ++e) {
        const std::string entry =
            "filled slot " + std::to_string(e + 1) + " of " + std::to_string(header.entries) + ": ";
        if (!fits(ENTRY_HEAD_BYTES)) {
            return malformed(at, entry + "the data section ends inside the slot table");
        }
        const int index = bytes[at];
        if (index >= SLOT_COUNT) {
            return malformed(at, entry + "slot number " + std::to_string(index) +
                                     " is out of range 0 to " + std::to_string(SLOT_COUNT - 1));
        }
        // Since previous starts at -1, indexes must rise strictly. The sequence 0, 3, 2 is refused
        // at the third entry, and so is any repeat, so each slot appears at most once.
        if (index <= previous) {
            return malformed(at, entry + "slot " + std::to_string(index) + " follows slot " +
                                     std::to_string(previous) +
                                     ": slots stand in increasing order, each once");
        }
        previous = index;
        const std::string where = "slot " + std::to_string(index) + ": ";
        // The name length is a single byte, so adding it to ENTRY_MIDDLE_BYTES cannot overflow.
        const std::size_t nameBytes = bytes[at + 1];
        at += ENTRY_HEAD_BYTES;
        if (!fits(nameBytes + ENTRY_MIDDLE_BYTES)) {
            return malformed(at, where + "the name and version run past the data section");
        }
        const std::string_view name(reinterpret_cast<const char*>(bytes + at), nameBytes);
        // Fault offsets from CheckName, the image length's position and CheckImageBytes are added
        // to positions in the file, so every reason names an absolute byte.
        const DataFault nameFault = CheckName(name);
        if (!nameFault.text.empty()) {
            return malformed(at + nameFault.offset, where + nameFault.text);
        }
        BundleSlot slot;
        slot.index = index;
        slot.name = name;
        at += nameBytes;
        slot.version = bytes + at;
        at += 2;
        const std::size_t imageBytes = static_cast<std::size_t>(ReadLittleEndian(bytes + at, 4));
        const std::size_t lengthAt = at;
        at += 4;
        // The image size is judged first by the compiler's rule and then against the bytes left.
        // Only an image that passes both is walked.
        const DataFault sizeFault = ImageSizeFault(imageBytes, "image");
        if (!sizeFault.text.empty()) {
            return malformed(lengthAt, where + sizeFault.text);
        }
        if (!fits(imageBytes)) {
            return malformed(lengthAt, where + "the image's " + std::to_string(imageBytes) +
                                           " bytes run past the data section (" +
                                           std::to_string(end - at) + " bytes left)");
        }
        const ImageCheck image = CheckImageBytes(bytes + at, imageBytes, "image");
        if (!image.Whole()) {
            return malformed(at + image.fault.offset, where + "image offset " +
                                                          std::to_string(image.fault.offset) +
                                                          ": " + image.fault.text);
        }
        // The slot keeps pointers into the caller's bytes, not copies, so they are valid only
        // while those bytes are.
        slot.image = bytes + at;
        slot.imageBytes = imageBytes;
        at += imageBytes;
        verdict.view.slots.push_back(slot);
    }
    // Two fixed-size stored requests follow the slots, info first and then bridge. The first
    // letter of 'which' picks the field that receives the pointer.
    for (const char* which : {"info", "bridge"}) {
        if (!fits(STORED_REQUEST_BYTES)) {
            return malformed(at,
                             std::string("the data section ends before the ") + which + " request");
        }
        const DataFault fault = CheckStoredRequest(bytes + at, STORED_REQUEST_BYTES);
        if (!fault.text.empty()) {
            return malformed(at + fault.offset, std::string(which) + " request: " + fault.text);
        }
        (which[0] == 'i' ? verdict.view.infoRequest : verdict.view.bridgeRequest) = bytes + at;
        at += STORED_REQUEST_BYTES;
    }
    // Any byte between the bridge request and the signature is refused, so an accepted data
    // section holds exactly the slots and the two requests.
    if (at != end) {
        return malformed(at, std::to_string(end - at) +
                                 " bytes stand behind the bridge request in the data section");
    }
    // The digest covers only the data section, not the header or signature. The same data
    // re-signed, or given a new sequence, therefore gives the same digest.
    const Sha256Digest digest = Sha256Of(bytes + HEADER_BYTES, held);
    verdict.view.digest = HexText(digest.data(), digest.size());
    return verdict;
}

} // namespace

// Only the magic is checked; a true result says nothing of size, signature or structure.
bool LooksLikeBundle(const uint8_t* bytes, std::size_t size) {
    return size >= BUNDLE_MAGIC.size() &&
           std::equal(BUNDLE_MAGIC.begin(), BUNDLE_MAGIC.end(), bytes);
}

BundleVerdict OpenBundle(const uint8_t* bytes, std::size_t size, const OpenOptions& options) {
    // The checks run in order (header, signature, structure, sequence), and the first refusal ends
    // the call. The data section is parsed only after its signature held.
    BundleVerdict verdict = ReadHeader(bytes, size);
    if (!verdict.Accepted()) {
        return verdict;
    }
    verdict = CheckSignature(std::move(verdict), bytes, size, options.trusted);
    if (!verdict.Accepted()) {
        return verdict;
    }
    verdict = CheckStructure(std::move(verdict), bytes, size);
    if (!verdict.Accepted()) {
        return verdict;
    }
    const uint32_t sequence = verdict.view.header.sequence;
    // The comparison is strict. With a compiled-in sequence of 12, a bundle of 11 is refused
    // unless allowOlder is set, while a bundle of 12 loads.
    if (sequence < options.compiledSequence && !options.allowOlder) {
        return Refuse(std::move(verdict), BundleRefusal::Older,
                      "holds data set sequence " + std::to_string(sequence) +
                          ", older than the compiled-in data set's " +
                          std::to_string(options.compiledSequence) +
                          " (--allow-older loads it anyway)");
    }
    return verdict;
}

// InspectBundle runs the header and structure checks without keys. It skips the signature and
// sequence checks, so an accepted verdict here says nothing of trust.
BundleVerdict InspectBundle(const uint8_t* bytes, std::size_t size) {
    BundleVerdict verdict = ReadHeader(bytes, size);
    if (!verdict.Accepted()) {
        return verdict;
    }
    return CheckStructure(std::move(verdict), bytes, size);
}

} // namespace bundle
