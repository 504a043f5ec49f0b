// The scenario benches. A bench is a socket on the wire into which devices are plugged
// one after another on a schedule; the schedule is written as the host shows that it has
// finished with a device (from the status log, or from what the device hears). Each
// scenario is one row: its name, its description, the devices it plugs in, its line and
// whether its adapter is on the bus.
#include "sim/scenario.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "catalogue/catalogue.h"
#include "engine/results.h"
#include "sim/firmware_device.h"
#include "sim/reply_encoder.h"
#include "sim/sim_adapter.h"
#include "sim/wire.h"

namespace sim {
namespace {

constexpr uint64_t US_PER_MS = 1000;
// The identity numbers of a bench's devices: number1 counts up from here, number2 in steps.
constexpr uint16_t FIRST_NUMBER1 = 100;
constexpr uint16_t FIRST_NUMBER2 = 4000;
constexpr uint16_t NUMBER2_STEP = 37;
// number1 of the device that takes the swapped device's place.
constexpr uint16_t SWAPPED_NUMBER1 = 900;
// The noisy line: bytes corrupted, and noise bytes inserted, per byte on the line.
constexpr double NOISY_CORRUPT_RATE = 0.00005;
constexpr double NOISY_INSERT_RATE = 0.0001;
// The record a refusing device refuses every time (the fourth).
constexpr int REFUSED_RECORD = 3;
// adapter-pulled: the adapter goes once the first device has taken this many records (a
// third of the development images' records), and is back this long after.
constexpr int ADAPTER_PULL_AFTER_RECORDS = 12;
constexpr uint64_t ADAPTER_BACK_MS = 3000;

// One device of a bench as a scenario describes it, and the one behind it in bridge mode.
struct DeviceRecipe {
    FirmwareDeviceConfig front;
    std::optional<FirmwareDeviceConfig> behind;
};

// What a scenario's device list is made from: the catalogue's images that the host would
// choose for a device of their variant, and the ways to make devices of them.
class BenchPlan {
  public:
    BenchPlan(const Catalogue& catalogue, const CatalogueIndex& index) : index_(index) {
        for (int s = 0; s < SLOT_COUNT; ++s) {
            const uint8_t* image = catalogue.slots[s].image;
            const HeardImage* heard = index.Image(s);
            if (image == nullptr || image[0] != IMAGE_VALID || heard->codeS == 0 ||
                heard->finalPayload == nullptr) {
                continue;
            }
            // Only the first slot of a variant is ever chosen for it.
            bool shadowed = false;
            for (int earlier : slots_) {
                const HeardImage* e = index.Image(earlier);
                shadowed = shadowed || (e->codeH == heard->codeH && e->codeB == heard->codeB);
            }
            if (!shadowed) {
                slots_.push_back(s);
            }
        }
    }

    std::size_t Variants() const { return slots_.size(); }

    // The i-th updatable image, round the catalogue's variants.
    const HeardImage& Image(std::size_t i) const {
        return *index_.Image(slots_[i % slots_.size()]);
    }

    // A device of the variant of image i at `level`, with serial number `serial`.
    FirmwareDeviceConfig AtLevel(std::size_t i, uint16_t level, std::size_t serial) const {
        FirmwareDeviceConfig c;
        c.identity.number1 = static_cast<uint16_t>(FIRST_NUMBER1 + serial);
        c.identity.number2 = static_cast<uint16_t>(FIRST_NUMBER2 + NUMBER2_STEP * serial);
        c.identity.codeH = Image(i).codeH;
        c.identity.codeB = Image(i).codeB;
        c.identity.codeS = level;
        return c;
    }

    // A device of the variant of image i one level below it, so the image brings it up.
    FirmwareDeviceConfig Healthy(std::size_t i) const {
        const HeardImage& image = Image(i);
        const uint16_t below =
            image.codeS == FORCE_LEVEL ? 0x0100 : static_cast<uint16_t>(image.codeS - 1);
        return AtLevel(i, below, i);
    }

    // A codeH that no image in the catalogue carries.
    uint16_t UnknownCodeH() const {
        for (uint16_t h = 0x0A01;; ++h) {
            bool used = false;
            for (int s = 0; s < SLOT_COUNT; ++s) {
                used = used || (index_.Image(s) != nullptr && index_.Image(s)->codeH == h);
            }
            if (!used) {
                return h;
            }
        }
    }

