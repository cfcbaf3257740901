// Transfers on the simulated link, and the libusbK operations on device handles and
// overlapped objects.
//
// Time is modelled, not simulated by a thread: a transfer knows when it started; an OUT
// transfer has crossed the link at its due time (latency plus bytes at the link's rate,
// after the link's previous transfer) and only then reaches the device; an IN transfer
// takes answer bytes once they are ready and have crossed. Whoever waits moves the device's
// time on (advance) and sleeps until the next moment something can happen.
#include "world.h"

#include "afxfence.h"

#include <string.h>

namespace usbsim {

namespace {

// The latency is charged once per transfer, on its first piece, and a rate of 0 makes the bytes
// cost nothing. With 125 us latency and 1000000 bytes a second, a first piece of 512 bytes costs
// 125000 + 512000 = 637000 ns. A 32-bit byte count times 1000000000 still fits in 64 bits.
uint64_t cost_ns(const Device* d, uint32_t bytes, bool first)
{
    uint64_t ns = first ? (uint64_t)d->latency_us * 1000ull : 0;
    if (d->rate) ns += (uint64_t)bytes * 1000000000ull / d->rate;
    return ns;
}

// Rounds up so that nothing lands before its full cost has passed: 637000 ns gives 637 us, 637001
// ns gives 638.
uint64_t ns_to_us_up(uint64_t ns) { return (ns + 999) / 1000; }

int in_index(uint8_t ep) { return ep == KW_EP_DATA_IN ? 0 : 1; }

bool known_ep(uint8_t ep)
{
    return ep == KW_EP_DATA_IN || ep == KW_EP_DATA_OUT || ep == KW_EP_CMD_IN ||
           ep == KW_EP_CMD_OUT;
}

// Keeps the order of the remaining transfers, because advance serves readers of an endpoint in
// that order. The pending counter drops only when the transfer was found, so a second call changes
// nothing.
void remove_inflight(Xfer* x)
{
    auto& v = x->dev->inflight;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == x) {
            v.erase(v.begin() + i);
            --world().counters.pending;
            return;
        }
}

// A transfer that moved no bytes adds neither to the count nor to the link time. It must run once
// per transfer, which holds because both end_xfer and abandon_xfer call it as the transfer leaves
// the in-flight list.
void count_link(Xfer* x)
{
    Device* d = x->dev;
    if (!x->moved) return;
    d->link_ns += x->link_ns;
    ++d->link.transfers;
    if (x->out)
        d->link.bytes_out += x->moved;
    else
        d->link.bytes_in += x->moved;
}

// An IN transfer takes what is ready; returns true when it ended.
bool feed_in(Device* d, Xfer* x, uint64_t now, uint64_t* next)
{
    if (x->len == 0) {  // nothing to wait for
        end_xfer(x, X_DONE, 0, now);
        return true;
    }
    auto& q = d->in_queue[in_index(x->ep)];
    while (!q.empty()) {
        Chunk& c = q.front();
        // Chunks are taken strictly from the front, so one that never becomes ready also holds
        // back those behind it.
        if (c.ready_us == NEVER_US) return false;
        // Crossing starts when both the reader and the bytes are ready. With the cursor at 1000,
        // the chunk ready at 1500 and a cost of 200, it lands at 1700; at a now of 1600 nothing is
        // copied and 1700 is offered as the next moment.
        uint64_t begin = x->cursor_us > c.ready_us ? x->cursor_us : c.ready_us;
        uint32_t avail = (uint32_t)(c.bytes.size() - c.used);
        uint32_t room = x->len - x->moved;
        uint32_t n = avail < room ? avail : room;
        uint64_t ns = cost_ns(d, n, x->moved == 0);
        uint64_t land = begin + ns_to_us_up(ns);
        if (land > now) {
            if (land < *next) *next = land;
            return false;
        }
        memcpy(x->buf + x->moved, c.bytes.data() + c.used, n);
        x->moved += n;
        c.used += n;
        x->cursor_us = land;
        x->link_ns += ns;
        d->link_free_us = land;
        bool ends = false;
        // c refers to the front of the queue, so its ends flag is copied before pop_front destroys
        // it. A chunk used only in part stays, and the next read goes on from c.used.
        if (c.used == c.bytes.size()) {
            ends = c.ends;
            q.pop_front();
        }
        // A read ends when it is full or when the answer ends: a 512-byte read of a 64-byte chunk
        // marked as ending finishes with 64. The end is recorded at the landing time, not at now,
        // so a late look doesn't distort the trace.
        if (ends || x->moved == x->len) {
            end_xfer(x, X_DONE, 0, land);
            return true;
        }
    }
    return false;
}

}  // namespace

