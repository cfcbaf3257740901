// The burner protocol and the burn agent against a simulated burner: answers out of turn,
// waits with keep-alives, the CRC-64 check of what arrived, and the listener's sequences.
#include "burnagent.h"
#include "burntrace.h"
#include "korvel_device.h"
#include "worldfixture.h"

#include "logcapture.h"
#include "testutil.h"

#include <cstring>

using namespace worldfixture;

namespace {

// Runs the burn agent against a simulated device and checks three sides of each run: what the
// listener heard, what the flash holds and which commands the device counted. The Protocol tests
// call the agent's single steps on a handle they opened themselves, while the Agent tests go
// through startBurn, which opens and closes the device. Faults added beforehand make the simulator
// answer wrongly, late or not at all. This recorder turns callbacks into strings, so a whole
// sequence can be compared at once.
struct Recorder : BurnListener {
    std::vector<std::string> events;
    std::vector<int> itemPercents;
    void onBurnStart(BurnAgent*) override { events.push_back("start"); }
    void onBurnProgress(BurnAgent*, const std::string& t, int p) override
    {
        events.push_back(t + " " + std::to_string(p));
    }
    void onItemProgress(BurnAgent*, const FirmwareManager::BurnItem& item, int p) override
    {
        // Every percentage is kept here, but only 100 enters the event list, so that list does not
        // depend on the number of blocks or on timing.
        itemPercents.push_back(p);
        if (p == 100) events.push_back("item " + CStringA(item.name).str() + " 100");
    }
    void onBurnSuccess(BurnAgent*) override { events.push_back("success"); }
    void onBurnError(BurnAgent*, int code, const std::string& t) override
    {
        events.push_back("error " + std::to_string(code) + " " + t);
    }
};

class Protocol : public WorldTest {
protected:
    // The order matters: the device must be plugged in and running the burner before it can be
    // opened for the protocol.
    void SetUp() override
    {
        WorldTest::SetUp();
        id = Plug(1);
        ASSERT_TRUE(DownloadBurner(id));
        dev = korvel_device_open(id.c_str());
        ASSERT_NE(nullptr, dev);
    }
    void TearDown() override
    {
        // Closed before the base class takes the simulated world down. It also runs when SetUp
        // failed early; the handle is then null, which the close accepts.
        korvel_device_close(dev);
        WorldTest::TearDown();
    }
    std::string WriteFile(const wchar_t* name, const std::string& bytes)
    {
        CString path = dir / name;
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(testutil::WriteBytes(path, bytes));
        return CStringA(path).str();
    }
    // The caller closes the file; a missing one gives null.
    FILE* Open(const wchar_t* name) { return _wfopen(dir / name, L"rb"); }