  private:
    const CatalogueIndex& index_;
    std::vector<int> slots_;
};

using Recipes = std::vector<DeviceRecipe>;

Recipes HealthyDevices(const BenchPlan& plan) {
    Recipes r;
    for (std::size_t i = 0; i < plan.Variants(); ++i) {
        r.push_back({plan.Healthy(i), std::nullopt});
    }
    return r;
}

Recipes BridgeDevices(const BenchPlan& plan) {
    Recipes r;
    for (std::size_t i = 0; i < 2; ++i) {
        FirmwareDeviceConfig front = plan.Healthy(2 * i);
        front.grantsBridge = true;
        r.push_back({front, plan.Healthy(2 * i + 1)});
    }
    return r;
}

Recipes UpToDateDevices(const BenchPlan& plan) {
    Recipes r;
    for (std::size_t i = 0; i < 2; ++i) {
        r.push_back({plan.AtLevel(i, plan.Image(i).codeS, i), std::nullopt});
    }
    return r;
}

Recipes UnsupportedDevices(const BenchPlan& plan) {
    Recipes r;
    for (std::size_t i = 0; i < 2; ++i) {
        FirmwareDeviceConfig c = plan.Healthy(i);
        c.identity.codeH = plan.UnknownCodeH();
        r.push_back({c, std::nullopt});
    }
    return r;
}

Recipes SilentDevice(const BenchPlan& plan) {
    FirmwareDeviceConfig c = plan.Healthy(0);
    c.answersAlive = false;
    return {{c, std::nullopt}};
}

Recipes UnplugMidwayDevices(const BenchPlan& plan) {
    FirmwareDeviceConfig first = plan.Healthy(0);
    first.unplugAfterRecords = static_cast<int>(plan.Image(0).records.size() / 2);
    return {
        {first, std::nullopt}, {plan.Healthy(1), std::nullopt}, {plan.Healthy(2), std::nullopt}};
}

// A faulty first device, then a healthy one.
template <void (*Fault)(FirmwareDeviceConfig*)> Recipes FaultyThenHealthy(const BenchPlan& plan) {
    FirmwareDeviceConfig first = plan.Healthy(0);
    Fault(&first);
    return {{first, std::nullopt}, {plan.Healthy(1), std::nullopt}};
}

void NoIdentity(FirmwareDeviceConfig* c) {
    c->answersFramed = false;
}
void RefusesRecord(FirmwareDeviceConfig* c) {
    c->refuseRecord = REFUSED_RECORD;
}
void RefusesFinal(FirmwareDeviceConfig* c) {
    c->refusesFinal = true;
}
void Swapped(FirmwareDeviceConfig* c) {
    c->swappedNumber1 = SWAPPED_NUMBER1;
}

// The line of a scenario.
struct LineSetup {
    bool noEcho = false;
    double corruptRate = 0;
    double insertRate = 0;
};
constexpr LineSetup CLEAN_LINE{};

struct ScenarioRow {
    const char* name;
    const char* description;
    Recipes (*devices)(const BenchPlan&);
    LineSetup line;
    bool adapterPlugged;
    // The adapter is pulled out once the first device has taken this many records, and
    // plugged back in ADAPTER_BACK_MS later (-1: never). Only the in-process adapter can go.
    int pullAdapterAfterRecords = -1;
};

const ScenarioRow SCENARIOS[] = {
    {"healthy", "one device per catalogue variant, each below its image's level", HealthyDevices,
     CLEAN_LINE, true},
    {"bridge", "devices that grant bridge mode, each carrying a second device behind it",
     BridgeDevices, CLEAN_LINE, true},
    {"up-to-date", "devices that already run their image's level", UpToDateDevices, CLEAN_LINE,
     true},
    {"unsupported", "devices of a variant the catalogue has no image for", UnsupportedDevices,
     CLEAN_LINE, true},
    {"no-echo", "healthy devices on a cable that gives no echo", HealthyDevices,
     LineSetup{.noEcho = true}, true},
    {"noisy", "healthy devices on a line that corrupts and inserts bytes now and then",
     HealthyDevices, LineSetup{.corruptRate = NOISY_CORRUPT_RATE, .insertRate = NOISY_INSERT_RATE},
     true},
    {"silent", "a device that is connected but never answers", SilentDevice, CLEAN_LINE, true},
    {"no-adapter", "no USB adapter is plugged in", HealthyDevices, CLEAN_LINE, false},
    {"unplug-midway", "the first device is pulled out during programming, then healthy ones",
     UnplugMidwayDevices, CLEAN_LINE, true},
    {"adapter-pulled",
     "the adapter is pulled out during the first device's programming and plugged back in a "
     "moment later, then healthy devices",
     HealthyDevices, CLEAN_LINE, true, ADAPTER_PULL_AFTER_RECORDS},
    {"no-identity",
     "a device that answers the alive request but not the identity request, then a healthy one",
     FaultyThenHealthy<NoIdentity>, CLEAN_LINE, true},
    {"refuses-record", "a device that refuses its fourth record every time, then a healthy one",
     FaultyThenHealthy<RefusesRecord>, CLEAN_LINE, true},
    {"refuses-final",
     "a device that takes its image but refuses the final packet, then a healthy one",
     FaultyThenHealthy<RefusesFinal>, CLEAN_LINE, true},
    {"swapped",
     "a device swapped for another of its variant between programming and the final packet, "
     "then a healthy one",
     FaultyThenHealthy<Swapped>, CLEAN_LINE, true},
};

const ScenarioRow* FindScenario(const std::string& name) {
    for (const ScenarioRow& row : SCENARIOS) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

// The same device as a later round of the bench plugs it in: serial numbers past every
// number the rounds before used.
FirmwareDeviceConfig Renumbered(FirmwareDeviceConfig c, std::size_t offset) {
    c.identity.number1 = static_cast<uint16_t>(c.identity.number1 + offset);
    c.identity.number2 = static_cast<uint16_t>(c.identity.number2 + NUMBER2_STEP * offset);
    return c;
}

struct Plugged {
    std::unique_ptr<FirmwareDevice> device;
    uint64_t plugUs = NEVER_US;
    uint64_t unplugUs = NEVER_US;
    bool answered = false; // it has answered the host since it was plugged in
};

} // namespace

struct Bench::Impl : DeviceModel {
    Impl(const std::string& scenario, const TimeSource* source, const BenchOptions& opts)
        : name(scenario), time(source), options(opts), adapter(source), wire(source) {}

