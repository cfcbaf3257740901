// The imported SN list: a two-column CSV file whose free SNs are handed out to burns and
// whose lines are rewritten in place, one at a time, as SNs are burned.
#pragma once

#include "afx.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <queue>
#include <string>
#include <unordered_set>
#include <vector>

class SerialNumFile {
public:
    struct SnRecord {
        int reserved = 0;        // 1 while a burn holds it
        LONGLONG pos = 0;        // byte offset of the record's line in the file
        std::string sn;          // bytes before the first comma, unchanged
        std::string state;       // bytes after it up to the line end: "0" free, "1" used
        // The hand-out that holds it: a number this list never gives twice, 0 while the
        // record is not handed out. A holder keeps it to prove the reservation is its own.
        ULONGLONG ticket = 0;

        // Splits one line (without its line end); false when it has no comma or two.
        bool parse(const std::string& line);
        // sn "," state "\n"; the file stores the newline as CR LF.
        std::string toLine() const;
    };

    // Opens the list's file for reading and writing, letting other programs read it but
    // not write it. Tests substitute files that fail on cue. Null and an OS error code on
    // failure.
    using FileOpener = std::unique_ptr<CFile> (*)(const CString& path, LONG* osError);
    static std::unique_ptr<CFile> OpenListFile(const CString& path, LONG* osError);

    explicit SerialNumFile(FileOpener opener = &OpenListFile);
    ~SerialNumFile();
    SerialNumFile(const SerialNumFile&) = delete;
    SerialNumFile& operator=(const SerialNumFile&) = delete;

    // Reads the whole list; on failure the list is empty and not loaded. An earlier list
    // is freed at once unless some of its records are still reserved: then it stays (its
    // records valid, but no longer handed out or written) until the last of them is
    // returned or marked. A pointer to a record that was neither reserved nor returned
    // since must not be used after a load.
    bool load(const CString& path);
    int isLoaded() const { return m_loaded.load(); }

    // The first free record in file order, now reserved under a new ticket; null when
    // none is left.
    SnRecord* reserve();
    // Takes a reservation back; the record is handed out again before any later free
    // record. A record of an earlier list only ends its reservation. Refused, with a log
    // line, unless the record is handed out now and its ticket is the one given: a pointer
    // kept from before a load may lie at the address of another burn's record. A pointer
    // that is no record of a list still kept is never read.
    void release(SnRecord* record, ULONGLONG ticket);
    // Rewrites the record's line with the state "1" and flushes it, and the reservation
    // ends; refused as release refuses. False (logged) when the line was not written: then
    // the file still holds what it held and the record is not marked used in memory; a
    // failed rewrite keeps it from every later hand-out of this run, and ends the
    // reservation too. A record of an earlier list is not written (its file is closed),
    // and its reservation ends.
    bool markUsed(SnRecord* record, ULONGLONG ticket);
    // The same for a caller that kept no ticket: whatever reservation the record has now
    // is taken for the caller's, so a pointer kept past its own reservation can end
    // another's. The burn pages use the forms above.
    void release(SnRecord* record);
    bool markUsed(SnRecord* record);

    // How many earlier lists are still kept for their reserved records.
    size_t earlierListsKept() const;

private:
    // Filled once by a load and never resized afterwards, so records never move; being
    // contiguous, a pointer is found to be one of its records by its address alone.
    using Records = std::vector<SnRecord>;
    struct EarlierList {
        Records records;
        size_t reserved;                    // its records still handed out
    };

    // Where a reservation handed back lies; `earlier` is m_retired.end() for the list
    // loaded now.
    struct Held {
        size_t index;
        std::list<EarlierList>::iterator earlier;
    };

    void clearRecords();
    void close();
    // Finds a record handed back by a holder of `ticket` (any holder when null); false
    // with the reason when it is no such reservation.
    bool findHeld(const SnRecord* record, const ULONGLONG* ticket, Held* held, std::string* why);
    // Ends a found reservation; the record goes back to the hand-out when `handOut`.
    void endReservation(SnRecord* record, const Held& held, bool handOut);
    void releaseHeld(SnRecord* record, const ULONGLONG* ticket);
    bool markHeld(SnRecord* record, const ULONGLONG* ticket);
    bool parseAll(const CString& path, std::string* why);
    bool addLine(const char* begin, size_t length, LONGLONG pos, std::string* why);
    size_t indexOf(const SnRecord* record) const;
    std::list<EarlierList>::iterator earlierListOf(const SnRecord* record);
    static size_t IndexIn(const Records& records, const SnRecord* record);
    bool rewriteLine(SnRecord* record, std::string* why);
    static bool IsFree(const SnRecord& r) { return r.reserved == 0 && r.state == "0"; }

    FileOpener m_opener;
    std::unique_ptr<CFile> m_file;
    std::atomic<int> m_loaded{0};
    Records m_records;                      // the loaded list, in file order
    size_t m_reserved = 0;                  // its records handed out now
    ULONGLONG m_lastTicket = 0;             // over every list this object loads
    std::list<EarlierList> m_retired;       // earlier lists with records still handed out
    // Hand-out order: every record before the cursor has been handed out once or is not
    // free; the ones returned since wait in the heap, lowest position first.
    size_t m_cursor = 0;
    std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> m_returned;
    // Records whose rewrite failed: the file's state for them is uncertain, so they are
    // not handed out again in this run.
    std::unordered_set<const SnRecord*> m_withheld;
    mutable CCriticalSection m_lock;        // leaf lock over all of the above
};
