// Handle owners, event, semaphore and the exception fence.
#include "afxfence.h"
#include "afxhandle.h"
#include "afxmt.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

bool IsOpen(HANDLE h)
{
    DWORD flags;
    return GetHandleInformation(h, &flags) != FALSE;
}

HANDLE NewEvent()
{
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TEST(HandleTest, OwnersCloseExactlyWhatTheyHold)
{
    HANDLE raw = NewEvent();
    {
        CHandle h(raw);
        EXPECT_TRUE(h.IsValid());
    }
    EXPECT_FALSE(IsOpen(raw));

    HANDLE a = NewEvent(), b = NewEvent();
    CHandle first(a);
    CHandle second(std::move(first));      // moves ownership, closes nothing
    EXPECT_FALSE(first.IsValid());
    EXPECT_TRUE(IsOpen(a));
    second.Attach(b);                      // closes what it held
    EXPECT_FALSE(IsOpen(a));
    HANDLE kept = second.Detach();         // gives it up unclosed
    EXPECT_EQ(b, kept);
    EXPECT_FALSE(second.IsValid());
    EXPECT_TRUE(IsOpen(b));
    CloseHandle(b);

    CFileHandle none(CreateFileW(L"Z:\\\\no\\such\\file", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(none.IsValid());          // INVALID_HANDLE_VALUE is the empty file handle
    EXPECT_TRUE(none.Close());
    EXPECT_FALSE(CHandle().IsValid());
}

TEST(EventTest, AutoAndManualResetAcrossThreads)
{
    CEvent automatic;
    ASSERT_TRUE(automatic.IsValid());
    EXPECT_FALSE(automatic.Wait(0));
    std::thread setter([&] { automatic.SetEvent(); });
    EXPECT_TRUE(automatic.Wait(10000));    // hang guard only
    setter.join();
    EXPECT_FALSE(automatic.Wait(0));       // consumed by the wait

    CEvent manual(FALSE, TRUE);
    manual.SetEvent();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));           // stays set
    manual.ResetEvent();
    EXPECT_FALSE(manual.Wait(0));
    EXPECT_TRUE(CEvent(TRUE).Wait(0));     // created signalled
}

TEST(SemaphoreTest, CountsAndNames)
{
    CSemaphore s(0, 2);
    ASSERT_TRUE(s.IsValid());
    EXPECT_FALSE(s.Lock(0));
    EXPECT_TRUE(s.Unlock(2));
    EXPECT_FALSE(s.Unlock());              // beyond the maximum
    EXPECT_TRUE(s.Lock(0));
    EXPECT_TRUE(s.Lock(0));
    EXPECT_FALSE(s.Lock(0));

    wchar_t name[64];
    swprintf(name, 64, L"korvel_sync_test_%lu", GetCurrentProcessId());
    CSemaphore first(1, 1, name);
    ASSERT_TRUE(first.IsValid());
    CSemaphore second(1, 1, name);
    EXPECT_EQ(DWORD(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_TRUE(second.Lock(0));           // the same object
    EXPECT_FALSE(first.Lock(0));
}

DWORD WINAPI ThrowingEntry(void*)
{
    return AfxFenced("ThrowingEntry", DWORD(7), []() -> DWORD { throw std::runtime_error("boom"); });
}

DWORD WINAPI UnknownThrowEntry(void*)
{
    AfxFencedVoid("UnknownThrowEntry", [] { throw 42; });
    return 3;
}

// An exception never leaves a fenced entry: the thread ends with the fallback, and the
// process lives on.
TEST(FenceTest, ThreadEntriesEndWithTheFallbackInsteadOfUnwindingIntoWindows)
{
    const struct {
        LPTHREAD_START_ROUTINE entry;
        DWORD code;
    } cases[] = {{&ThrowingEntry, 7}, {&UnknownThrowEntry, 3}};
    for (const auto& c : cases) {
        CHandle thread(CreateThread(nullptr, 0, c.entry, nullptr, 0, nullptr));
        ASSERT_TRUE(thread.IsValid());
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.Get(), 10000));  // hang guard only
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(thread.Get(), &code));
        EXPECT_EQ(c.code, code);
    }
    EXPECT_EQ(5, AfxFenced("plain", 0, [] { return 5; }));
}

}  // namespace
