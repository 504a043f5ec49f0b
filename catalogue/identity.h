// What names the compiled-in data set to a person: how many slots it fills and the SHA-256
// of its bytes, generated with the catalogue by kestrel-catalogue. `kestrel-catalogue
// --check MANIFEST` prints the same two for a manifest, so a maker can tell which data set
// a program carries. The digest's input is described in tools/catalogue/compiler.h.
//
// Beside them its sequence: the number its maker gave this release of the data set (the
// manifest's `sequence` line; 0 without one). A firmware bundle loaded at run time with a
// lower number is older than the data set compiled in.
#pragma once

#include <cstdint>

extern const int FirmwareCatalogueEntries;
extern const char FirmwareCatalogueDigest[]; // 64 lower-case hexadecimal digits
extern const uint32_t FirmwareCatalogueSequence;
