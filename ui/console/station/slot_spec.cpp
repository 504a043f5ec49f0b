// Slot labels and ports: the slots file and the order of physical ports.
#include "ui/console/station/slot_spec.h"

#include <cstdlib>
#include <set>
#include <sstream>

namespace station {
namespace {

constexpr char SIMULATED_PREFIX[] = "simulated:";

// Between one and three digits: "" and "1234" both fail.
bool AllDigits(const std::string& text) {
    return !text.empty() && text.size() <= 3 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// The numbers of a physical port path: bus, then each hub port.
std::vector<long> PortNumbers(const std::string& text) {
    // Splits at '-' and '.': "1-1.10" gives {1, 1, 10}. It is only called on texts that
    // IsPhysicalPortPath accepts.
    std::vector<long> numbers;
    std::string part;
    for (char c : text) {
        if (c == '-' || c == '.') {
            numbers.push_back(std::strtol(part.c_str(), nullptr, 10));
            part.clear();
        } else {
            part += c;
        }
    }
    numbers.push_back(std::strtol(part.c_str(), nullptr, 10));
    return numbers;
}

} // namespace

bool IsPhysicalPortPath(const std::string& text) {
    // Traced on "1-1.3": "1" before the dash is accepted, then "1" up to the dot, then "3" to the
    // end, giving true. "1-" and "1-1." fail on an empty part.
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos || !AllDigits(text.substr(0, dash))) {
        return false;
    }
    std::size_t at = dash + 1;
    for (;;) {
        const std::size_t dot = text.find('.', at);
        if (!AllDigits(text.substr(at, dot == std::string::npos ? std::string::npos : dot - at))) {
            return false;
        }
        if (dot == std::string::npos) {
            return true;
        }
        at = dot + 1;
    }
}

bool PhysicalPortBefore(const std::string& a, const std::string& b) {
    const bool pa = IsPhysicalPortPath(a);
    const bool pb = IsPhysicalPortPath(b);
    if (pa != pb) {
        return pa;
    }
    if (!pa) {
        return a < b;
    }
    // The numbers are compared as vectors, so {1,1,2} comes before {1,1,10}, where a text
    // comparison would put "1-1.10" first. A shorter path that is a prefix comes first: "1-1"
    // before "1-1.2".
    return PortNumbers(a) < PortNumbers(b);
}

std::string SimulatedPort(const std::string& scenario) {
    return SIMULATED_PREFIX + scenario;
}

bool SimulatedScenario(const std::string& port, std::string* scenario) {
    if (port.rfind(SIMULATED_PREFIX, 0) != 0) {
        return false;
    }
    *scenario = port.substr(sizeof SIMULATED_PREFIX - 1);
    return true;
}

bool ParseSlotsText(const std::string& text, std::vector<SlotSpec>* out, std::string* why) {
    out->clear();
    std::set<std::string> labels;
    std::set<std::string> ports;
    std::istringstream lines(text);
    std::string line;
    // Every line is counted, blank and '#' lines included, so a reason names the line as it
    // appears in the file.
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::istringstream words(line);
        SlotSpec spec;
        spec.line = number;
        // A blank or all-space line yields no label. Only a first word starting with '#' is a
        // comment; "a #b" fails below as more than LABEL PORT.
        if (!(words >> spec.label) || spec.label[0] == '#') {
            continue;
        }
        const std::string where = "line " + std::to_string(number) + ": ";
        std::string extra;
        if (!(words >> spec.port)) {
            *why = where + "\"" + spec.label + "\" has no port (LABEL PORT)";
            return false;
        }
        if (words >> extra) {
            *why = where + "more than LABEL PORT (\"" + extra + "\")";
            return false;
        }
        // The length is counted in bytes.
        if (spec.label.size() > MAX_LABEL_CHARS) {
            *why = where + "the label \"" + spec.label + "\" is longer than " +
                   std::to_string(MAX_LABEL_CHARS) + " characters";
            return false;
        }
        if (!labels.insert(spec.label).second) {
            *why = where + "the label \"" + spec.label + "\" is given twice";
            return false;
        }
        // Two adapters cannot be in one port; two simulated benches of a scenario can.
        std::string scenario;
        // Simulated ports never enter the set, so they may repeat; every other port must be
        // unique.
        if (!SimulatedScenario(spec.port, &scenario) && !ports.insert(spec.port).second) {
            *why = where + "the port " + spec.port + " is given twice";
            return false;
        }
        out->push_back(spec);
    }
    // A file holding only blank and comment lines fails as well.
    if (out->empty()) {
        *why = "no slots in it (one LABEL PORT per line)";
        return false;
    }
    return true;
}

} // namespace station
