// SerialNumFile under 16 threads that reserve, release and mark SNs at once: no SN is
// held twice or handed out once used, and the file ends up with exactly the reported
// rewrites.
#include "serialnumfile.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Record = SerialNumFile::SnRecord;

TEST(SnListConcurrencyTest, SixteenThreadsNeverShareAnSnAndTheFileMatchesWhatWasReported)
{
    const int kRecords = 10000, kThreads = 16;
    testutil::TempDir dir;
    CString path = dir / L"sn.csv";
    std::string file;
    for (int i = 0; i < kRecords; ++i) {
        char line[32];
        // every 10th SN is used already
        snprintf(line, sizeof line, "KV%06d,%c\r\n", i, i % 10 == 3 ? '1' : '0');
        file += line;
    }
    ASSERT_TRUE(testutil::WriteBytes(path, file));

    SerialNumFile list;
    ASSERT_TRUE(list.load(path));
    std::vector<std::atomic<int>> holders(kRecords);
    std::atomic<int> faults{0};
    std::mutex resultLock;
    std::set<int> written;

    const int kMarks = 3000;
    std::atomic<int> marks{0};
    auto worker = [&](unsigned seed) {
        while (marks.load() < kMarks) {
            Record* r = list.reserve();
            if (!r) return;
            int id = std::stoi(r->sn.substr(2));
            if (holders[id].fetch_add(1) != 0 || r->state != "0" || id % 10 == 3) ++faults;
            {
                std::lock_guard<std::mutex> g(resultLock);
                if (written.count(id)) ++faults;
            }
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) % 4 == 0) {   // most burns fail and return their SN
                bool ok = list.markUsed(r);
                holders[id].fetch_sub(1);
                if (ok) {
                    ++marks;
                    std::lock_guard<std::mutex> g(resultLock);
                    if (!written.insert(id).second) ++faults;
                }
            } else {
                holders[id].fetch_sub(1);
                list.release(r);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, 17u * t + 1);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_GE(static_cast<int>(written.size()), kMarks);
    std::string expected = file;
    for (int id : written) expected[static_cast<size_t>(id) * 12 + 9] = '1';
    EXPECT_TRUE(testutil::ReadBytes(path) == expected);   // too long to print

    // a fresh load hands out exactly the SNs that are neither used before nor written now
    std::set<int> left;
    for (int i = 0; i < kRecords; ++i)
        if (i % 10 != 3 && !written.count(i)) left.insert(i);
    ASSERT_TRUE(list.load(path));
    std::set<int> handed;
    while (Record* r = list.reserve()) handed.insert(std::stoi(r->sn.substr(2)));
    EXPECT_EQ(handed, left);
}
