// The catalogue compiler: reads a firmware data set (a manifest naming, per slot, a name,
// two version bytes and an image file, plus the two stored requests), refuses data that
// the program could not use safely, and writes the C++ source of the compiled-in catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bundle/files.h"
#include "bundle/format.h"

namespace catalogue_compiler {

// Each message is one whole line in the form compilers and editors share:
//   MANIFEST:LINE:COLUMN: error: WHERE: text
// WHERE names the slot or request. A message about an image or request file points at the
// manifest line that names the file and gives the byte offset inside it in the text. A
// message about the manifest as a whole, or a file written, has no line: FILE: error: text.
struct Messages {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// What names a data set to a person: the number of filled slots and the SHA-256 of its
// bytes (for each filled slot in index order: the index byte, the name's length byte, the
// name, the two version bytes, the image's length as 4 bytes little-endian and the image;
// then the 42 bytes of the info request and the 42 of the bridge request). The compiled-in
// catalogue carries the same (catalogue/identity.h).
// Beside them the data set's sequence, from the manifest's optional `sequence = N` line
// (0 without one): a number its maker raises with every release, so that a program can
// tell an older data set from a newer one. It is not part of the digest.
struct Summary {
    int entries = 0;
    std::string digest; // 64 lower-case hexadecimal digits
    uint32_t sequence = 0;
};

// Checks the data set of `manifestPath` and, when it holds no error, writes the generated
// source to `outputPath` (through a temporary file renamed into place) and, if
// `depfilePath` is not empty, a make-style list of the files it read. An output that names
// a file read, a folder, a link or anything but a regular file is refused and left alone.
// On any other error no output is left behind, an older one included. Returns true when
// the output was written.
bool CompileCatalogue(const std::string& manifestPath, const std::string& outputPath,
                      const std::string& depfilePath, Messages* messages,
                      Summary* summary = nullptr);

// The same checks, writing nothing. Returns true when the data set holds no error.
bool CheckCatalogue(const std::string& manifestPath, Messages* messages, Summary* summary);

// The same checks, handing back the data set as a bundle holds it and the files read (so
// that an output can be kept from replacing one). Returns true when it holds no error.
bool ReadDataSet(const std::string& manifestPath, Messages* messages,
                 bundle::BundleContent* content, Summary* summary,
                 std::vector<bundle::FileId>* inputs);

} // namespace catalogue_compiler