// Ends a transfer but doesn't free it; whoever owns it still reads the state, error and byte
// count. It erases x from the device's in-flight list, so a loop over that list must not step its
// index afterwards. The buffer must still be valid, as it is passed to the trace.
void end_xfer(Xfer* x, XferState state, DWORD error, uint64_t at)
{
    remove_inflight(x);
    x->state = state;
    x->error = error;
    count_link(x);
    uint8_t result = state == X_DONE ? KW_XFER_DONE
                     : state == X_CANCELLED ? KW_XFER_CANCELLED
                                            : KW_XFER_FAILED;
    trace_add(x->dev, x->ep, x->out ? KW_OP_WRITE : KW_OP_READ, result, x->object == nullptr,
              x->len, x->moved, error, x->start_us, at, x->buf);
    // A waiter that is awake sees the new state on its next pass; signalling it too would leave
    // the auto-reset event set for a later wait.
    if (x->sleeping) SetEvent(x->wake);
}

// Ends a pending transfer because its handle or object is going away; one that has already ended
// is left alone. It sets no event, so the caller must wake a sleeping waiter itself, as
// kwi_UsbK_Free and make_ready do.
void abandon_xfer(Xfer* x)
{
    if (x->state != X_PENDING) return;
    remove_inflight(x);
    x->state = X_CANCELLED;
    x->error = ERROR_OPERATION_ABORTED;
    count_link(x);
    trace_add(x->dev, x->ep, x->out ? KW_OP_WRITE : KW_OP_READ, KW_XFER_ABANDONED,
              x->object == nullptr, x->len, x->moved, x->error, x->start_us, now_us(), x->buf);
}

// Carries out everything due on the device by now and returns the next moment at which something
// can happen, or NEVER_US. It runs under the world's lock and may end any transfer of the device,
// so a caller must look at its own transfer's state again afterwards.
uint64_t advance(Device* d, uint64_t now)
{
    uint64_t next = NEVER_US;
    bool progress = true;
    while (progress) {
        progress = false;
        // An OUT transfer that arrives can queue an answer for a read earlier in the list, so
        // passes repeat until one changes nothing. The next moment is rebuilt in each pass, since
        // one found earlier may be out of date.
        next = NEVER_US;
        for (size_t i = 0; i < d->inflight.size();) {
            Xfer* x = d->inflight[i];
            if (x->out) {
                if (x->stalled) {
                    // A stalled write has no due time; it stays in flight until a deadline, the
                    // guard, an abandon or the device's removal ends it.
                    ++i;
                    continue;
                }
                if (x->due_us > now) {
                    if (x->due_us < next) next = x->due_us;
                    ++i;
                    continue;
                }
                if (x->fault.kind == KW_FAULT_REMOVE) {
                    unplug_locked(d);  // ends every transfer of the device, this one too
                    return NEVER_US;
                }
                // A short write still ends as done, with fewer bytes: a length of 64 and an
                // argument of 16 deliver 16. An argument at or above the length has no effect.
                x->moved = x->fault.kind == KW_FAULT_SHORT_WRITE && x->fault.arg < x->len
                               ? x->fault.arg
                               : x->len;
                // The device gets the modelled arrival time instead of now, so a caller that looks
                // late doesn't shift it. The index stays where it is, because end_xfer moves the
                // next transfer into this slot.
                device_receive(d, x->ep, x->buf, x->moved, x->due_us, x->fault);
                end_xfer(x, X_DONE, 0, x->due_us);
                progress = true;
                continue;
            }
            if (feed_in(d, x, now, &next)) {
                progress = true;
                continue;
            }
            ++i;
        }
    }
    return next;
}