    testutil::TempDir dir;
    std::string id;
    void* dev = nullptr;
    // Its id matches no device: the protocol methods get the open handle as an argument instead.
    BurnAgent agent{"unused"};
};

TEST_F(Protocol, SyncSkipsForeignAnswersAndRetriesBusy)
{
    // The syncs column counts commands sent. A foreign answer or a busy one costs another attempt
    // (three busy answers make 4), an error text ends the call after the first, and silence uses
    // up the 10 attempts passed in.
    const struct { const char* what; int kind; uint32_t count, arg; int result; uint32_t syncs; const char* log; } cases[] = {
        {"plain", 0, 0, 0, 1, 1, nullptr},
        {"answer of GET_RESULT", KW_FAULT_CMDORG, 1, KW_CMD_GET_RESULT, 1, 2, nullptr},
        {"busy three times", KW_FAULT_BUSY, 3, 0, 1, 4, nullptr},
        {"error text", KW_FAULT_ERROR_TEXT, 1, 20, 0, 1, "korvel SYNC command failed! in response, cmdorg = "},
        {"empty error text", KW_FAULT_ERROR_TEXT, 1, 0, 0, 1, "BurnAgent::korvel_sync: \n"},
        {"no answer", KW_FAULT_NO_ANSWER, KW_FOREVER, 0, 0, 10, "korvel SYNC command has been retried for 10 times, FAILED!"},
    };
    for (const auto& c : cases) {
        // Removes what the previous row left over, such as a fault with no limit.
        kw_fault_clear(id.c_str());
        if (c.kind) AddFault(id, c.kind, KW_T_CMD(KW_CMD_SYNC), c.count, c.arg);
        // The simulator's counters run on through the rows, so only the difference belongs to this
        // one.
        const uint32_t before = Stats(id).commands[KW_CMD_SYNC];
        testutil::LogCapture log;
        EXPECT_EQ(c.result, agent.korvel_sync(dev, 10)) << c.what;
        EXPECT_EQ(c.syncs, Stats(id).commands[KW_CMD_SYNC] - before) << c.what;
        if (c.log) {
            EXPECT_TRUE(log.Has(c.log)) << c.what;
        }
        if (c.kind == KW_FAULT_ERROR_TEXT && c.arg) {
            EXPECT_TRUE(log.Has("simulated error")) << c.what;
        }
    }
}

TEST_F(Protocol, SetCrcTakesOnlyItsOwnAnswer)
{
    // Two foreign answers leave the third and last attempt to succeed; three, as set further down,
    // use up the attempts.
    AddFault(id, KW_FAULT_CMDORG, KW_T_CMD(KW_CMD_SET_CRC64), 2, 0);
    EXPECT_EQ(1, agent.korvel_set_crc64(dev, 0x1122334455667788ULL, CMD_FLAG_CRC64));
    EXPECT_EQ(3u, Stats(id).commands[KW_CMD_SET_CRC64]);

    AddFault(id, KW_FAULT_CMDORG, KW_T_CMD(KW_CMD_SET_CRC64), 3, KW_CMD_SYNC);
    testutil::LogCapture log;
    EXPECT_EQ(0, agent.korvel_set_crc64(dev, 1, CMD_FLAG_CRC64));
    EXPECT_TRUE(log.Has("retry sending SET_CRC64 for 3 times!"));
}

TEST_F(Protocol, SnBytesLandAtTheirAddressWithTheirProgressTexts)
{
    Recorder rec;
    agent.startBurn({}, &rec, 0);  // only installs the listener (no device of that id)
    // Drops the error recorded when that call could not open its device.
    rec.events.clear();
    const std::string sn = "KV2026000123";
    ASSERT_EQ(1, agent.korvel_burn(dev, 0x7FF004, reinterpret_cast<const uint8_t*>(sn.data()), 12,
                                   CMD_FLAG_CRC64, "SN=" + sn));
    EXPECT_TRUE(FlashHolds(id, 0x7FF004, sn));
    // The 16 bytes after the serial number stay erased, so the short block is not padded out in
    // flash.
    EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), 0x7FF004 + 12, 16));
    EXPECT_EQ((std::vector<std::string>{"SN=KV2026000123 0", "SN=KV2026000123 45", "SN=KV2026000123 100"}),
              rec.events);
}

// The first SET_CRC64 command the device received, as the trace of endpoint 0x06 holds it.
bool FindSetCrc(const std::vector<KW_TRACE>& trace, uint32_t* lo, uint32_t* hi)
{
    for (const KW_TRACE& t : trace) {
        if (t.ep != 0x06 || t.op != KW_OP_WRITE || t.moved != 16) continue;
        uint32_t w[3];
        memcpy(w, t.head, sizeof w);
        // The command number is in the top seven bits of the first little-endian word; the CRC
        // follows as two words, low half first.
        if ((w[0] >> 25) == KW_CMD_SET_CRC64) {
            *lo = w[1];
            *hi = w[2];
            return true;
        }
    }
    return false;
}