    std::string name;
    const TimeSource* time;
    BenchOptions options;
    std::shared_ptr<const CatalogueIndex> index;
    SimAdapter adapter;
    Wire wire;
    Recipes recipes;              // one round of the scenario's devices
    std::size_t roundSerials = 0; // serial numbers one round uses
    std::size_t total = 0;        // devices the bench serves

    mutable std::mutex mutex;     // guards the schedule; readers may be on another thread
    std::vector<Plugged> devices; // made as their turn comes
    std::size_t current = 0;      // the device plugged last (or to be plugged next)

    // Device-side trigger state.
    uint64_t lastAliveUs = NEVER_US;
    uint64_t slowRunStartUs = NEVER_US;
    bool waitingForBreak = false; // a device retired; the next comes after the host's break
    // hostBreaksUnseen: when the break that ends bridge mode falls (NEVER_US: none due).
    uint64_t bridgeEndUs = NEVER_US;
    // The adapter pulled during the first device's programming (the row's count; -1 never).
    int pullAdapterAfterRecords = -1;
    bool adapterPulled = false;

    FirmwareDevice* At(uint64_t us) const {
        const Plugged* p = PluggedAt(us);
        return p != nullptr ? p->device.get() : nullptr;
    }
    Plugged* PluggedAt(uint64_t us) {
        return const_cast<Plugged*>(std::as_const(*this).PluggedAt(us));
    }
    const Plugged* PluggedAt(uint64_t us) const {
        for (const Plugged& p : devices) {
            if (p.plugUs <= us && us < p.unplugUs) {
                return &p;
            }
        }
        return nullptr;
    }

    // Makes device i of the bench, as its turn comes.
    void Make(std::size_t i) {
        while (devices.size() <= i && devices.size() < total) {
            const std::size_t k = devices.size();
            const DeviceRecipe& recipe = recipes[k % recipes.size()];
            const std::size_t offset = k / recipes.size() * roundSerials;
            Plugged p;
            p.device = std::make_unique<FirmwareDevice>(Renumbered(recipe.front, offset), index);
            if (recipe.behind) {
                p.device->SetBehind(
                    std::make_unique<FirmwareDevice>(Renumbered(*recipe.behind, offset), index));
            }
            devices.push_back(std::move(p));
        }
    }