// Queues an answer for the host and returns when all of it is ready, or NEVER_US if some of it
// never will be. Late and split delays are in milliseconds: 10 bytes at 1000 us, split after 4
// with a delay of 3, become 4 bytes at 1000 and 6 at 4000. A split point at or past the length
// leaves the answer whole.
uint64_t queue_answer_at(Device* d, uint8_t ep, const uint8_t* data, size_t len, uint64_t at,
                         const Applied& fault)
{
    auto& q = d->in_queue[in_index(ep)];
    for (Xfer* x : d->inflight)  // a reader on another thread may sleep without a moment
        if (x->sleeping && x->ep == ep) SetEvent(x->wake);
    uint64_t ready = at;
    if (fault.kind == KW_FAULT_LATE)
        ready = fault.arg == KW_NEVER ? NEVER_US : at + (uint64_t)fault.arg * 1000ull;
    if (fault.kind == KW_FAULT_SPLIT && fault.arg < len) {
        Chunk first;
        first.bytes.assign(data, data + fault.arg);
        first.ready_us = at;
        // Without this a read would end after the first part instead of waiting for the rest.
        first.ends = false;
        // A split at 0 queues no empty chunk; the whole answer is simply delayed.
        if (fault.arg) q.push_back(first);
        if (fault.arg2 == KW_NEVER) return NEVER_US;
        Chunk rest;
        rest.bytes.assign(data + fault.arg, data + len);
        rest.ready_us = at + (uint64_t)fault.arg2 * 1000ull;
        q.push_back(rest);
        return rest.ready_us;
    }
    // An answer that never comes is not queued at all, so it can't block later answers on the
    // endpoint.
    if (ready == NEVER_US) return NEVER_US;
    Chunk c;
    c.bytes.assign(data, data + len);
    c.ready_us = ready;
    q.push_back(c);
    return ready;
}

// Does nothing for an OUT endpoint. At a now of 5000, a chunk ready at 4000 is dropped, even if
// partly read, while one ready at 6000 stays and reaches a later read.
void flush_queue(Device* d, uint8_t ep, uint64_t now)
{
    if (!(ep & 0x80)) return;
    auto& q = d->in_queue[in_index(ep)];
    // What has not reached the host yet (a late answer) is not in its buffers to discard.
    for (auto it = q.begin(); it != q.end();)
        if (it->ready_us <= now)
            it = q.erase(it);
        else
            ++it;
}

}  // namespace usbsim

using namespace usbsim;

