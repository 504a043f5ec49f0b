// The parser every program shares: the grammar of values, operands and actions, the
// reasons it gives, the help lines made from the rows, and the number checks.
#include "cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The ids the rows carry; the parser hands each back through Given::option, and Last, Values and
// Has look options up by them.
enum Id { PORT, SIMULATE, ONCE, SUMMARY, LIST, HELP, VERSION, TRUST };

// Each row holds an id, a name, a value kind, a value placeholder and help text, plus optional
// flags for ACTION and a short letter. Four rows are actions, and any two of them together are
// refused.
const cli::Option OPTIONS[] = {
    {PORT, "--port", cli::Value::Required, "PATH", "the port\nsecond line"},
    {SIMULATE, "--simulate", cli::Value::Optional, "SCENARIO", "simulate"},
    {ONCE, "--once", cli::Value::None, nullptr, "once"},
    {SUMMARY, "--summary", cli::Value::Operands, "FILE...", "add up", cli::ACTION},
    {LIST, "--list", cli::Value::None, nullptr, "list", cli::ACTION},
    {HELP, "--help", cli::Value::None, nullptr, "this text", cli::ACTION, 'h'},
    {VERSION, "--version", cli::Value::None, nullptr, "version", cli::ACTION},
    {TRUST, "--trust", cli::Value::Required, "KEY", "trust"},
};

// Keeps the error together with the line, because parsing that stops at a mistake still leaves
// what came before it in `line`.
struct Parsed {
    std::string error;
    cli::CommandLine line;
};

// Prepends "prog" as argv[0], as a real argv has. With maxOperands 1 by default, a second bare
// word is an unexpected argument.
Parsed ParseArgs(std::vector<const char*> args, std::size_t maxOperands = 1) {
    args.insert(args.begin(), "prog");
    Parsed p;
    p.error =
        cli::Parse(static_cast<int>(args.size()), args.data(), {OPTIONS, maxOperands}, &p.line);
    return p;
}

// What the command line came to, compactly: "--port=a --once | op1 op2".
std::string Shape(const cli::CommandLine& line) {
    // Lists the given options in order, with "=value" only when a value was given, then " |", then
    // the operands. For example, {"--simulate", "file"} gives "--simulate | file", and {"--",
    // "--once"} gives " | --once".
    std::string text;
    for (const cli::Given& g : line.given) {
        text += std::string(text.empty() ? "" : " ") + g.option->name +
                (g.hasValue ? "=" + g.value : "");
    }
    text += " |";
    for (const std::string& o : line.operands) {
        text += " " + o;
    }
    return text;
}

