// The shared command-line parser, the help lines made from the option rows, and the value
// checks whose messages every program shares.
#include "cli/command_line.h"

#include <algorithm>
#include <cstdio>

namespace cli {
namespace {

// Digits of the largest uint64_t: a longer number is out of range whatever it says.
constexpr std::size_t MAX_UINT64_DIGITS = 20;

// Rows are searched in order and the first match returned: by full name, compared with the word up
// to any '=', or, for a row with a short letter, by the two-character word "-" plus that letter.
const Option* Find(std::span<const Option> options, const std::string& name) {
    for (const Option& o : options) {
        if (name == o.name ||
            (o.shortName != 0 && name.size() == 2 && name[0] == '-' && name[1] == o.shortName)) {
            return &o;
        }
    }
    return nullptr;
}

// Digits only, as a number; false when empty, not all digits or above UINT64_MAX.
bool Digits(const std::string& text, uint64_t* out, bool* tooLarge) {
    *tooLarge = false;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // Leading zeros are skipped before the length limit, so a long run of zeros before "1" is
    // still 1; an all-zero text gives first = size and the value 0.
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
    if (text.size() - first > MAX_UINT64_DIGITS) {
        *tooLarge = true;
        return false;
    }
    uint64_t value = 0;
    for (std::size_t i = first; i < text.size(); ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests value * 10 + digit <= UINT64_MAX without computing it; integer division rounds
        // down, which keeps the comparison exact.
        if (value > (UINT64_MAX - digit) / 10) {
            *tooLarge = true;
            return false;
        }
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// A scaled value as the user would write it: 2500 with 3 decimals is "2.5".
std::string Scaled(uint64_t value, unsigned decimals) {
    std::string text = std::to_string(value);
    if (decimals == 0) {
        return text;
    }
    // Too few digits are padded so one stays before the point: 5 with 3 decimals becomes "0005",
    // then "0.005"; 2000 becomes "2.000", then trailing zeros and the bare point go, leaving "2".
    if (text.size() <= decimals) {
        text.insert(0, decimals + 1 - text.size(), '0');
    }
    text.insert(text.size() - decimals, ".");
    while (text.back() == '0') {
        text.pop_back();
    }
    if (text.back() == '.') {
        text.pop_back();
    }
    return text;
}

} // namespace

bool CommandLine::Has(int id) const {
    return Last(id) != nullptr;
}

// When an option is given more than once the last occurrence is returned, so a later word
// overrides an earlier one.
const Given* CommandLine::Last(int id) const {
    const Given* last = nullptr;
    for (const Given& g : given) {
        last = g.option->id == id ? &g : last;
    }
    return last;
}

// Every occurrence, in command-line order, for options that may be repeated.
std::vector<std::string> CommandLine::Values(int id) const {
    std::vector<std::string> values;
    for (const Given& g : given) {
        if (g.option->id == id) {
            values.push_back(g.value);
        }
    }
    return values;
}

// Parse refuses two different action options, so the first is the only action, though it may have
// been given more than once.
const Given* CommandLine::Action() const {
    for (const Given& g : given) {
        if ((g.option->flags & ACTION) != 0) {
            return &g;
        }
    }
    return nullptr;
}

// A lone "-" and words such as "-5" are operands, so negative numbers pass as values; "--" counts
// as an option so Parse can catch it.
bool LooksLikeOption(const std::string& word) {
    if (word.size() < 2 || word[0] != '-') {
        return false;
    }
    return word[1] == '-' || !(word[1] >= '0' && word[1] <= '9');
}

std::string Parse(int argc, const char* const* argv, const Syntax& syntax, CommandLine* out) {
    *out = CommandLine{};
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (optionsEnd || !LooksLikeOption(word)) {
            out->operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnd = true;
            continue;
        }
        // rfind("--", 0) == 0 tests that the word begins with "--": only long options split at
        // '=', so a short form with '=' attached finds no row; without '=' the name is the whole
        // word.
        const std::size_t eq = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
        const std::string name = word.substr(0, eq);
        const Option* option = Find(syntax.options, name);
        if (option == nullptr) {
            return "unknown option '" + name + "'";
        }
        Given given{option, "", false};
        if (eq != std::string::npos) {
            if (option->value == Value::None) {
                return name + " takes no value";
            }
            if (option->value == Value::Operands) {
                return name + " takes no '=': its " + option->valueName + " follow it as words";
            }
            given.value = word.substr(eq + 1);
            given.hasValue = true;
        } else if (option->value == Value::Required && i + 1 < argc &&
                   !LooksLikeOption(argv[i + 1])) { // "--" looks like one too
            given.value = argv[++i];
            given.hasValue = true;
        }
        if (option->value == Value::Required && given.value.empty()) {
            return name + " needs a value: " + option->valueName;
        }
        // Repeating the same action is allowed; only a second, different action is refused.
        if ((option->flags & ACTION) != 0) {
            const Given* action = out->Action();
            if (action != nullptr && action->option != option) {
                return std::string(action->option->name) + " and " + option->name +
                       ": give one of them";
            }
        }
        out->given.push_back(given);
    }
    // An Operands option takes the remaining words, so its presence lifts the maxOperands limit;
    // otherwise the first surplus operand is named.
    const bool takesAll = std::any_of(out->given.begin(), out->given.end(), [](const Given& g) {
        return g.option->value == Value::Operands;
    });
    if (!takesAll && out->operands.size() > syntax.maxOperands) {
        return "unexpected argument '" + out->operands[syntax.maxOperands] + "'";
    }
    // An empty string means success; any other text is the reason, ready for UsageError.
    return "";
}

// The name, then " VALUE" for required and operand values or "[=VALUE]" for optional ones, then ",
// -x" for a short letter when asked.
std::string Label(const Option& option, bool withShort) {
    std::string label = option.name;
    if (option.value == Value::Required || option.value == Value::Operands) {
        label += std::string(" ") + option.valueName;
    } else if (option.value == Value::Optional) {
        label += std::string("[=") + option.valueName + "]";
    }
    if (withShort && option.shortName != 0) {
        label += std::string(", -") + option.shortName;
    }
    return label;
}

// Text is split at spaces and newlines and rejoined with single spaces, so newlines in it never
// force a break; every line of text starts at `column`.
std::string Hanging(const std::string& head, std::size_t column, const std::string& text,
                    std::size_t width) {
    std::string out = head;
    std::size_t used = out.size();
    // A head that leaves no room in its column puts the text on the lines below it.
    bool lineHasWord = false;
    // The head needs at least one space before the column; otherwise the text starts on the next
    // line.
    if (used + 1 > column) {
        out += "\n";
        used = 0;
    }
    const auto pad = [&out, &used](std::size_t to) {
        out += std::string(to > used ? to - used : 0, ' ');
        // pad only adds spaces, never trims, so `used` is at least `to` afterwards.
        used = std::max(used, to);
    };
    pad(column);
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ' || text[at] == '\n') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') {
            ++end;
        }
        const std::size_t length = end - at;
        // A word that does not fit goes to the next line; one longer than a whole line
        // stands alone rather than being cut.
        if (lineHasWord && used + 1 + length > width) {
            out += "\n";
            used = 0;
            pad(column);
            lineHasWord = false;
        }
        if (lineHasWord) {
            out += ' ';
            ++used;
        }
        out += text.substr(at, length);
        used += length;
        lineHasWord = true;
        at = end;
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back(); // a head without text
    }
    return out + "\n";
}