namespace {

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// For calls that break the library's rules, as opposed to ordinary failures, which use fail alone.
// The counter is shared, so the world's lock must be held.
BOOL misuse(DWORD error)
{
    ++world().counters.misuse;
    return fail(error);
}

// Waits for a transfer to end: by `deadline` it is cancelled (1223), and a transfer
// without an object is failed after the hang guard.
//
// Wine's timed waits end up to a millisecond late, which would make every simulated
// transfer slower than its link. So a waiter sleeps (on its event, which every change that
// does not come with time also sets) only until NEAR_US before its moment, and spends the
// last stretch yielding. Only a few waiters may yield at once, so that 16 devices do not
// crowd the processors; the others hand their last stretch to the world's timer thread,
// which wakes them.
const uint64_t NEAR_US = 2500;
const uint64_t SPIN_US = 150;  // this close, a waiter the timer woke yields on its own

// Each round looks at the transfer under the lock, picks a way to sleep, then waits with the lock
// released so other threads can move the device on. The caller must not hold the lock. An orphaned
// transfer is deleted here, so a caller waiting on an object's transfer must not touch x
// afterwards.
BOOL wait_xfer(Xfer* x, uint64_t deadline, bool guard, UINT* transferred)
{
    uint64_t guard_at = NEVER_US;
    if (guard) {
        Locked l;
        guard_at = now_us() + (uint64_t)world().sync_guard_ms * 1000ull;
    }
    enum { SLEEP, SLEEP_FOR_TIMER, YIELD } how;
    for (;;) {
        uint64_t wake_at, now;
        {
            Locked l;
            World& w = world();
            // Cleared before advance, which may end this very transfer and would otherwise signal
            // an event nobody is waiting on.
            x->sleeping = false;
            now = now_us();
            uint64_t next = x->state == X_PENDING ? advance(x->dev, now) : NEVER_US;
            // The deadline is tested only after advance, so a transfer that finishes by now counts
            // as done even when its time is up. A time-out of 0 therefore still collects a
            // finished transfer and cancels any other.
            if (x->state == X_PENDING && now >= deadline)
                end_xfer(x, X_CANCELLED, ERROR_CANCELLED, now);
            else if (x->state == X_PENDING && now >= guard_at)
                end_xfer(x, X_FAILED, KW_ERROR_SYNC_GUARD, now);
            if (x->state != X_PENDING) {
                if (transferred) *transferred = x->moved;
                // Result and error are copied first, because an orphaned transfer is deleted
                // before the return.
                BOOL ok = x->state == X_DONE;
                DWORD err = x->error;
                x->waited = false;
                // make_ready has already dropped the object's pointer, which leaves this waiter as
                // the last holder.
                if (x->orphaned) delete x;
                if (ok) return TRUE;
                return fail(err);
            }
            // Tells make_ready that a thread still uses x, so it hands the transfer over instead
            // of deleting it.
            x->waited = true;
            wake_at = next;
            if (deadline < wake_at) wake_at = deadline;
            if (guard_at < wake_at) wake_at = guard_at;
            // Every candidate lies after now, as anything due would have been handled above, so
            // the subtraction can't wrap.
            uint64_t rem = wake_at == NEVER_US ? NEVER_US : wake_at - now;
            // With 100 us left the thread yields without taking a slot; with 1000 it takes a slot
            // if one is free and otherwise relies on the timer; with 5000 it sleeps (5000 - 2000)
            // / 1000 = 3 ms and then decides again.
            if (rem <= SPIN_US) {
                how = YIELD;
            } else if (rem > NEAR_US) {
                how = SLEEP;
            } else if (w.yielders < w.yield_limit) {
                ++w.yielders;
                how = YIELD;
            } else {
                how = SLEEP_FOR_TIMER;
                timer_wake_at(wake_at, x->wake);
            }
            // Set under the same lock as the look at the transfer, so a change made before the
            // wait begins still sets the event, and the wait returns at once.
            if (how != YIELD) x->sleeping = true;
            else if (rem <= SPIN_US) wake_at = now + rem;  // short: no slot taken
        }
        if (how == SLEEP) {
            // Without a moment it still looks again now and then: its wake may have gone to
            // a recycled event's next owner (see timer.cpp).
            WaitForSingleObject(x->wake, wake_at == NEVER_US
                                             ? 1000
                                             : (DWORD)((wake_at - now - NEAR_US * 4 / 5) / 1000));
        } else if (how == SLEEP_FOR_TIMER) {
            // the timer wakes it; the time-out only guards against a missing timer
            WaitForSingleObject(x->wake, (DWORD)((wake_at - now) / 1000 + 20));
        } else {
            // Repeats the test made under the lock, since how is YIELD with and without a slot.
            // The two must agree, or the count of yielders would drift.
            bool slot = wake_at - now > SPIN_US;
            while (now_us() < wake_at) SwitchToThread();
            if (slot) {
                Locked l;
                --world().yielders;
            }
        }
    }
}

}  // namespace