TEST_F(Protocol, ImagesAreCheckedByTheirCrcAndAnEmptyOneSendsNoBlock)
{
    // 12388 bytes: three full blocks and one of 100 bytes, hence the 4 data blocks counted below.
    const std::string image = Noise(3 * 4096 + 100, 1);
    WriteFile(L"a.bin", image);
    FILE* f = Open(L"a.bin");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, agent.korvel_burn(dev, 0x20000, f, CMD_FLAG_CRC64));
    fclose(f);
    EXPECT_TRUE(FlashHolds(id, 0x20000, image));
    uint32_t lo = 0, hi = 0;
    ASSERT_TRUE(FindSetCrc(Trace(id), &lo, &hi));
    const uint64_t crc = crc64(0, image.data(), image.size());
    EXPECT_EQ(static_cast<uint32_t>(crc), lo);
    EXPECT_EQ(static_cast<uint32_t>(crc >> 32), hi);
    EXPECT_EQ(4u, Stats(id).data_blocks);

    // The search returns the first SET_CRC64 in the trace, which would still be the previous
    // image's.
    kw_trace_clear(id.c_str());
    const KW_DEVICE_STATS before = Stats(id);
    WriteFile(L"empty.bin", "");
    f = Open(L"empty.bin");
    EXPECT_EQ(1, agent.korvel_burn(dev, 0x30000, f, CMD_FLAG_CRC64));
    // Set to 7 so that the zeros expected next must come from the trace; the CRC of no bytes from
    // a start value of 0 is 0.
    lo = hi = 7;
    ASSERT_TRUE(FindSetCrc(Trace(id), &lo, &hi));
    EXPECT_EQ(0u, lo);
    EXPECT_EQ(0u, hi);
    KW_DEVICE_STATS after = Stats(id);
    EXPECT_EQ(before.data_blocks, after.data_blocks);
    EXPECT_EQ(before.commands[KW_CMD_GET_RESULT] + 1, after.commands[KW_CMD_GET_RESULT]);

    // an empty image's final wait is one attempt: a burner still busy then fails it
    AddFault(id, KW_FAULT_ONGOING, KW_T_CMD(KW_CMD_GET_RESULT), KW_FOREVER);
    EXPECT_EQ(0, agent.korvel_burn(dev, 0x30000, f, CMD_FLAG_CRC64));
    // A length of 0 gives a result wait of 0 ms, so GET_RESULT is sent once and not repeated.
    EXPECT_EQ(after.commands[KW_CMD_GET_RESULT] + 1, Stats(id).commands[KW_CMD_GET_RESULT]);
    fclose(f);
}

TEST_F(Protocol, BlockFaultsEndTheWriteInFailure)
{
    const std::string image = Noise(3 * 4096, 2);
    WriteFile(L"b.bin", image);
    const struct { const char* what; int kind; } cases[] = {
        {"a block silently dropped", KW_FAULT_DROP_BLOCK},  // only the CRC-64 shows it
        {"a flash write error", KW_FAULT_FLASH_ERROR},
        {"an error text", KW_FAULT_ERROR_TEXT},
    };
    for (const auto& c : cases) {
        // Starts from empty flash, otherwise blocks written in an earlier row could hide a missing
        // one.
        kw_flash_erase(id.c_str());
        kw_fault_clear(id.c_str());
        AddFault(id, c.kind, KW_T_DATA, 1, 30, 1);
        FILE* f = Open(L"b.bin");
        testutil::LogCapture log;
        EXPECT_EQ(0, agent.korvel_burn(dev, 0x40000, f, CMD_FLAG_CRC64)) << c.what;
        fclose(f);
        EXPECT_TRUE(log.Has("FLASH_WRITE command failed!")) << c.what;
        EXPECT_FALSE(FlashHolds(id, 0x40000, image)) << c.what;
        // After a failed write the burner must not be left waiting for data; a SYNC has to get its
        // answer.
        EXPECT_EQ(1, agent.korvel_sync(dev, 3)) << c.what << ": the burner still answers";
    }
}