TEST(CommandLine, ReadsEveryFormOrNamesTheMistake) {
    struct Case {
        std::vector<const char*> args;
        std::string shape; // when it parses
        std::string error; // "" when it parses
    };
    const std::vector<Case> cases = {
        {{"--port", "/dev/ttyUSB0", "--once"}, "--port=/dev/ttyUSB0 --once |", ""},
        {{"--port=/dev/a=b"}, "--port=/dev/a=b |", ""},
        {{"--port", "-"}, "--port=- |", ""},               // '-' alone is a word, not an option
        {{"--port", "-12"}, "--port=-12 |", ""},           // so is a negative number
        {{"--simulate", "file"}, "--simulate | file", ""}, // an optional value needs '='
        {{"--simulate=noisy"}, "--simulate=noisy |", ""},
        {{"--simulate="}, "--simulate= |", ""}, // the program judges an empty one
        {{"-h"}, "--help |", ""},
        {{"--help", "--help"}, "--help --help |", ""}, // the same action twice is harmless
        {{"--trust", "a", "--trust=b"}, "--trust=a --trust=b |", ""},
        {{"--", "--once"}, " | --once", ""},
        {{"--summary", "a", "b", "c"}, "--summary | a b c", ""},
        {{"a", "b", "--summary"}, "--summary | a b", ""},
        {{"--port"}, "", "--port needs a value: PATH"},
        {{"--port="}, "", "--port needs a value: PATH"},
        {{"--port", ""}, "", "--port needs a value: PATH"},
        {{"--port", "--once"}, "", "--port needs a value: PATH"},
        {{"--port", "-x"}, "", "--port needs a value: PATH"},
        {{"--port", "--"}, "", "--port needs a value: PATH"},
        {{"--once=yes"}, "", "--once takes no value"},
        {{"--summary=a"}, "", "--summary takes no '=': its FILE... follow it as words"},
        {{"--bogus"}, "", "unknown option '--bogus'"},
        {{"--bogus=1"}, "", "unknown option '--bogus'"},
        {{"-x"}, "", "unknown option '-x'"},
        {{"-hh"}, "", "unknown option '-hh'"},
        {{"--por", "x"}, "", "unknown option '--por'"}, // no abbreviations
        {{"a", "b"}, "", "unexpected argument 'b'"},
        {{"--help", "--version"}, "", "--help and --version: give one of them"},
        {{"--list", "--once", "-h"}, "", "--list and --help: give one of them"},
        {{"--help", "--bogus"}, "", "unknown option '--bogus'"}, // a mistake wins over help
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const char* a : c.args) {
            trace += std::string(a) + " ";
        }
        SCOPED_TRACE(trace);
        const Parsed p = ParseArgs(c.args);
        EXPECT_EQ(p.error, c.error);
        // The shape is checked only for cases that parse.
        if (c.error.empty()) {
            EXPECT_EQ(Shape(p.line), c.shape);
        }
    }
}

