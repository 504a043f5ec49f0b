// Fuzz target: the firmware bundle reader over arbitrary files. The first input byte holds
// flags, the rest is the file. Flag 0x01: the rest is a header and a data section without
// a signature; the harness writes its own key's id into the header and signs it, so the
// structure checks behind the signature are reached. Flag 0x02: the header's data length
// is set to the data section's. Flag 0x04: --allow-older. The file is copied into a buffer
// of its exact size, so a read past it is the sanitizer's to stop.
//
// Whatever the bytes, a bundle is either refused with a reason, or accepted only if its
// signature holds for the harness's key, every name is printable and short enough, every
// image's stream ends inside the image within the record limit, the requests are stored
// requests and the digest is the SHA-256 of the data section: what lets the program walk
// it without bounds.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bundle/digest.h"
#include "bundle/format.h"
#include "bundle/reader.h"
#include "catalogue/catalogue.h"
#include "fuzz/scripted_line.h"

namespace {

constexpr uint8_t RESIGN = 0x01;
constexpr uint8_t FIX_LENGTH = 0x02;
constexpr uint8_t ALLOW_OLDER = 0x04;
constexpr uint32_t COMPILED_SEQUENCE = 5;

const bundle::SecretKey& FuzzKey() {
    static const bundle::SecretKey key = [] {
        std::array<uint8_t, bundle::SEED_BYTES> seed{};
        seed.fill(0x5A);
        return bundle::KeyFromSeed(seed);
    }();
    return key;
}

// The record walk, with the bounds of the image: true when it reaches an end record inside
// the image's bytes within MAX_RECORDS records.
bool WalkEndsInside(const uint8_t* image, std::size_t size) {
    std::size_t at = IMAGE_HEADER_BYTES;
    for (int records = 0; records <= MAX_RECORDS; ++records) {
        if (at >= size) {
            return false;
        }
        const uint8_t type = image[at] & 0x0F;
        if (type == 0) {
            return true;
        }
        if (records == MAX_RECORDS || at + 2 > size) {
            return false;
        }
        std::size_t step = 2;
        if (type <= 5) {
            step += static_cast<std::size_t>((image[at] >> 4) << 8 | image[at + 1]);
        }
        at += step;
    }
    return false;
}

void CheckAccepted(const bundle::BundleVerdict& verdict, const uint8_t* bytes, std::size_t size) {
    const bundle::BundleView& view = verdict.view;
    const std::size_t signedBytes = size - bundle::SIGNATURE_BYTES;
    if (crypto_sign_verify_detached(bytes + signedBytes, bytes, signedBytes,
                                    FuzzKey().publicKey.bytes.data()) != 0) {
        fuzzline::Fail("accepted a bundle whose signature does not hold");
    }
    if (view.slots.empty() || view.slots.size() > static_cast<std::size_t>(SLOT_COUNT)) {
        fuzzline::Fail("accepted a bundle of no slot or of more slots than there are");
    }
    const uint8_t* dataEnd = bytes + signedBytes;
    int previous = -1;
    for (const bundle::BundleSlot& slot : view.slots) {
        if (slot.index <= previous || slot.index >= SLOT_COUNT) {
            fuzzline::Fail("accepted slots out of order or out of range");
        }
        previous = slot.index;
        if (slot.name.empty() || slot.name.size() > MAX_NAME_CHARS ||
            !std::all_of(slot.name.begin(), slot.name.end(),
                         [](char c) { return c >= 0x20 && c < 0x7F; })) {
            fuzzline::Fail("accepted a name that is empty, too long or not printable");
        }
        if (slot.image < bytes + bundle::HEADER_BYTES || slot.image > dataEnd ||
            slot.imageBytes > static_cast<std::size_t>(dataEnd - slot.image)) {
            fuzzline::Fail("accepted an image outside the data section");
        }
        if (!WalkEndsInside(slot.image, slot.imageBytes)) {
            fuzzline::Fail("accepted an image whose walk leaves it");
        }
        // The program's own walk, without bounds: the sanitizer watches it.
        CountRecords(slot.image);
    }
    for (const uint8_t* request : {view.infoRequest, view.bridgeRequest}) {
        if (request == nullptr || request < bytes + bundle::HEADER_BYTES ||
            request + STORED_REQUEST_BYTES > dataEnd || request[0] != RT_SEND ||
            request[1] != STORED_REQUEST_BYTES - 2) {
            fuzzline::Fail("accepted a stored request that is not one");
        }
    }
    const bundle::Sha256Digest digest =
        bundle::Sha256Of(bytes + bundle::HEADER_BYTES, signedBytes - bundle::HEADER_BYTES);
    if (view.digest != bundle::HexText(digest.data(), digest.size())) {
        fuzzline::Fail("the digest is not that of the data section");
    }
    const bundle::BundleVerdict inspected = bundle::InspectBundle(bytes, size);
    if (!inspected.Accepted() || inspected.view.digest != view.digest) {
        fuzzline::Fail("a bundle accepted whole is refused or named otherwise by inspection");
    }
}

} // namespace

int FuzzBundleOne(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t flags = data[0];
    std::vector<uint8_t> file(data + 1, data + size);
    // The signature the harness appends is not in the file yet; one of the file's own is.
    const std::size_t signatureHeld = (flags & RESIGN) != 0 ? 0 : bundle::SIGNATURE_BYTES;
    if ((flags & FIX_LENGTH) != 0 && file.size() >= bundle::HEADER_BYTES + signatureHeld) {
        const std::size_t dataBytes = file.size() - bundle::HEADER_BYTES - signatureHeld;
        for (std::size_t i = 0; i < 4; ++i) {
            file[bundle::DATA_BYTES_OFFSET + i] = static_cast<uint8_t>(dataBytes >> (8 * i));
        }
    }
    if ((flags & RESIGN) != 0 && file.size() >= bundle::HEADER_BYTES) {
        const bundle::KeyId& id = FuzzKey().publicKey.id;
        std::copy(id.begin(), id.end(), file.begin() + bundle::KEY_ID_OFFSET);
        const bundle::Signature signature = bundle::Sign(FuzzKey(), file.data(), file.size());
        file.insert(file.end(), signature.begin(), signature.end());
    }
    file.shrink_to_fit();

    bundle::OpenOptions options;
    options.trusted.push_back(FuzzKey().publicKey);
    options.compiledSequence = COMPILED_SEQUENCE;
    options.allowOlder = (flags & ALLOW_OLDER) != 0;
    const bundle::BundleVerdict verdict = bundle::OpenBundle(file.data(), file.size(), options);
    if (verdict.Accepted()) {
        CheckAccepted(verdict, file.data(), file.size());
        if (verdict.view.header.sequence < COMPILED_SEQUENCE && !options.allowOlder) {
            fuzzline::Fail("accepted an older data set without --allow-older");
        }
    } else if (verdict.reason.empty()) {
        fuzzline::Fail("refused without a reason");
    } else if (verdict.refusal == bundle::BundleRefusal::Malformed ||
               verdict.refusal == bundle::BundleRefusal::Older) {
        // The structure and the sequence are looked at only behind a holding signature.
        const std::size_t signedBytes = file.size() - bundle::SIGNATURE_BYTES;
        if (crypto_sign_verify_detached(file.data() + signedBytes, file.data(), signedBytes,
                                        FuzzKey().publicKey.bytes.data()) != 0) {
            fuzzline::Fail("judged the structure of a bundle whose signature does not hold");
        }
    }
    return 0;
}

#ifdef KESTREL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    return FuzzBundleOne(data, size);
}
#endif