TEST_F(Protocol, FlashWriteAnsweredOngoingThreeTimesFails)
{
    AddFault(id, KW_FAULT_ONGOING, KW_T_CMD(KW_CMD_FLASH_WRITE), 3);
    const uint8_t data[4] = {1, 2, 3, 4};
    testutil::LogCapture log;
    EXPECT_EQ(0, agent.korvel_burn(dev, 0x1000, data, 4, CMD_FLAG_CRC64, "SN=x"));
    EXPECT_EQ(3u, Stats(id).commands[KW_CMD_FLASH_WRITE]);
    EXPECT_TRUE(log.Has("retry sending FLASH_WRITE for 3 times!"));
    // The data is sent only after FLASH_WRITE has been accepted, so three ONGOING answers mean
    // that no block leaves.
    EXPECT_EQ(0u, Stats(id).data_blocks);
}

// The percentages the report rule gives for k time-outs of the first block's answer, then
// the block's own 45, then 100.
std::vector<int> ExpectedPercents(uint32_t k)
{
    std::vector<int> out = {0};
    float extra = 0.0f;
    uint32_t last = 0;
    // Reports only when the sum is more than 0.5 above the last report, so every second time-out
    // shows. For k = 3 the extra share is 0.5, 1.0, 1.5 and only 1.0 is reported, as 1; then 45 +
    // 1.5 rounds to 47, giving 0, 1, 47, 100.
    auto rule = [&](uint32_t percentage) {
        float sum = static_cast<float>(percentage) + extra;
        if (sum - static_cast<float>(last) > 0.5f) {
            last = static_cast<uint32_t>(sum + 0.5f);
            out.push_back(static_cast<int>(last));
        }
    };
    for (uint32_t i = 0; i < k; ++i) {
        // Capped at 50, so the block's 45 plus the extra stays at 95 or less, short of the final
        // 100.
        extra = std::min(extra + 0.5f, 50.0f);
        rule(0);
    }
    rule(45);
    out.push_back(100);
    return out;
}

TEST_F(Protocol, LateDataAnswerIsWaitedForWithKeepAliveSyncs)
{
    Recorder rec;
    FirmwareManager::BurnItem item(CString(L"late.bin"), 0x50000);
    agent.startBurn({item}, &rec, 0);  // installs the listener and the item being burned
    const std::string image = Noise(4096, 3);
    WriteFile(L"late.bin", image);
    // late by far more than three rounds of a wait and its SYNC, even on a loaded machine
    AddFault(id, KW_FAULT_LATE, KW_T_DATA, 1, 3000);
    const uint32_t syncsBefore = Stats(id).commands[KW_CMD_SYNC];
    FILE* f = Open(L"late.bin");
    EXPECT_EQ(1, agent.korvel_burn(dev, 0x50000, f, CMD_FLAG_CRC64));
    fclose(f);
    const uint32_t keepAlives = Stats(id).commands[KW_CMD_SYNC] - syncsBefore;
    EXPECT_GE(keepAlives, 3u);  // 3 s of 200 ms waits
    // Uses the number of keep-alives counted, not a fixed one, because it varies with the
    // machine's speed.
    EXPECT_EQ(ExpectedPercents(keepAlives), rec.itemPercents);
    EXPECT_TRUE(FlashHolds(id, 0x50000, image));
}

TEST_F(Protocol, DataWaitEndsAtTheFirstFailedKeepAlive)
{
    AddFault(id, KW_FAULT_NO_ANSWER, KW_T_DATA, 1);
    AddFault(id, KW_FAULT_NO_ANSWER, KW_T_CMD(KW_CMD_SYNC), KW_FOREVER);
    const uint8_t data[8] = {};
    EXPECT_EQ(0, agent.korvel_burn(dev, 0x1000, data, 8, CMD_FLAG_CRC64, "SN=y"));
    // One keep-alive makes three attempts at SYNC; when they go unanswered the wait ends, without
    // a second round.
    EXPECT_EQ(3u, Stats(id).commands[KW_CMD_SYNC]);
}