TEST(CommandLine, KeepsWhatCameBeforeAMistakeAndAnswersByName) {
    // Parsing stops at --bogus, so --simulate after it is never read, while --once and --port=a
    // before it stay in the line.
    const Parsed bad = ParseArgs({"--once", "--port", "a", "--bogus", "--simulate"});
    EXPECT_EQ(bad.error, "unknown option '--bogus'");
    EXPECT_EQ(Shape(bad.line), "--once --port=a |");

    // Last returns the final occurrence of an id; Values returns every value of an id, in order.
    const Parsed p = ParseArgs({"--port", "a", "--trust", "k1", "--port", "b", "--trust", "k2"});
    ASSERT_EQ(p.error, "");
    ASSERT_NE(p.line.Last(PORT), nullptr);
    EXPECT_EQ(p.line.Last(PORT)->value, "b"); // a value given again replaces the first
    EXPECT_EQ(p.line.Values(TRUST), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_FALSE(p.line.Has(ONCE));
    EXPECT_EQ(p.line.Last(ONCE), nullptr);
    // Action is null when no ACTION row was given. Because --once is not an action, the action in
    // the next line is --list.
    EXPECT_EQ(p.line.Action(), nullptr);
    EXPECT_EQ(ParseArgs({"--once", "--list"}).line.Action()->option->id, LIST);
}

// Expects Required options to show " PLACEHOLDER", Optional ones "[=PLACEHOLDER]", and a short
// letter after a comma. Every description starts 25 characters in.
TEST(CommandLine, HelpLinesComeFromTheRows) {
    // A row's own line breaks are blanks: its words are wrapped to the width.
    EXPECT_EQ(cli::OptionHelp(OPTIONS), "  --port PATH            the port second line\n"
                                        "  --simulate[=SCENARIO]  simulate\n"
                                        "  --once                 once\n"
                                        "  --summary FILE...      add up\n"
                                        "  --list                 list\n"
                                        "  --help, -h             this text\n"
                                        "  --version              version\n"
                                        "  --trust KEY            trust\n");
}

TEST(CommandLine, ListingsWrapBetweenWordsUnderTheirColumn) {
    struct Case {
        std::string head;
        std::size_t column;
        std::string text;
        std::size_t width;
        std::string want;
    };
    // Traces the first case: "  a" is padded to column 6. "one two" ends at 13, but " three" would
    // reach 19, past width 16, so "three four" goes on a new line indented by 6.
    const Case cases[] = {
        {"  a", 6, "one two three four", 16, "  a   one two\n      three four\n"},
        {"  a", 6, "one\ntwo", 79, "  a   one two\n"},
        // Exactly the width fits; a word longer than a line stands alone, uncut.
        {"b", 4, "abcd efghijkl", 12, "b   abcd\n    efghijkl\n"},
        {"b", 4, "abcdefghijklmnop x", 12, "b   abcdefghijklmnop\n    x\n"},
        // A head too wide for its column puts the text under it.
        {"  --very-long", 6, "text", 20, "  --very-long\n      text\n"},
        {"  c", 6, "", 20, "  c\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head + " " + c.text);
        EXPECT_EQ(cli::Hanging(c.head, c.column, c.text, c.width), c.want);
    }
}

TEST(CommandLine, NumbersNameTheOptionAndTheRange) {
    // Standalone rows for the number checks; their ids are not read.
    const cli::Option count{0, "--count", cli::Value::Required, "N", ""};
    const cli::Option wait{0, "--timeout", cli::Value::Required, "SECONDS", ""};
    struct Case {
        const cli::Option* option;
        std::string text;
        // Expected output; error cases expect it to stay 0.
        uint64_t value; // when it is good
        std::string error;
    };
    const std::vector<Case> cases = {
        {&count, "7", 7, ""},
        {&count, "0007", 7, ""},
        {&count, "1000", 1000, ""},
        {&count, "0", 0, "--count: 0 is out of range (1 to 1000)"},
        {&count, "1001", 0, "--count: 1001 is out of range (1 to 1000)"},
        {&count, "99999999999999999999999", 0,
         "--count: 99999999999999999999999 is out of range (1 to 1000)"},
        {&count, "-3", 0, "--count: '-3' is not a number"},
        {&count, "7x", 0, "--count: '7x' is not a number"},
        {&count, "", 0, "--count: '' is not a number"},
        {&wait, "2.5", 2500, ""},
        {&wait, "0.25", 250, ""},
        {&wait, "4294967.295", 4294967295, ""},
        {&wait, "3", 3000, ""},
        {&wait, "0.1", 0, "--timeout: 0.1 is out of range (0.25 to 4294967.295 seconds)"},
        {&wait, "4294967.296", 0,
         "--timeout: 4294967.296 is out of range (0.25 to 4294967.295 seconds)"},
        {&wait, "9999999999999", 0,
         "--timeout: 9999999999999 is out of range (0.25 to 4294967.295 seconds)"},
        {&wait, "1.2345", 0,
         "--timeout: '1.2345' has more than 3 digits after the point (0.25 to 4294967.295 "
         "seconds)"},
        {&wait, "soon", 0,
         "--timeout: 'soon' is not a number of seconds (0.25 to 4294967.295 seconds)"},
        {&wait, "1.", 0,
         "--timeout: '1.' is not a number of seconds (0.25 to 4294967.295 seconds)"},
        {&wait, ".5", 0,
         "--timeout: '.5' is not a number of seconds (0.25 to 4294967.295 seconds)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option->name) + " " + c.text);
        // Builds by hand the Given the parser would make for "--count 7".
        const cli::Given given{c.option, c.text, true};
        uint64_t value = 0;
        // --count goes through WholeNumber with 1 to 1000. --timeout goes through ScaledDecimal
        // with 3 places and a range of 250 to 4294967295 thousandths: "2.5" becomes 2500, and the
        // message states the range in seconds, 0.25 to 4294967.295.
        const std::string error =
            c.option == &count ? cli::WholeNumber(given, 1, 1000, &value)
                               : cli::ScaledDecimal(given, 3, 250, 4294967295, "seconds", &value);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(value, c.value);
    }
}

} // namespace