    // The host has finished with the current device: it goes at unplugUs. With nextPlugUs
    // NEVER_US the next device waits for a break.
    void Retire(uint64_t atUs, uint64_t unplugUs, uint64_t nextPlugUs) {
        if (current >= devices.size()) {
            return;
        }
        Plugged& now = devices[current];
        if (now.plugUs == NEVER_US || now.plugUs > atUs || now.unplugUs != NEVER_US) {
            return; // not plugged in yet, or already on its way out
        }
        now.unplugUs = std::max(unplugUs, now.plugUs);
        ++current;
        Make(current);
        if (current < devices.size()) {
            devices[current].plugUs = nextPlugUs;
        }
        waitingForBreak = nextPlugUs == NEVER_US && current < devices.size();
        slowRunStartUs = NEVER_US;
        lastAliveUs = NEVER_US;
        bridgeEndUs = NEVER_US;
    }

    void HostFinished(uint64_t atUs) {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t unplugUs = atUs + UNPLUG_DELAY_MS * US_PER_MS;
        Retire(atUs, unplugUs, unplugUs + PLUG_GAP_MS * US_PER_MS);
    }

    // Device side: a device that pulled itself out is retired at once.
    void CheckPulledOut() {
        if (options.trigger != UnplugTrigger::DeviceSide || current >= devices.size()) {
            return;
        }
        const Plugged& now = devices[current];
        if (now.plugUs == NEVER_US) {
            return;
        }
        const FirmwareState s = now.device->State();
        if (s.pulledOut) {
            Retire(s.pulledOutAtUs, s.pulledOutAtUs, NEVER_US);
        }
    }

    void OnBreak(uint64_t atUs, bool on) override {
        FirmwareDevice* device = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            CheckPulledOut();
            if (waitingForBreak && !on) {
                waitingForBreak = false;
                devices[current].plugUs = atUs + PLUG_GAP_MS * US_PER_MS;
            }
            slowRunStartUs = NEVER_US;
            lastAliveUs = NEVER_US;
            bridgeEndUs = NEVER_US; // a break the bench hears needs no stand-in
            device = At(atUs);
        }
        if (device != nullptr && device->Present(atUs)) {
            device->OnBreak(atUs, on);
        }
    }

    bool OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n, std::vector<uint8_t>* reply,
                  uint64_t* replyAtUs) override {
        FirmwareDevice* device = nullptr;
        uint64_t bridgeEnd = NEVER_US;
        {
            std::lock_guard<std::mutex> lock(mutex);
            CheckPulledOut();
            if (options.trigger == UnplugTrigger::DeviceSide) {
                TrackPings(atUs, bytes, n);
            }
            device = At(atUs);
            if (atUs >= bridgeEndUs) {
                bridgeEnd = bridgeEndUs;
                bridgeEndUs = NEVER_US;
            }
        }
        if (device == nullptr) {
            return false;
        }
        if (bridgeEnd != NEVER_US) {
            // The break the host sent after the bridge pass, which the bench could not hear.
            device->OnBreak(bridgeEnd, true);
            device->OnBreak(bridgeEnd, false);
        }
        const FirmwareDevice* behind = device->Behind();
        const bool bridged = behind != nullptr && device->State().bridgeActive;
        const uint32_t finalisedBefore = bridged ? behind->State().updates : 0;
        const bool answered = device->OnPacket(atUs, bytes, n, reply, replyAtUs);
        PullAdapterIfDue(atUs, device);
        if (answered) {
            std::lock_guard<std::mutex> lock(mutex);
            if (Plugged* p = PluggedAt(atUs)) {
                p->answered = true;
            }
            if (options.hostBreaksUnseen && bridged && behind->State().updates > finalisedBefore) {
                bridgeEndUs = *replyAtUs; // the host's next act is the break
            }
        }
        return answered;
    }