std::string OptionHelp(std::span<const Option> options) {
    std::size_t width = 0;
    for (const Option& o : options) {
        width = std::max(width, Label(o, true).size());
    }
    std::string text;
    for (const Option& o : options) {
        // The column is the two-space indent, the widest label and a two-space gap, so every help
        // text lines up; a widest label of 10 characters puts text at column 14.
        text += Hanging("  " + Label(o, true), 2 + width + 2, o.help);
    }
    return text;
}

// A digit string above UINT64_MAX is reported as out of range; empty or non-digit text, including
// a sign, is not a number.
std::string WholeNumber(const Given& given, uint64_t min, uint64_t max, uint64_t* out) {
    const std::string name = given.option->name;
    uint64_t value = 0;
    bool tooLarge = false;
    if (!Digits(given.value, &value, &tooLarge) && !tooLarge) {
        return name + ": '" + given.value + "' is not a number";
    }
    if (tooLarge || value < min || value > max) {
        return name + ": " + given.value + " is out of range (" + std::to_string(min) + " to " +
               std::to_string(max) + ")";
    }
    *out = value;
    return "";
}

// The result is the number times 10 to the power `decimals`: with 3 decimals "2.5" pads its
// fraction to "500", giving 2 * 1000 + 500 = 2500.
std::string ScaledDecimal(const Given& given, unsigned decimals, uint64_t min, uint64_t max,
                          const char* unit, uint64_t* out) {
    const std::string name = given.option->name;
    const std::string& text = given.value;
    const std::string range =
        " (" + Scaled(min, decimals) + " to " + Scaled(max, decimals) + " " + unit + ")";
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    uint64_t wholeValue = 0;
    uint64_t fractionValue = 0;
    bool tooLarge = false;
    // A point needs digits on both sides: ".5" fails the whole part and "2." the fraction; a
    // second point leaves a '.' in the fraction and fails it.
    const bool fractionOk =
        dot == std::string::npos ||
        (!fraction.empty() && fraction.find_first_not_of("0123456789") == std::string::npos);
    const bool wholeOk = Digits(whole, &wholeValue, &tooLarge);
    if ((!wholeOk && !tooLarge) || !fractionOk) {
        return name + ": '" + text + "' is not a number of " + unit + range;
    }
    // Extra digits are refused even when they are zeros, so with one decimal "2.50" is refused,
    // not rounded.
    if (fraction.size() > decimals) {
        return name + ": '" + text + "' has more than " + std::to_string(decimals) +
               " digits after the point" + range;
    }
    std::string padded = fraction;
    padded.resize(decimals, '0');
    uint64_t scale = 1;
    for (unsigned d = 0; d < decimals; ++d) {
        scale *= 10;
    }
    // `padded` is empty only when decimals is 0, and Digits rejects an empty text, hence "0".
    Digits(padded.empty() ? "0" : padded, &fractionValue, &tooLarge);
    // The product and sum are tested for overflow before they are compared with min and max.
    if (tooLarge || wholeValue > (UINT64_MAX - fractionValue) / scale ||
        wholeValue * scale + fractionValue < min || wholeValue * scale + fractionValue > max) {
        return name + ": " + text + " is out of range" + range;
    }
    *out = wholeValue * scale + fractionValue;
    return "";
}

// Each argument after the program name gets one leading space and no quoting, so any non-empty
// result starts with a space.
std::string Joined(int argc, const char* const* argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        text += std::string(" ") + argv[i];
    }
    return text;
}

// Returns 2, the exit status for a usage error, so a caller can return it straight from main.
int UsageError(const char* program, const std::string& reason) {
    std::fprintf(stderr, "%s: error: %s (try --help)\n", program, reason.c_str());
    return 2;
}

} // namespace cli