extern "C" {

KW_API BOOL KW_CALL kwi_UsbK_Init(KUSB_HANDLE* handle, KLST_DEVINFO_HANDLE info)
{
    return AfxFenced("UsbK_Init", FALSE, [&]() -> BOOL {
        if (!handle || !info) return fail(ERROR_INVALID_PARAMETER);
        *handle = nullptr;
        Locked l;
        if (call_fails(KW_CALL_USBK_INIT)) return FALSE;
        // Only records the library handed out (from a list or a hot-plug notification, and
        // not freed) name a device.
        if (!lookup<KLST_DEVINFO>(info, L_INFO)) return misuse(ERROR_INVALID_HANDLE);
        // The device is found by the id in the record, not by a stored pointer. The program can
        // write to the record, so the length is bounded in case the terminator is gone.
        Device* d = find_plugged(std::string(info->DeviceID, strnlen(info->DeviceID, 256)));
        if (!d) return fail(KW_ERROR_NO_DEVICE);
        ++d->stats.init_calls;
        Applied f = choose_fault(d, KW_T_INIT);
        // An argument of 0 becomes error 1, so a refused open doesn't report success as its last
        // error. It counts as an init call but opens no handle.
        if (f.kind == KW_FAULT_INIT_REFUSED) return fail(f.arg ? f.arg : 1);
        // The handle remembers the device's generation; once the two differ, later calls on it
        // fail with KW_ERROR_REMOVED even if the device is plugged.
        UsbHandle* h = new UsbHandle{d, d->generation, 0};
        world().live[h] = L_USB;
        ++world().counters.usb_handles;
        ++d->stats.open_handles;
        *handle = h;
        return TRUE;
    });
}

KW_API BOOL KW_CALL kwi_UsbK_Free(KUSB_HANDLE handle)
{
    return AfxFenced("UsbK_Free", FALSE, [&]() -> BOOL {
        Locked l;
        UsbHandle* h = lookup<UsbHandle>(handle, L_USB);
        if (!h) return misuse(ERROR_INVALID_HANDLE);
        Device* d = h->dev;
        // Collected first, because abandon_xfer erases from the in-flight list being walked.
        std::vector<Xfer*> mine;
        for (Xfer* x : d->inflight)
            if (x->handle == h) mine.push_back(x);
        for (Xfer* x : mine) {
            abandon_xfer(x);
            // The handle is deleted below, so the transfer must not keep pointing at it. A waiter
            // woken here sees an ended transfer and fails with ERROR_OPERATION_ABORTED.
            x->handle = nullptr;
            if (x->sleeping) SetEvent(x->wake);
        }
        // m &= m - 1 clears the lowest set bit, so the loop runs once per claimed interface: a
        // mask of 5 goes to 4 and then 0, two claims.
        for (uint32_t m = h->claimed; m; m &= m - 1) --world().counters.claims;
        // Pools outlive the handle they were made for; they are only detached and still need
        // kwi_OvlK_Free.
        for (auto& kv : world().live)
            if (kv.second == L_POOL && static_cast<Pool*>(kv.first)->handle == h)
                static_cast<Pool*>(kv.first)->handle = nullptr;
        --d->stats.open_handles;
        --world().counters.usb_handles;
        world().live.erase(h);
        delete h;
        return TRUE;
    });
}

static BOOL interface_call(KUSB_HANDLE handle, UCHAR number, bool claim)
{
    Locked l;
    if (claim && call_fails(KW_CALL_USBK_CLAIMINTERFACE)) return FALSE;
    UsbHandle* h = lookup<UsbHandle>(handle, L_USB);
    if (!h) return misuse(ERROR_INVALID_HANDLE);
    Device* d = h->dev;
    if (!d->plugged || h->generation != d->generation) return fail(KW_ERROR_REMOVED);
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
    if (number >= 32 || !(d->ifmask & (1u << number))) return fail(ERROR_NO_MORE_ITEMS);
    uint32_t bit = 1u << number;
    // Repeating a claim or a release succeeds without changing anything, which keeps the claims
    // counter equal to the bits set in the open handles.
    if (claim && !(h->claimed & bit)) {
        h->claimed |= bit;
        ++world().counters.claims;
    } else if (!claim && (h->claimed & bit)) {
        h->claimed &= ~bit;
        --world().counters.claims;
    }
    return TRUE;
}

KW_API BOOL KW_CALL kwi_UsbK_ClaimInterface(KUSB_HANDLE handle, UCHAR number, BOOL isIndex)
{
    return AfxFenced("UsbK_ClaimInterface", FALSE, [&] { return interface_call(handle, number, true); });
}

KW_API BOOL KW_CALL kwi_UsbK_ReleaseInterface(KUSB_HANDLE handle, UCHAR number, BOOL isIndex)
{
    return AfxFenced("UsbK_ReleaseInterface", FALSE,
                     [&] { return interface_call(handle, number, false); });
}

// Without an overlapped object the call blocks until the transfer ends. With one it normally fails
// with ERROR_IO_PENDING and kwi_OvlK_WaitOrCancel collects the result; the buffer must stay valid
// until then, because bytes are copied when they land, not here.
KW_API BOOL KW_CALL kwi_UsbK_Transfer(KUSB_HANDLE handle, UCHAR pipe, UCHAR* buffer, UINT length,
                                      UINT* transferred, LPOVERLAPPED overlapped, BOOL write)
{
    return AfxFenced("UsbK_Transfer", FALSE, [&]() -> BOOL {
        if (transferred) *transferred = 0;
        Xfer* x = nullptr;
        {
            Locked l;
            World& w = world();
            if (call_fails(write ? KW_CALL_USBK_WRITEPIPE : KW_CALL_USBK_READPIPE)) return FALSE;
            UsbHandle* h = lookup<UsbHandle>(handle, L_USB);
            if (!h) return misuse(ERROR_INVALID_HANDLE);
            if (!buffer && length) return fail(ERROR_INVALID_PARAMETER);
            // Bit 0x80 marks an IN endpoint, so the test rejects a write to an IN endpoint and a
            // read from an OUT one.
            if (!known_ep(pipe) || ((pipe & 0x80) != 0) == (write != FALSE))
                return fail(ERROR_INVALID_PARAMETER);
            Device* d = h->dev;
            if (!d->plugged || h->generation != d->generation) return fail(KW_ERROR_REMOVED);
            OvlObject* o = nullptr;
            if (overlapped) {
                o = lookup<OvlObject>(overlapped, L_OBJECT);
                if (!o || !o->acquired) return misuse(ERROR_INVALID_PARAMETER);
                if (o->xfer && o->xfer->state == X_PENDING) return misuse(ERROR_BUSY);
                if (o->xfer) {
                    // Started without OvlK_ReUse: the object still holds the last result,
                    // and its next wait returns that at once, as the real one does.
                    ++w.counters.misuse;
                    o->stale = true;
                    o->stale_ok = o->xfer->state == X_DONE;
                    o->stale_len = o->xfer->moved;
                    o->stale_err = o->xfer->error;
                    delete o->xfer;
                    o->xfer = nullptr;
                }
            }
            uint64_t now = now_us();
            x = new Xfer();
            x->dev = d;
            x->handle = h;
            x->object = o;
            x->ep = pipe;
            x->out = write != FALSE;
            x->buf = buffer;
            x->len = length;
            x->start_us = now;
            x->cursor_us = now;
            if (x->out) {
                x->fault = choose_fault(d, exchange_target(d, pipe, buffer, length), pipe);
                x->stalled = x->fault.kind == KW_FAULT_WRITE_STALL;
                uint32_t crossing = x->fault.kind == KW_FAULT_SHORT_WRITE && x->fault.arg < length
                                        ? x->fault.arg
                                        : length;
                // Writes queue behind one another on the link: with now at 1000, the link free at
                // 1400 and a cost of 637 us, the transfer is due at 2037. Only the bytes that
                // really cross are charged.
                uint64_t begin = d->link_free_us > now ? d->link_free_us : now;
                x->link_ns = cost_ns(d, crossing, true);
                x->due_us = begin + ns_to_us_up(x->link_ns);
                // A stalled write never crosses, so it must not hold up the transfers after it.
                if (!x->stalled) d->link_free_us = x->due_us;
            }
            // An object lends its own event for its whole life; a blocking transfer borrows one
            // and gives it back below.
            x->wake = o ? o->wake : event_get();
            if (!x->wake) {
                delete x;
                return fail(ERROR_NOT_ENOUGH_MEMORY);
            }
            if (!d->inflight.empty()) wake_device(d);  // another waiter may now wake earlier
            d->inflight.push_back(x);
            ++w.counters.pending;
            if (o) o->xfer = x;
            // Lets a transfer that needs no time, such as an empty read or a write on an idle link
            // without cost, end before the call returns.
            advance(d, now);
            if (o) {
                // Even a finished transfer is reported as pending unless the device completes at
                // once. A stale object also goes the pending way, so that the next wait hands out
                // the old result.
                if (x->state == X_DONE && d->at_once && !o->stale) {
                    if (transferred) *transferred = x->moved;
                    return TRUE;
                }
                return fail(ERROR_IO_PENDING);
            }
        }
        BOOL ok = wait_xfer(x, NEVER_US, true, transferred);
        // Saved because taking the lock and returning the event may change the thread's last
        // error.
        DWORD err = GetLastError();
        {
            Locked l;
            // event_put also drops the timer's entries for the event, so an old registration
            // doesn't wake its next owner.
            event_put(x->wake);
        }
        delete x;
        SetLastError(err);
        return ok;
    });
}

// Flush and reset have the same effect on the queue and differ only in the statistics and the
// trace. Transfers in flight are not cancelled; advance runs first, so a waiting read takes what
// has arrived before the rest is dropped.
static BOOL pipe_call(KUSB_HANDLE handle, UCHAR pipe, bool reset)
{
    Locked l;
    UsbHandle* h = lookup<UsbHandle>(handle, L_USB);
    if (!h) return misuse(ERROR_INVALID_HANDLE);
    Device* d = h->dev;
    if (!d->plugged || h->generation != d->generation) return fail(KW_ERROR_REMOVED);
    if (!known_ep(pipe)) return fail(ERROR_INVALID_PARAMETER);
    uint64_t now = now_us();
    advance(d, now);  // what has arrived by now is in the host's buffers
    if (reset)
        ++d->stats.resets[pipe & 0x0F];
    else
        ++d->stats.flushes[pipe & 0x0F];
    trace_add(d, pipe, reset ? KW_OP_RESET : KW_OP_FLUSH, 0, false, 0, 0, 0, now, now, nullptr);
    flush_queue(d, pipe, now);
    return TRUE;
}

KW_API BOOL KW_CALL kwi_UsbK_FlushPipe(KUSB_HANDLE handle, UCHAR pipe)
{
    return AfxFenced("UsbK_FlushPipe", FALSE, [&] { return pipe_call(handle, pipe, false); });
}

KW_API BOOL KW_CALL kwi_UsbK_ResetPipe(KUSB_HANDLE handle, UCHAR pipe)
{
    return AfxFenced("UsbK_ResetPipe", FALSE, [&] { return pipe_call(handle, pipe, true); });
}

// ---- overlapped pools and objects ---------------------------------------------------

static void make_ready(OvlObject* o)
{
    // Brings an object back to empty: a pending transfer is abandoned, a finished one dropped, and
    // a stale result forgotten. The object's event and its acquired flag are left alone.
    if (o->xfer) {
        Xfer* x = o->xfer;
        abandon_xfer(x);
        if (x->waited) {
            // Another thread still waits on it: a misuse of the program's, which must end
            // as a failed wait rather than a crash.
            ++world().counters.misuse;
            // Ownership passes to the waiting thread, which deletes the transfer in wait_xfer;
            // deleting it here would pull it from under that thread.
            x->orphaned = true;
            SetEvent(x->wake);
        } else {
            delete x;
        }
        o->xfer = nullptr;
    }
    o->stale = false;
}

KW_API BOOL KW_CALL kwi_OvlK_Init(KOVL_POOL_HANDLE* pool, KUSB_HANDLE handle, INT count,
                                  UINT flags)
{
    return AfxFenced("OvlK_Init", FALSE, [&]() -> BOOL {
        if (!pool) return fail(ERROR_INVALID_PARAMETER);
        *pool = nullptr;
        if (count <= 0 || count > 4096) return fail(ERROR_INVALID_PARAMETER);
        Locked l;
        if (call_fails(KW_CALL_OVLK_INIT)) return FALSE;
        UsbHandle* h = lookup<UsbHandle>(handle, L_USB);
        if (!h) return misuse(ERROR_INVALID_HANDLE);
        Pool* p = new Pool();
        p->handle = h;
        // All objects are made up front, so acquiring never allocates.
        for (INT i = 0; i < count; ++i) {
            OvlObject* o = new OvlObject();
            memset(&o->ov, 0, sizeof o->ov);
            o->pool = p;
            o->acquired = false;
            o->xfer = nullptr;
            o->stale = false;
            o->wake = event_get();
            o->ov.hEvent = o->wake;
            p->objects.push_back(o);
            // The object's address is both the handle kwi_OvlK_Acquire gives out and the key
            // kwi_UsbK_Transfer looks up for its overlapped argument.
            world().live[o] = L_OBJECT;
        }
        world().live[p] = L_POOL;
        ++world().counters.pools;
        *pool = p;
        return TRUE;
    });
}

KW_API BOOL KW_CALL kwi_OvlK_Free(KOVL_POOL_HANDLE pool)
{
    return AfxFenced("OvlK_Free", FALSE, [&]() -> BOOL {
        Locked l;
        Pool* p = lookup<Pool>(pool, L_POOL);
        if (!p) return misuse(ERROR_INVALID_HANDLE);
        for (OvlObject* o : p->objects) {
            // Comes before the event is returned, because it may still have to signal a waiter
            // through it. Objects never released are freed as well, but only acquired ones are in
            // the ovl_objects count.
            make_ready(o);
            if (o->acquired) --world().counters.ovl_objects;
            event_put(o->wake);
            world().live.erase(o);
            delete o;
        }
        world().live.erase(p);
        --world().counters.pools;
        delete p;
        return TRUE;
    });
}

KW_API BOOL KW_CALL kwi_OvlK_Acquire(KOVL_HANDLE* object, KOVL_POOL_HANDLE pool)
{
    return AfxFenced("OvlK_Acquire", FALSE, [&]() -> BOOL {
        if (!object) return fail(ERROR_INVALID_PARAMETER);
        *object = nullptr;
        Locked l;
        if (call_fails(KW_CALL_OVLK_ACQUIRE)) return FALSE;
        Pool* p = lookup<Pool>(pool, L_POOL);
        if (!p) return misuse(ERROR_INVALID_HANDLE);
        // The first free object wins: with 0 and 1 taken and 0 released again, the next call
        // returns 0 and not 2.
        for (OvlObject* o : p->objects)
            if (!o->acquired) {
                o->acquired = true;
                make_ready(o);
                ++world().counters.ovl_objects;
                *object = o;
                return TRUE;
            }
        return fail(ERROR_NO_MORE_ITEMS);
    });
}

// Releasing an object with a pending transfer abandons that transfer. A second release finds the
// acquired flag clear and counts as misuse.
KW_API BOOL KW_CALL kwi_OvlK_Release(KOVL_HANDLE object)
{
    return AfxFenced("OvlK_Release", FALSE, [&]() -> BOOL {
        Locked l;
        OvlObject* o = lookup<OvlObject>(object, L_OBJECT);
        if (!o || !o->acquired) return misuse(ERROR_INVALID_HANDLE);
        make_ready(o);
        o->acquired = false;
        --world().counters.ovl_objects;
        return TRUE;
    });
}

// Needed between two transfers on one object; without it the next kwi_UsbK_Transfer marks the
// object stale. The object stays acquired.
KW_API BOOL KW_CALL kwi_OvlK_ReUse(KOVL_HANDLE object)
{
    return AfxFenced("OvlK_ReUse", FALSE, [&]() -> BOOL {
        Locked l;
        OvlObject* o = lookup<OvlObject>(object, L_OBJECT);
        if (!o || !o->acquired) return misuse(ERROR_INVALID_HANDLE);
        make_ready(o);
        return TRUE;
    });
}

KW_API BOOL KW_CALL kwi_OvlK_WaitOrCancel(KOVL_HANDLE object, INT timeoutMs, UINT* transferred)
{
    return AfxFenced("OvlK_WaitOrCancel", FALSE, [&]() -> BOOL {
        if (transferred) *transferred = 0;
        Xfer* x;
        uint64_t deadline;
        {
            Locked l;
            OvlObject* o = lookup<OvlObject>(object, L_OBJECT);
            if (!o || !o->acquired) return misuse(ERROR_INVALID_HANDLE);
            // The old result is given out once; the wait after that reaches the transfer that was
            // really started.
            if (o->stale) {
                o->stale = false;
                if (transferred) *transferred = o->stale_len;
                if (o->stale_ok) return TRUE;
                return fail(o->stale_err);
            }
            // The transfer stays with the object after the wait, so waiting again returns the same
            // result until the object is reused or released.
            x = o->xfer;
            if (!x) return misuse(ERROR_INVALID_PARAMETER);
            // A negative time-out waits without limit; 250 ms at a now of 1000 gives a deadline of
            // 251000 us.
            deadline = timeoutMs < 0 ? NEVER_US : now_us() + (uint64_t)timeoutMs * 1000ull;
        }
        return wait_xfer(x, deadline, false, transferred);
    });
}

}  // extern "C"