// startBurn from the outside, with its own open and close of the device.
class Agent : public WorldTest {
protected:
    // The device is left closed here, because startBurn opens it by its id.
    void SetUp() override
    {
        WorldTest::SetUp();
        id = Plug(2);
        ASSERT_TRUE(DownloadBurner(id));
    }
    CString Image(const wchar_t* name, const std::string& bytes)
    {
        CString path = dir / name;
        EXPECT_TRUE(testutil::WriteBytes(path, bytes));
        return path;
    }
    std::string Narrow(const CString& s) { return CStringA(s).str(); }
    testutil::TempDir dir;
    std::string id;
    Recorder rec;
};

TEST_F(Agent, EmptyListAndNoSnIsStartThenSuccess)
{
    BurnAgent agent(id);
    agent.startBurn({}, &rec, 1);
    // With nothing to write the run still reports its start and its success, and no progress.
    EXPECT_EQ((std::vector<std::string>{"start", "success"}), rec.events);
    EXPECT_EQ(1u, agent.isSucceeded());
}

TEST_F(Agent, ImagesThenSnAndEverythingElseErased)
{
    const std::string a = Noise(5000, 4), b = Noise(8192, 5);
    std::vector<FirmwareManager::BurnItem> items = {{Image(L"a.bin", a), 0x0}, {Image(L"b.bin", b), 0x10000}};
    BurnAgent agent(id);
    agent.setSN("SN0000000012", 0x7FF004);
    agent.startBurn(items, &rec, 1);
    const std::vector<std::string> expected = {
        "start", "item " + Narrow(items[0].name) + " 100", "item " + Narrow(items[1].name) + " 100",
        "SN=SN0000000012 0", "SN=SN0000000012 45", "SN=SN0000000012 100", "success"};
    // Each image reaches 100 before the next begins, and the serial number comes after the last
    // image.
    EXPECT_EQ(expected, rec.events);
    EXPECT_EQ(1u, agent.isSucceeded());
    // Once the list is done the index stands one past the last item.
    EXPECT_EQ(2u, agent.getItemIndex());
    EXPECT_TRUE(FlashHolds(id, 0, a));
    EXPECT_TRUE(FlashHolds(id, 0x10000, b));
    EXPECT_TRUE(FlashHolds(id, 0x7FF004, "SN0000000012"));
    // Image a ends at 5000, inside its second block; the rest up to 0x10000 must be untouched.
    EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), 5000, 0x10000 - 5000));
    EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), 0x10000 + 8192, 0x7FF004 - 0x10000 - 8192));
    EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), 0x7FF004 + 12, KW_FLASH_SIZE - 0x7FF004 - 12));
}

TEST_F(Agent, MissingSecondImageStopsBeforeTheThirdAndTheSn)
{
    // The second path is only composed and no file is written there, so opening it fails after the
    // first image is already in flash.
    std::vector<FirmwareManager::BurnItem> items = {
        {Image(L"1.bin", Noise(4096, 6)), 0x0}, {dir / L"missing.bin", 0x10000}, {Image(L"3.bin", "333"), 0x20000}};
    BurnAgent agent(id);
    agent.setSN("SN1", 0x7FF004);
    agent.startBurn(items, &rec, 1);
    const std::vector<std::string> expected = {"start", "item " + Narrow(items[0].name) + " 100",
                                               "error -3 Open file failed! path=" + Narrow(items[1].name)};
    EXPECT_EQ(expected, rec.events);
    EXPECT_EQ(0u, agent.isSucceeded());
    // The three bytes of the third image and of the serial number were not written.
    EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), 0x20000, 3));
    EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), 0x7FF004, 3));
}

TEST_F(Agent, AFailedWriteEndsTheBurnWithItsOwnError)
{
    const CString path = Image(L"w.bin", Noise(8192, 7));
    AddFault(id, KW_FAULT_FLASH_ERROR, KW_T_DATA, 1);
    BurnAgent image(id);
    image.setSN("SN2", 0x7FF004);
    image.startBurn({{path, 0x0}}, &rec, 1);
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ("error -4 Burn failed! path=" + Narrow(path), rec.events.back());
    EXPECT_EQ(0u, image.isSucceeded());
    // The image's failure ends the run before the serial number is written.
    EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), 0x7FF004, 3));

    rec.events.clear();
    kw_fault_clear(id.c_str());
    AddFault(id, KW_FAULT_FLASH_ERROR, KW_T_DATA, 1);
    BurnAgent sn(id);
    sn.setSN("SN3", 0x7FF004);
    sn.startBurn({}, &rec, 1);
    // The error comes between the reports of 0 and 45, and its text carries the serial number
    // where an image's carries the path.
    EXPECT_EQ((std::vector<std::string>{"start", "SN=SN3 0", "error -4 Burn failed! SN=SN3"}), rec.events);
    EXPECT_EQ(0u, sn.isSucceeded());
}