    // adapter-pulled: once the first device has taken its share of records, its adapter
    // leaves the bus (the open handle goes with it) and comes back a moment later.
    void PullAdapterIfDue(uint64_t atUs, const FirmwareDevice* device) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (pullAdapterAfterRecords < 0 || adapterPulled || devices.empty() ||
                device != devices[0].device.get() ||
                device->State().recordsAccepted < static_cast<uint32_t>(pullAdapterAfterRecords)) {
                return;
            }
            adapterPulled = true;
        }
        adapter.UnplugAt(atUs);
        adapter.PlugAt(atUs + ADAPTER_BACK_MS * US_PER_MS);
    }

    // The host's disconnection wait pings slowly and sends nothing else: once that has
    // gone on long enough, the device is pulled out.
    void TrackPings(uint64_t atUs, const uint8_t* bytes, std::size_t n) {
        const bool alive = n == ALIVE_REQUEST_BYTES.size() &&
                           std::equal(bytes, bytes + n, ALIVE_REQUEST_BYTES.begin());
        if (!alive) {
            slowRunStartUs = NEVER_US;
            lastAliveUs = NEVER_US;
            return;
        }
        if (lastAliveUs != NEVER_US && atUs - lastAliveUs >= SLOW_PING_GAP_MS * US_PER_MS) {
            if (slowRunStartUs == NEVER_US) {
                slowRunStartUs = lastAliveUs;
            }
            if (atUs - slowRunStartUs >= SLOW_PING_UNPLUG_MS * US_PER_MS) {
                Retire(atUs, atUs, NEVER_US);
                return;
            }
        } else {
            slowRunStartUs = NEVER_US;
        }
        lastAliveUs = atUs;
    }

    // While the next device waits for the host's break, the socket itself listens, so
    // that the break reaches it; with no device plugged in nothing answers.
    bool Present(uint64_t atUs) const override {
        FirmwareDevice* device = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (waitingForBreak) {
                return true;
            }
            device = At(atUs);
            // A device that pulled itself out is retired at the next thing the socket hears.
            if (options.trigger == UnplugTrigger::DeviceSide && device != nullptr &&
                !device->Present(atUs)) {
                return true;
            }
        }
        return device != nullptr && device->Present(atUs);
    }
};

std::unique_ptr<Bench> Bench::Create(const std::string& scenario, const TimeSource* time,
                                     const BenchOptions& options) {
    const ScenarioRow* row = FindScenario(scenario);
    if (row == nullptr) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(scenario, time, options);
    const Catalogue& catalogue =
        options.catalogue != nullptr ? *options.catalogue : CurrentCatalogue();
    impl->index = std::make_shared<CatalogueIndex>(catalogue);
    const BenchPlan plan(catalogue, *impl->index);
    if (plan.Variants() > 0) {
        impl->recipes = row->devices(plan);
    }
    // Later rounds are renumbered past every serial number the first one used.
    for (const DeviceRecipe& r : impl->recipes) {
        for (const FirmwareDeviceConfig* c : {&r.front, r.behind ? &*r.behind : nullptr}) {
            if (c != nullptr) {
                impl->roundSerials = std::max<std::size_t>(
                    impl->roundSerials, c->identity.number1 - FIRST_NUMBER1 + 1u);
            }
        }
    }
    impl->total =
        options.devices > 0 && !impl->recipes.empty() ? options.devices : impl->recipes.size();
    impl->Make(0);
    if (!impl->devices.empty()) {
        impl->devices[0].plugUs = 0;
    }

    LineFaults& faults = impl->wire.Faults();
    faults.seed = options.seed;
    faults.noEcho = row->line.noEcho;
    faults.corruptRate = row->line.corruptRate;
    faults.insertRate = row->line.insertRate;
    impl->adapter.behaviour.plugged = row->adapterPlugged;
    impl->pullAdapterAfterRecords = row->pullAdapterAfterRecords;
    impl->wire.AttachDevice(impl.get());
    impl->adapter.AttachWire(&impl->wire);
    return std::unique_ptr<Bench>(new Bench(std::move(impl)));
}

Bench::Bench(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bench::~Bench() {
    impl_->adapter.AttachWire(nullptr);
    impl_->wire.AttachDevice(nullptr);
}

void Bench::CycleEnded(int result) {
    if (impl_->options.trigger != UnplugTrigger::HostOutcome || result == RESULT_NO_DEVICE ||
        result == RESULT_STOPPED) {
        return;
    }
    impl_->HostFinished(impl_->time->nowUs());
}

void Bench::HostClosed(uint64_t atUs) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const Plugged* p = impl_->PluggedAt(atUs);
    if (impl_->options.swapOnClose && p != nullptr && p->answered &&
        impl_->current < impl_->devices.size() && p == &impl_->devices[impl_->current]) {
        impl_->Retire(atUs, atUs, NEVER_US);
    }
}

