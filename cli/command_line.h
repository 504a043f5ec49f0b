// The command line of the Linux programs and tools: one table of options per program, one
// row per option, and one parser for all of them. The same rows give the option lines of
// --help, which the tests hold the bash completion and the manual pages against, so an
// option is written down once.
//
// A program declares its rows, calls Parse, then reads what was given by id:
//
//     enum Id { HELP, VERSION, SEED, ... };
//     const cli::Option OPTIONS[] = {
//         {SEED, "--seed", cli::Value::Required, "N", "seed of the faults (default 1)"},
//         {HELP, "--help", cli::Value::None, nullptr, "this text", cli::ACTION, 'h'},
//         ...
//     };
//     cli::CommandLine line;
//     if (const std::string why = cli::Parse(argc, argv, {OPTIONS, 0}, &line); !why.empty()) {
//         return cli::UsageError("kestrel-vdev", why);
//     }
//     if (const cli::Given* seed = line.Last(SEED)) {
//         if (const std::string why = cli::WholeNumber(*seed, 0, UINT64_MAX, &value); ...)
//     }
//
// The grammar every program shares:
// - A value follows its option as "--opt=value" or as the next word; a word that looks like
//   an option (see LooksLikeOption) is not taken as a value. An option with an optional
//   value (--simulate[=SCENARIO]) takes one only after '='.
// - A missing or empty value, a value given to a switch, an unknown option and a word that
//   is no option where the program takes none are mistakes, each named in the reason. An
//   optional value given empty ("--simulate=") is the program's to judge: it knows what
//   the value could have been and can say so.
// - "--" ends the options: every word after it is an operand. "-" alone and a negative
//   number ("-1") are operands too, so that a program can refuse them as values.
// - At most one ACTION (what the program does: --help, --version, --list, a run mode) per
//   command line; two different ones are a mistake that names both. The same one twice is
//   harmless.
// - An option may be given again. Last gives the value given last, as getopt would, so a
//   script can override an option it set earlier; Values gives every value, in order, for
//   an option meant to be repeated (kestrel's --trust).
// - A mistake anywhere wins over --help and --version: a wrong command line is never
//   answered as if it were right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cli {

// How an option takes its value.
enum class Value {
    None,     // a switch: "--once"; "--once=yes" is a mistake
    Required, // "--port PATH" or "--port=PATH"
    Optional, // "--simulate" or "--simulate=healthy": a value only after '='
    Operands, // "--summary FILE...": no value of its own; the words that are no option
              // are its values, as many as are given (see CommandLine::operands)
};

// Flags of a row. Bits from PROGRAM_FLAGS on are the program's own: the parser carries
// them in the row and never looks at them (kestrel marks its station-only options so).
constexpr unsigned ACTION = 1u << 0; // what the program does; one per command line
constexpr unsigned PROGRAM_FLAGS = 1u << 8;

struct Option {
    int id;                // the program's name for it, usually an enum value
    const char* name;      // "--port"
    Value value;           //
    const char* valueName; // "PATH" as --help shows it; nullptr for Value::None
    const char* help;      // --help's text; '\n' breaks it into lines
    unsigned flags = 0;    // ACTION, and the program's own
    char shortName = 0;    // 'h' for "-h"; 0 none
};

// One option as the command line gave it.
struct Given {
    const Option* option;
    std::string value;     // "" for a switch and an optional value left out
    bool hasValue = false; // a value was given (always for Value::Required)
};

// What a program takes besides options.
struct Syntax {
    std::span<const Option> options;
    std::size_t maxOperands = 0; // words that are no option (any number after an option
                                 // of Value::Operands); SIZE_MAX: any number
};

struct CommandLine {
    std::vector<Given> given;          // every option, in command-line order
    std::vector<std::string> operands; // the words that are no option, in order

    bool Has(int id) const;
    // The last time the option was given; nullptr when it was not.
    const Given* Last(int id) const;
    // Every value the option was given, in order.
    std::vector<std::string> Values(int id) const;
    // The ACTION given; nullptr none.
    const Given* Action() const;
};

// Reads argv[1] to argv[argc - 1] into *out. Returns "" or the first mistake, one line
// that names the word: "unknown option '--bogus'", "--port needs a value: PATH", "--once
// takes no value", "--help and --version: give one of them", "unexpected argument 'x'".
// After a mistake *out holds what came before it, so that a program that checks values
// in order can name an earlier mistake first.
std::string Parse(int argc, const char* const* argv, const Syntax& syntax, CommandLine* out);

// Whether a word is meant as an option: "--" and more, or '-' and a letter. Words that
// are not ("-", "-1", "file") are operands, or values when an option needs one.
bool LooksLikeOption(const std::string& word);

// How --help shows an option: "--port PATH", "--simulate[=SCENARIO]", "--summary FILE...",
// "--once"; with withShort, ", -h" after an option that has a short name.
std::string Label(const Option& option, bool withShort);

// The widest line of --help and of the programs' listings: 79 columns, so that no line
// fills the last column of an 80-column terminal.
constexpr std::size_t TEXT_COLUMNS = 79;

// One entry of a listing: `head`, then `text` from column `column` on, its words
// (line breaks in it count as blanks) wrapped at blanks into lines of at most `width`
// columns, the further lines indented to `column`. A head too wide for its column puts the
// text on the lines below it; a word longer than a line stands alone, uncut.
std::string Hanging(const std::string& head, std::size_t column, const std::string& text,
                    std::size_t width = TEXT_COLUMNS);

// The option lines of --help: every row, its label in a column as wide as the widest label
// and two spaces, its help text beside it wrapped to TEXT_COLUMNS.
std::string OptionHelp(std::span<const Option> options);

// A whole decimal number from min to max. Returns "" or the reason, which names the
// option and the range: "--seed: 'x1' is not a number", "--count: 0 is out of range (1 to
// 1000000)".
std::string WholeNumber(const Given& given, uint64_t min, uint64_t max, uint64_t* out);

// A decimal number with at most `decimals` digits after the point, from min to max (in
// units of 10^-decimals), scaled: "2.5" with 3 decimals is 2500. The reason names the
// option, what it counts (`unit`, e.g. "seconds") and the range.
std::string ScaledDecimal(const Given& given, unsigned decimals, uint64_t min, uint64_t max,
                          const char* unit, uint64_t* out);

// The words argv[1] to argv[argc - 1], each after a space: how a report says what it was
// run with.
std::string Joined(int argc, const char* const* argv);

// Prints "PROGRAM: error: REASON (try --help)" on standard error and returns 2, the exit
// status of a wrong command line in every program of the project.
int UsageError(const char* program, const std::string& reason);

} // namespace cli
