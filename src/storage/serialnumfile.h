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

    // The first free record in file order, now reserved; null when none is left.
    SnRecord* reserve();
    // Takes a reserved record back; it is handed out again before any later free record.
    // A record of an earlier list only ends its reservation. A pointer that is no record
    // of a list still kept is ignored without being read.
    void release(SnRecord* record);
    // Rewrites the record's line with the state "1" and flushes it. False (logged) when the
    // line was not written: then the file still holds what it held and the record is
    // not marked used in memory. A record of an earlier list is not written (its file is
    // closed), and its reservation ends.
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

    void clearRecords();
    void close();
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