int Bench::Unplug(uint64_t atUs) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& b = *impl_;
    if (b.current >= b.devices.size()) {
        return -1;
    }
    Plugged& now = b.devices[b.current];
    if (now.plugUs <= atUs && now.unplugUs == NEVER_US) {
        const int out = static_cast<int>(b.current);
        b.Retire(atUs, atUs, NEVER_US);
        b.waitingForBreak = false; // the socket stays empty until PlugNext
        return out;
    }
    now.plugUs = NEVER_US; // the next device, due to go in, stays out
    b.waitingForBreak = false;
    return -1;
}

int Bench::PlugNext(uint64_t atUs) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& b = *impl_;
    if (b.current >= b.devices.size()) {
        return -1;
    }
    if (b.devices[b.current].plugUs <= atUs) {
        if (b.current + 1 >= b.total) {
            return -1; // nothing to put in its place: the device stays
        }
        b.Retire(atUs, atUs, atUs);
    } else {
        b.devices[b.current].plugUs = atUs;
        b.waitingForBreak = false;
        b.slowRunStartUs = NEVER_US;
        b.lastAliveUs = NEVER_US;
    }
    return static_cast<int>(b.current);
}

const std::string& Bench::Name() const {
    return impl_->name;
}
SimAdapter& Bench::Adapter() {
    return impl_->adapter;
}
Wire& Bench::GetWire() {
    return impl_->wire;
}

std::vector<HeldFirmware> Bench::Devices() const {
    const uint64_t now = impl_->time->nowUs();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<HeldFirmware> out;
    const auto report = [&](const FirmwareDevice& d, int i, bool behind, bool plugged) {
        const FirmwareState s = d.State();
        HeldFirmware h;
        h.device = i;
        h.behind = behind;
        h.number1 = s.identity.number1;
        h.number2 = s.identity.number2;
        h.codeH = s.identity.codeH;
        h.codeB = s.identity.codeB;
        h.codeS = s.identity.codeS;
        h.startCodeS = s.startCodeS;
        h.slot = s.slot;
        h.complete = s.complete;
        h.updates = s.updates;
        h.recordsAccepted = s.recordsAccepted;
        h.foreignRecords = s.foreignRecords;
        h.plugged = plugged && !s.pulledOut;
        out.push_back(h);
    };
    for (std::size_t i = 0; i < impl_->devices.size(); ++i) {
        const Plugged& p = impl_->devices[i];
        const bool plugged = p.plugUs <= now && now < p.unplugUs;
        report(*p.device, static_cast<int>(i), false, plugged);
        if (p.device->Behind() != nullptr) {
            report(*p.device->Behind(), static_cast<int>(i), true, plugged);
        }
    }
    return out;
}

int Bench::DevicesPlugged() const {
    const uint64_t now = impl_->time->nowUs();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    int n = 0;
    for (const Plugged& p : impl_->devices) {
        n += p.plugUs <= now ? 1 : 0;
    }
    return n;
}

bool Bench::Exhausted() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->current >= impl_->total;
}

std::string Bench::Summary() const {
    const std::vector<HeldFirmware> held = Devices();
    int updated = 0;
    uint32_t foreign = 0;
    for (const HeldFirmware& h : held) {
        updated += h.complete && h.updates > 0 ? 1 : 0;
        foreign += h.foreignRecords;
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s: %d of %zu devices plugged in, %d updated, %u foreign records",
                  impl_->name.c_str(), DevicesPlugged(), impl_->total, updated, foreign);
    return line;
}

const std::vector<std::string>& ScenarioNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const ScenarioRow& s : SCENARIOS) {
            v.emplace_back(s.name);
        }
        return v;
    }();
    return names;
}

std::string ScenarioDescription(const std::string& name) {
    const ScenarioRow* row = FindScenario(name);
    return row != nullptr ? row->description : "";
}

bool ScenarioHasAdapter(const std::string& name) {
    const ScenarioRow* row = FindScenario(name);
    return row != nullptr && row->adapterPlugged && row->pullAdapterAfterRecords < 0;
}

} // namespace sim