TEST_F(Agent, ASilentlyDroppedBlockNeverEndsInSuccess)
{
    const CString path = Image(L"d.bin", Noise(5 * 4096, 10));
    AddFault(id, KW_FAULT_DROP_BLOCK, KW_T_DATA, 1, 0, 2);  // answered READY, never written
    BurnAgent agent(id);
    agent.startBurn({{path, 0x2000}}, &rec, 1);
    // The block was answered as written, so only the final CRC check can catch it; until then the
    // item must not report 100.
    EXPECT_EQ((std::vector<std::string>{"start", "error -4 Burn failed! path=" + Narrow(path)}), rec.events);
    EXPECT_EQ(0u, agent.isSucceeded());
}

TEST_F(Agent, NoSyncAnswerIsMinusTwoOnlyAndTheDeviceIsClosed)
{
    AddFault(id, KW_FAULT_NO_ANSWER, KW_T_CMD(KW_CMD_SYNC), KW_FOREVER);
    BurnAgent agent(id);
    agent.startBurn({{Image(L"x.bin", "x"), 0}}, &rec, 1);
    // No "start" is recorded, because onBurnStart is called only after the device has answered
    // SYNC.
    EXPECT_EQ((std::vector<std::string>{"error -2 Failed to sync device!"}), rec.events);
    EXPECT_EQ(0u, Stats(id).open_handles);
}

TEST_F(Agent, ImageBelowAFolderTheAnsiCodePageCannotNameStillBurns)
{
    // The image's path must stay in wide characters up to the opening of the file; a conversion to
    // the ANSI code page would lose these letters.
    CString sub = dir / L"\u0E01\u0E32\u0E23";  // Thai: outside the Chinese ANSI code page
    ASSERT_TRUE(CreateDirectoryW(sub, nullptr));
    const std::string bytes = Noise(3000, 8);
    CString path = sub + L"\\img.bin";
    ASSERT_TRUE(testutil::WriteBytes(path, bytes));
    BurnAgent agent(id);
    agent.startBurn({{path, 0x1000}}, &rec, 1);
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ("success", rec.events.back());
    EXPECT_TRUE(FlashHolds(id, 0x1000, bytes));
}

TEST_F(Agent, ABoundStopFlagEndsTheBurnAsStopped)
{
    volatile long stop = 0;
    // Bound before the burn starts; the agent then sees the flag change through this pointer.
    BurnBindStopFlag(&stop);
    struct StopAtStart : Recorder {
        volatile long* flag;
        void onBurnStart(BurnAgent* a) override
        {
            // Records "start" first and raises the flag afterwards, so the stop falls after the
            // opening and the SYNC but before the first image is finished.
            Recorder::onBurnStart(a);
            *flag = 1;
        }
    } stopper;
    stopper.flag = &stop;
    BurnAgent agent(id);
    agent.startBurn({{Image(L"s.bin", Noise(4096, 9)), 0}}, &stopper, 1);
    // The flag is a local variable, so it has to be unbound before the test returns, or the burn
    // code would keep a dangling pointer.
    BurnBindStopFlag(nullptr);
    EXPECT_EQ((std::vector<std::string>{"start", "error -5 Burn stopped!"}), stopper.events);
    EXPECT_EQ(0u, agent.isSucceeded());
    // A stopped burn must close its device just as a finished one does.
    EXPECT_EQ(0u, Stats(id).open_handles);
}

}  // namespace
