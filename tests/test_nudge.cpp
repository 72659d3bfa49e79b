// The nudge exchange at the end of an open: which host procedure calls are made, in which
// order, and the distances sent for grids with one or several cells along each axis.
#include "open_support.h"

namespace {

using krlgen::Trailer;
using krlopen::FileOnDisk;
using krlgen::Geometry;
using krlopen::RecordingSink;
using krltest::ModuleHost;

// The fractional half in the horizontal value shows that a kept distance goes back whole: 4.5 is
// 0x48000, and dropping the low 16 bits would send 4.0.
constexpr Fixed kHostV = 3 << 16;           // the host's own distances before the open: 3.0
constexpr Fixed kHostH = (4 << 16) | 0x8000; // and 4.5

// What the host lets the module find: a procedure at all, then the get and set calls it admits to
// when asked.
struct Offer {
    bool present, getNudge, setNudge;
};

// The sent values count only when the list of calls ends in a set call; in the other cases the
// zeros stand unused.
struct Expected {
    std::vector<krl::HostProcCall> calls; // selector and, for call 0, the number asked about
    Fixed sentV, sentH;                   // what call 13 carried, when made
};

krl::HostProcCall Available(int32 asked) { return {hostProcAvailable, asked}; }
krl::HostProcCall Get() { return {hostProcGetNudge, 0}; }
krl::HostProcCall Set() { return {hostProcSetNudge, 0}; }

// An axis with several cells gets the grid's pitch, which is height plus leading down and width
// plus the gap of 10 across, so 100 x 7500 frames give 7500 and 110. An axis with one cell has no
// pitch: it sends back what the get call answered, or 0 when there is no get call.
TEST(Nudge, DistancesAndCallsForEachHostAndGrid) {
    const Trailer tall = Geometry(100, 7500, 0, 5);  // 3 rows, 2 columns
    const Trailer column = Geometry(3, 2, 1, 4);      // 4 rows, 1 column
    const Trailer single = Geometry(5, 4, 0, 1);      // 1 row, 1 column
    const Trailer row = Geometry(4, 20000, 0, 3);     // 1 row, 3 columns
    // Set is asked about before get, so a host without the set call is asked one question and get
    // does not come up.
    const std::vector<krl::HostProcCall> full = {Available(13), Available(12), Get(), Set()};
    const std::vector<krl::HostProcCall> noGet = {Available(13), Available(12), Set()};
    struct Case {
        const char* name;
        const Trailer* trailer;
        Offer offer;
        Expected expected;
    } const cases[] = {
        {"3 x 2 grid: both axes set", &tall, {true, true, true}, {full, 7500 << 16, 110 << 16}},
        {"3 x 2 grid, no get: both axes set", &tall, {true, false, true}, {noGet, 7500 << 16, 110 << 16}},
        {"one column: horizontal kept", &column, {true, true, true}, {full, 3 << 16, kHostH}},
        {"one column, no get: horizontal 0", &column, {true, false, true}, {noGet, 3 << 16, 0}},
        {"one row: vertical kept", &row, {true, true, true}, {full, kHostV, 14 << 16}},
        {"one frame: both kept", &single, {true, true, true}, {full, kHostV, kHostH}},
        {"one frame, no get: both 0", &single, {true, false, true}, {noGet, 0, 0}},
        {"no set call: asked once, nothing sent", &tall, {true, true, false}, {{Available(13)}, 0, 0}},
        {"no host procedure: no call", &tall, {false, true, true}, {{}, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileOnDisk file(krlgen::MakeFile(*c.trailer));
        ModuleHost host;
        host.hostProc() = krl::HostProcOffer{c.offer.present, c.offer.getNudge, c.offer.setNudge, {kHostV, kHostH}};
        RecordingSink sink(false);
        // The open must succeed for each kind of host, with or without a nudge procedure.
        ASSERT_EQ(host.Open(file.fd(), sink).result, resultOk);
        // A wrong count ends the test here, because the loop below indexes both lists by the
        // expected size.
        ASSERT_EQ(host.hostProcCalls.size(), c.expected.calls.size());
        for (size_t i = 0; i < c.expected.calls.size(); ++i) {
            EXPECT_EQ(host.hostProcCalls[i].selector, c.expected.calls[i].selector) << "call " << i;
            EXPECT_EQ(host.hostProcCalls[i].value, c.expected.calls[i].value) << "call " << i;
        }
        if (!c.expected.calls.empty() && c.expected.calls.back().selector == hostProcSetNudge) {
            EXPECT_EQ(host.hostProcCalls.back().sent[0], c.expected.sentV);
            EXPECT_EQ(host.hostProcCalls.back().sent[1], c.expected.sentH);
        } else {
            // Without a set call the host's distances must still be the ones planted before the
            // open.
            EXPECT_EQ(host.hostProc().nudge[0], kHostV) << "the host's distances stay";
            EXPECT_EQ(host.hostProc().nudge[1], kHostH);
        }
        EXPECT_EQ(+host.record().data, nullptr) << "the transfer ends either way";
    }
}

// The exchange happens in the closing read continue call only, once per open.
TEST(Nudge, OnlyTheClosingCallTalksToTheHost) {
    // Three rows of two columns take six cell calls, three gap calls and one closing call, the ten
    // counted below.
    const Trailer t = Geometry(2, 7500, 0, 5);
    const FileOnDisk file(krlgen::MakeFile(t));
    ModuleHost host;
    FormatRecord& rec = host.record();
    rec.dataFork = file.fd();
    ASSERT_EQ(host.Call(selectorReadPrepare), resultOk);
    ASSERT_EQ(host.Call(selectorReadStart), resultOk);
    int continues = 0;
    while (rec.data != nullptr && continues < 100) {
        // Checked before each call, the tenth included, so the exchange can only have come from
        // the call that clears data.
        EXPECT_TRUE(host.hostProcCalls.empty()) << "before continue call " << continues + 1;
        ASSERT_EQ(host.Call(selectorReadContinue), resultOk);
        ++continues;
    }
    EXPECT_EQ(continues, 10);
    // Two availability questions, one get and one set; read finish must add nothing to them.
    EXPECT_EQ(host.hostProcCalls.size(), 4u);
    EXPECT_EQ(host.Call(selectorReadFinish), resultOk);
    EXPECT_EQ(host.hostProcCalls.size(), 4u);
}

} // namespace
