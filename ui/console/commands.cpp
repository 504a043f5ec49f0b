// The one-shot commands' table.
#include "ui/console/commands.h"

#include <string>

#include "catalogue/catalogue.h"
#include "kestrel_build_info.h"
#include "link/adapter.h"
#include "ui/console/adapter_source.h"
#include "ui/console/terminal.h"

namespace {

using Json = nlohmann::ordered_json;

// The "version" field of each JSON document written here (--version, --list-firmware,
// --list-ports), which is separate from the program's own version string.
constexpr int SCHEMA_VERSION = 1;

// One row of the table: a pointer to the ConsoleOptions flag that asks for the command, the
// function that writes its text, and an optional function that builds its JSON.
struct OneShotCommand {
    bool ConsoleOptions::*asked;
    std::string (*text)(const DataSetInfo& dataSet);
    Json (*json)(const DataSetInfo& dataSet); // null: the text serves --json too
};

std::string HelpText(const DataSetInfo&) {
    return ConsoleUsage();
}

std::string VersionText(const DataSetInfo& d) {
    return kestrel_build::VersionLine("kestrel") + "catalogue: " + DataSetLine(d) + "\n";
}

Json VersionJson(const DataSetInfo& d) {
    return Json{{"version", SCHEMA_VERSION},
                {"program", "kestrel"},
                {"program_version", kestrel_build::VERSION},
                {"catalogue", DataSetJson(d)}};
}

std::string FirmwareText(const DataSetInfo& d) {
    return "catalogue: " + DataSetLine(d) + "\n" + FirmwareListing(CurrentCatalogue());
}

Json FirmwareJson(const DataSetInfo& d) {
    const Catalogue& catalogue = CurrentCatalogue();
    Json entries = Json::array();
    // Unnamed slots are skipped, so "slot" keeps the catalogue's index and the array can have
    // gaps. For example, named slots 0 and 3 give entries with slot 0 and slot 3.
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        const CatalogueSlot& s = catalogue.slots[slot];
        if (s.name == nullptr) {
            continue;
        }
        Json entry{{"slot", slot},
                   {"name", EntryName(catalogue, slot)},
                   {"version", EntryVersion(catalogue, slot)}};
        // Level, codes, records, bytes and line time are read only for a present image whose
        // status byte is IMAGE_VALID. Other entries carry just slot, name, version and
        // in_use=false.
        const bool inUse = s.image != nullptr && s.image[IMAGE_STATUS_OFFSET] == IMAGE_VALID;
        entry["in_use"] = inUse;
        if (inUse) {
            const ImageStats stats = WalkSentPackets(s.image);
            const uint16_t level = ImageField(s.image, IMAGE_CODE_S_OFFSET);
            // The force level is written as the string "any" rather than a number, so the field is
            // either a number or "any".
            entry["level"] = level == FORCE_LEVEL ? Json("any") : Json(level);
            entry["codeH"] = ImageField(s.image, IMAGE_CODE_H_OFFSET);
            entry["codeB"] = ImageField(s.image, IMAGE_CODE_B_OFFSET);
            entry["records"] = stats.records;
            entry["bytes"] = stats.bytes;
            entry["line_seconds"] = stats.LineSeconds();
        }
        entries.push_back(entry);
    }
    return Json{{"version", SCHEMA_VERSION}, {"catalogue", DataSetJson(d)}, {"entries", entries}};
}

// Why the program would not use a port, "" when it would.
std::string WhyNot(const PortListing& p) {
    // Only whether the port has a holder is passed on; the holder's name itself is shown
    // separately.
    return PortUseVerdict(p.usb, p.product, !p.holder.empty(), p.mayOpen);
}

std::string PortsText(const DataSetInfo&) {
    const std::vector<PortListing> ports = ListPorts();
    if (ports.empty()) {
        return "no serial port found\n";
    }
    std::string out;
    for (const PortListing& p : ports) {
        std::string verdict = WhyNot(p);
        if (verdict.empty()) {
            // A usable port that is not the first candidate is still a yes, but only when named
            // with --port.
            verdict = p.first ? "yes" : "yes, with --port (another FT232R comes first without it)";
        } else {
            verdict = "no: " + verdict;
        }
        out += p.node + "\n  driver " + (p.driver.empty() ? "-" : p.driver);
        if (p.usb) {
            out += ", usb " + UsbIdText(p.usbId) + ", product \"" + p.product + "\", serial " +
                   (p.serial.empty() ? "-" : p.serial);
        } else {
            out += ", no USB device";
        }
        out += "\n";
        for (const std::string& link : p.stableLinks) {
            out += "  stable name " + link + "\n";
        }
        out += "  kestrel would use it: " + verdict + "\n";
    }
    return out;
}

// An empty string becomes JSON null, so readers see null rather than "".
Json OrNull(const std::string& text) {
    return text.empty() ? Json() : Json(text);
}

Json PortsJson(const DataSetInfo&) {
    Json ports = Json::array();
    for (const PortListing& p : ListPorts()) {
        const std::string whyNot = WhyNot(p);
        ports.push_back(Json{{"node", p.node},
                             {"driver", OrNull(p.driver)},
                             {"usb_id", p.usb ? Json(UsbIdText(p.usbId)) : Json()},
                             {"product", p.usb ? OrNull(p.product) : Json()},
                             {"serial", p.usb ? OrNull(p.serial) : Json()},
                             {"stable_names", p.stableLinks},
                             {"would_use", whyNot.empty()},
                             {"first", whyNot.empty() && p.first},
                             {"why_not", OrNull(whyNot)},
                             {"holder", OrNull(p.holder)}});
    }
    return Json{{"version", SCHEMA_VERSION}, {"ports", ports}};
}

// In the order they are looked for when several are given.
const OneShotCommand COMMANDS[] = {
    {&ConsoleOptions::help, HelpText, nullptr},
    {&ConsoleOptions::version, VersionText, VersionJson},
    {&ConsoleOptions::listFirmware, FirmwareText, FirmwareJson},
    {&ConsoleOptions::listPorts, PortsText, PortsJson},
};

} // namespace

// Scans COMMANDS in table order, and only the first flag that is set runs. It returns false and
// leaves *code untouched when no flag is set.
bool RunOneShotCommand(const ConsoleOptions& options, const DataSetInfo& dataSet, int* code) {
    for (const OneShotCommand& command : COMMANDS) {
        if (!(options.*command.asked)) {
            continue;
        }
        // JSON is written only when --json is given and the row has a JSON builder. --help has
        // none, so it always prints text.
        if (options.json && command.json != nullptr) {
            // Writes compact JSON on one line. Invalid UTF-8 in strings is replaced instead of
            // making dump throw.
            terminal::Write(
                command.json(dataSet).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
        } else {
            terminal::Write(command.text(dataSet));
        }
        *code = 0;
        return true;
    }
    return false;
}
