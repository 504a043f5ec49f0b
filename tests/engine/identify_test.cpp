// Identification and image choice against a scripted device on the simulated line, in
// virtual time.
#include "engine/identify.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace enginetest {
namespace {

using Lines = std::vector<std::string>;

// Tests identification and image choice against a scripted device on the simulated line, in
// virtual time. Each identity case scripts the device's replies to identity requests, calls
// GetDeviceInfo, then checks what the device heard, the echo mode left behind, the identity global
// and the log. The image cases instead fill a fresh catalogue, select it and set deviceIdentity
// directly before calling FindImage. DEVICE is the identity a successful read must leave in
// deviceIdentity.
constexpr Identity DEVICE{123, 4567, 0x0B11, 0x0235, 0x013F};

class IdentifyTest : public EngineTest {};

// Answers run out into healthy replies, so a case fails only if all five listed answers fail. For
// example, "five failures" gives five requests, five alive pings and RESULT_NO_IDENTITY.
TEST_F(IdentifyTest, EchoModeSwitchesOnlyWhileTheEchoIsUnconfirmedAndEveryFailurePings) {
    struct Case {
        const char* name;
        bool noEchoCable;
        std::vector<Answer> answers; // to the identity requests, in order; then healthy
        int result;
        std::vector<bool> echoSkipPerRequest;
        bool echoSkipAfter;
        Lines lines;
    };
    // On a line that echoes, a failed attempt that saw its echo keeps the echo mode: a lost
    // or refused reply says nothing against the echo. Only an attempt whose echo did not
    // come, or one that did not wait for it, tries the other mode next.
    const std::vector<Case> cases = {
        {"first attempt answered", false, {}, 0, {false}, false, {}},
        {"a lost reply keeps the echo mode", false, {Silent()}, 0, {false, false}, false, {}},
        {"cable without echo: only the second attempt can work",
         true,
         {},
         0,
         {false, true},
         true,
         {}},
        {"cable without echo and a lost reply: the modes alternate until one works",
         true,
         {Silent(), Silent(), Silent()},
         0,
         {false, true, false, true},
         true,
         {}},
        {"another tag than R1 is a failure; its echo was seen",
         false,
         {Tagged("R8")},
         0,
         {false, false},
         false,
         {}},
        {"R1 too short for every field is a failure",
         false,
         {ShortIdentity(16)},
         0,
         {false, false},
         false,
         {}},
        {"two lost replies", false, {Silent(), Silent()}, 0, {false, false, false}, false, {}},
        {"five failures",
         false,
         {Silent(), Tagged("R6"), Silent(), ShortIdentity(2), Silent()},
         RESULT_NO_IDENTITY,
         {false, false, false, false, false},
         false,
         {"Error_GetDeviceInfo !!!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop runs inside one test, so TearDown then SetUp gives each case a fresh engine,
        // adapter and catalogue. TearDown comes first because the fixture's SetUp already ran
        // before the body.
        TearDown();
        SetUp();
        OpenLine();
        device.heard.clear();
        device.aliveAnswered = 0;
        device.identity = DEVICE;
        device.script["info"].assign(c.answers.begin(), c.answers.end());
        wire.Faults().noEcho = c.noEchoCable;
        // Nonzero fields here show that a failed read clears the identity to zeros rather than
        // keeping the old device's values.
        deviceIdentity = DeviceIdentity{1, 2, 3, 4, 5}; // left from an earlier device

        EXPECT_EQ(c.result, GetDeviceInfo());

        // The device records one heard entry per identity request, so this also fixes the number
        // of attempts the engine made.
        ASSERT_EQ(c.echoSkipPerRequest.size(), device.heard.size());
        for (size_t i = 0; i < device.heard.size(); ++i) {
            EXPECT_EQ("info", device.heard[i].kind);
            EXPECT_EQ(c.echoSkipPerRequest[i], device.heard[i].echoSkip) << "request " << i;
            // One alive request after each failed attempt, before the next one.
            EXPECT_EQ(i, device.heard[i].aliveBefore) << "request " << i;
        }
        // On success the last request is the answered one, so only those before it failed. For
        // example, "two lost replies" gives three heard requests, two failures and two answered
        // alive requests.
        const size_t failures = c.result == 0 ? device.heard.size() - 1 : device.heard.size();
        EXPECT_EQ(failures, device.aliveAnswered);
        // echoSkip is the mode the engine keeps for later requests. It stays true after a cable
        // without echo forced the switch.
        EXPECT_EQ(c.echoSkipAfter, echoSkip);
        EXPECT_EQ(c.lines, log.Appends());
        // These values repeat DEVICE; a failure expects every field zero.
        const DeviceIdentity expected =
            c.result == 0 ? DeviceIdentity{123, 4567, 0x0B11, 0x0235, 0x013F} : DeviceIdentity{};
        EXPECT_EQ(expected.number1, deviceIdentity.number1);
        EXPECT_EQ(expected.number2, deviceIdentity.number2);
        EXPECT_EQ(expected.codeH, deviceIdentity.codeH);
        EXPECT_EQ(expected.codeB, deviceIdentity.codeB);
        EXPECT_EQ(expected.codeS, deviceIdentity.codeS);
    }
}

// A short reply must not be completed from bytes a previous full reply left in the receive buffer.
TEST_F(IdentifyTest, ShortReplyNeverFillsFieldsFromStaleBytes) {
    OpenLine();
    // A full identity first leaves its bytes in the receive buffer; then a device whose
    // only "R1" replies are too short must not be taken for identified.
    device.identity = DEVICE;
    ASSERT_EQ(0, GetDeviceInfo());
    // Five short replies use up the five attempts GetDeviceInfo makes before it gives up, as the
    // "five failures" case shows.
    device.script["info"].assign(5, ShortIdentity(7));
    EXPECT_EQ(RESULT_NO_IDENTITY, GetDeviceInfo());
    EXPECT_EQ(0, deviceIdentity.codeH);
    EXPECT_EQ(0, deviceIdentity.number2);
    EXPECT_EQ(Lines{"Error_GetDeviceInfo !!!"}, log.Appends());
}

TEST_F(IdentifyTest, IdentityLineAsReadFromTheDevice) {
    struct Case {
        Identity id;
        std::string line; // empty: nothing shown
    };
    // A codeH of 0 suppresses the ID line but still leaves a formatted string of full length.
    const std::vector<Case> cases = {
        {{123, 4567, 0x0B11, 0x0235, 0x013F}, "ID (00123:04567) H:0B11 B:0235 S:013F"},
        {{65535, 65535, 0xFFFF, 0xFFFF, 0xFFFF}, "ID (65535:65535) H:FFFF B:FFFF S:FFFF"},
        {{0, 7, 0x00A0, 0x0001, 0x0000}, "ID (00000:00007) H:00A0 B:0001 S:0000"},
        {{99, 1, 0x0000, 0x0235, 0x013F}, ""}, // codeH 0: nothing to show
    };
    OpenLine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.Clear();
        device.identity = c.id;
        ASSERT_EQ(0, GetDeviceInfo());
        ShowDeviceId();
        EXPECT_EQ(c.line.empty() ? Lines{} : Lines{c.line}, log.Appends());

        char out[64];
        // Filling with 0x7F exposes any byte written past the terminator.
        std::memset(out, 0x7F, sizeof out);
        FormatDeviceId(out);
        // "(00123:04567)" is 13 characters and each of the three " X:hhhh" parts adds 7, giving
        // 34. The terminator sits at 34, so out[35] must be untouched.
        EXPECT_EQ(34u, std::strlen(out));
        EXPECT_EQ(0x7F, out[35]); // nothing written behind the terminator
        if (!c.line.empty()) {
            // substr(3) drops the "ID " prefix that ShowDeviceId adds to the formatted text.
            EXPECT_EQ(c.line.substr(3), out);
        }
    }
}

TEST_F(IdentifyTest, FindImageChoosesTheFirstFittingSlot) {
    struct Slot {
        int index;
        const char* name;
        uint8_t status;
        uint16_t codeH;
        uint16_t codeB;
        uint16_t codeS;
        std::array<uint8_t, 2> version = {0x02, 0x01};
    };
    struct Case {
        const char* name;
        std::vector<Slot> slots;
        uint16_t deviceH;
        uint16_t deviceS;
        int result;
        Lines lines;
    };
    const uint16_t H = 0x0B11;
    const uint16_t B = 0x0235;
    // A slot fits only with status 0x01 and the device's codeH and codeB. A higher codeS returns
    // its index, an equal one FIND_UP_TO_DATE and a lower one FIND_NONE. For example, device
    // 0x0100 against slot 0x013F returns 0. A slot at 0xFEED is taken at any other device level,
    // even 0xFFFF. Status 0x07 or 0x00 is logged and skipped, while 0xFE is skipped without a
    // line. The version prints byte 1 then byte 0, so {0x10, 0x0A} shows "0A.10".
    const std::vector<Case> cases = {
        {"same level",
         {{0, "KX100_EN", 0x01, H, B, 0x013F}},
         H,
         0x013F,
         FIND_UP_TO_DATE,
         {"KX100_EN ver. 01.02"}},
        {"higher level",
         {{0, "KX100_EN", 0x01, H, B, 0x013F}},
         H,
         0x0100,
         0,
         {"KX100_EN ver. 01.02"}},
        {"only a lower level", {{0, "KX100_EN", 0x01, H, B, 0x013F}}, H, 0x0140, FIND_NONE, {}},
        {"forced level, device at 0",
         {{3, "KX100_CZ", 0x01, H, B, 0xFEED}},
         H,
         0x0000,
         3,
         {"KX100_CZ ver. 01.02"}},
        {"forced level, device above it",
         {{3, "KX100_CZ", 0x01, H, B, 0xFEED}},
         H,
         0xFFFF,
         3,
         {"KX100_CZ ver. 01.02"}},
        {"forced level, device at it",
         {{3, "KX100_CZ", 0x01, H, B, 0xFEED}},
         H,
         0xFEED,
         FIND_UP_TO_DATE,
         {"KX100_CZ ver. 01.02"}},
        {"first fitting slot wins over a higher one",
         {{1, "KX100_EN", 0x01, H, B, 0x013F}, {2, "KX100_FR", 0x01, H, B, 0x0200}},
         H,
         0x013F,
         FIND_UP_TO_DATE,
         {"KX100_EN ver. 01.02"}},
        {"bad status in front of the fitting slot",
         {{0, "KX900_EN", 0x07, H, B, 0x013F}, {1, "KX100_EN", 0x01, H, B, 0x013F}},
         H,
         0x0100,
         1,
         {"Error - pu[0]!=0x01 (07)", "KX100_EN ver. 01.02"}},
        {"status 00 is reported, 0xFE passed over silently",
         {{0, "KX800_EN", 0xFE, H, B, 0x013F}, {4, "KX900_EN", 0x00, 0x0C00, B, 0x013F}},
         H,
         0x0100,
         FIND_NONE,
         {"Error - pu[0]!=0x01 (00)"}},
        {"codeH or codeB differ",
         {{0, "KX100_EN", 0x01, 0x0B12, B, 0x013F},
          {1, "KX100_CZ", 0x01, H, 0x0236, 0x013F},
          {20, "KX100_FR", 0x01, H, B, 0x013F}},
         H,
         0x0100,
         20,
         {"KX100_FR ver. 01.02"}},
        {"device codeH 0 looks for codeH 0",
         {{7, "KX000_EN", 0x01, 0x0000, B, 0x0001}},
         0,
         0x0000,
         7,
         {"KX000_EN ver. 01.02"}},
        {"version shown byte 1 first",
         {{0, "KX100_EN", 0x01, H, B, 0x013F, {0x10, 0x0A}}},
         H,
         0x0000,
         0,
         {"KX100_EN ver. 0A.10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own catalogue, so slots from earlier cases cannot leak into later
        // ones.
        TestCatalogue cat;
        for (const Slot& s : c.slots) {
            // Every slot here is given the same single-step program, {{RT_FINAL}}, so only the
            // slot's own fields decide the choice.
            cat.SetSlot(s.index, s.name, s.status, s.codeH, s.codeB, s.codeS, {{RT_FINAL}}, true,
                        s.version);
        }
        SelectCatalogue(cat.Get());
        // codeB is always B, so a slot that differs in codeB, like KX100_CZ at 0x0236, is the one
        // passed over.
        deviceIdentity = DeviceIdentity{1, 2, c.deviceH, B, c.deviceS};
        log.Clear();
        // The log is cleared just above so only this call's lines are compared.
        EXPECT_EQ(c.result, FindImage());
        EXPECT_EQ(c.lines, log.Appends());
    }
}

} // namespace
} // namespace enginetest
