// The SN list.
#include "serialnumfile.h"

#include "logutil.h"
#include "textutil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

const char kTag[] = "SerialNumFile";
const size_t kNotFound = static_cast<size_t>(-1);
// Far beyond any real list; keeps a stray huge file from exhausting a 32-bit process.
const ULONGLONG kMaxListBytes = 512ull * 1024 * 1024;

// Splits at the first comma; the state must hold no further comma.
bool SplitLine(const char* p, size_t n, std::string* sn, std::string* state)
{
    const char* comma = static_cast<const char*>(memchr(p, ',', n));
    if (!comma) return false;
    const char* rest = comma + 1;
    size_t restLength = n - static_cast<size_t>(rest - p);
    if (memchr(rest, ',', restLength)) return false;
    sn->assign(p, static_cast<size_t>(comma - p));
    state->assign(rest, restLength);
    return true;
}

// Whole reads: CFile::Read may return less than asked before the end of the file.
UINT ReadFully(CFile& file, char* out, UINT count)
{
    UINT done = 0;
    while (done < count) {
        UINT got = file.Read(out + done, count - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace

bool SerialNumFile::SnRecord::parse(const std::string& line)
{
    return SplitLine(line.data(), line.size(), &sn, &state);
}

std::string SerialNumFile::SnRecord::toLine() const
{
    return sn + "," + state + "\n";
}

std::unique_ptr<CFile> SerialNumFile::OpenListFile(const CString& path, LONG* osError)
{
    // Binary: a Ctrl-Z byte is data, and line ends are seen as they are. Other programs
    // may read the list while it is loaded but never write it under our positions.
    std::unique_ptr<CFile> file(new CFile);
    CFileException error;
    if (!file->Open(path, CFile::modeReadWrite | CFile::shareDenyWrite | CFile::modeNoInherit | CFile::typeBinary,
                    &error)) {
        if (osError) *osError = error.m_lOsError;
        return nullptr;
    }
    return file;
}

SerialNumFile::SerialNumFile(FileOpener opener) : m_opener(opener ? opener : &OpenListFile)
{
}

SerialNumFile::~SerialNumFile()
{
    close();
}

void SerialNumFile::close()
{
    if (m_file) m_file->Abort();
    m_file.reset();
}

void SerialNumFile::clearRecords()
{
    // Burn cells may still hold reserved records of this list: then it is kept until the
    // last of them comes back. Otherwise nobody may use its records any more, and it goes.
    if (m_reserved > 0) m_retired.push_back(EarlierList{std::move(m_records), m_reserved});
    m_records = Records();
    m_reserved = 0;
    m_cursor = 0;
    m_returned = decltype(m_returned)();
    m_withheld.clear();
}

size_t SerialNumFile::earlierListsKept() const
{
    CSingleLock lock(&m_lock, TRUE);
    return m_retired.size();
}

bool SerialNumFile::load(const CString& path)
{
    std::string why;
    bool ok = false;
    {
        CSingleLock lock(&m_lock, TRUE);
        close();
        clearRecords();
        m_loaded = 0;
        try {
            ok = parseAll(path, &why);
        } catch (const CException& e) {
            why = "reading failed: " + ErrorText(e);
        } catch (const std::bad_alloc&) {
            why = "out of memory";
        }
        if (!ok) {
            Records().swap(m_records);   // never handed out, so nobody holds them
            close();
        }
        m_loaded = ok ? 1 : 0;
    }
    if (!ok) LogE(kTag, __LINE__, "SN list %s not loaded: %s", CStringA(path).GetString(), why.c_str());
    return ok;
}

bool SerialNumFile::parseAll(const CString& path, std::string* why)
{
    LONG osError = 0;
    m_file = m_opener(path, &osError);
    if (!m_file) {
        *why = Printf("cannot open it (error %ld)", osError);
        return false;
    }
    ULONGLONG length = m_file->GetLength();
    if (length > kMaxListBytes) {
        *why = Printf("the file is too large (%llu bytes)", length);
        return false;
    }
    std::string data(static_cast<size_t>(length), '\0');
    data.resize(length ? ReadFully(*m_file, &data[0], static_cast<UINT>(length)) : 0);

    const char* base = data.data();
    const size_t n = data.size();
    size_t i = 0;
    // A UTF-8 byte-order mark is not part of the first SN; positions still count it.
    if (n >= 3 && memcmp(base, "\xEF\xBB\xBF", 3) == 0) i = 3;
    for (unsigned lineNo = 1; i < n; ++lineNo) {
        const char* lf = static_cast<const char*>(memchr(base + i, '\n', n - i));
        size_t end = lf ? static_cast<size_t>(lf - base) : n;
        if (lf) {
            if (end == i || base[end - 1] != '\r') {
                *why = Printf("line %u ends in a bare LF", lineNo);
                return false;
            }
            --end;
        }
        // A CR belongs only in a CR LF line end; a stray one means the line ends were
        // mangled, and it would otherwise be burned as part of an SN.
        if (memchr(base + i, '\r', end - i)) {
            *why = Printf("line %u holds a CR without LF", lineNo);
            return false;
        }
        if (end > i && !addLine(base + i, end - i, static_cast<LONGLONG>(i), why)) {
            *why = Printf("line %u: %s", lineNo, why->c_str());
            return false;
        }
        i = lf ? static_cast<size_t>(lf - base) + 1 : n;
    }
    return true;
}

bool SerialNumFile::addLine(const char* begin, size_t length, LONGLONG pos, std::string* why)
{
    m_records.emplace_back();
    SnRecord& r = m_records.back();
    r.pos = pos;
    if (!SplitLine(begin, length, &r.sn, &r.state)) {
        *why = memchr(begin, ',', length) ? "the state holds a second comma" : "no comma";
        return false;
    }
    return true;
}

size_t SerialNumFile::IndexIn(const Records& records, const SnRecord* record)
{
    if (records.empty()) return kNotFound;
    const SnRecord* first = records.data();
    std::less<const SnRecord*> before;  // a total order, also for pointers into other blocks
    if (before(record, first) || !before(record, first + records.size())) return kNotFound;
    // Inside the block but not at a record's start: no record of this list either.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(record) - reinterpret_cast<uintptr_t>(first);
    if (offset % sizeof(SnRecord) != 0) return kNotFound;
    return static_cast<size_t>(offset / sizeof(SnRecord));
}

size_t SerialNumFile::indexOf(const SnRecord* record) const
{
    return IndexIn(m_records, record);
}

std::list<SerialNumFile::EarlierList>::iterator SerialNumFile::earlierListOf(const SnRecord* record)
{
    for (auto it = m_retired.begin(); it != m_retired.end(); ++it)
        if (IndexIn(it->records, record) != kNotFound) return it;
    return m_retired.end();
}

SerialNumFile::SnRecord* SerialNumFile::reserve()
{
    CSingleLock lock(&m_lock, TRUE);
    SnRecord* found = nullptr;
    // Returned records all lie before the cursor, so the lowest of them is the first free
    // record in file order whenever there is one.
    while (!found && !m_returned.empty()) {
        SnRecord& r = m_records[m_returned.top()];
        m_returned.pop();
        if (IsFree(r) && !m_withheld.count(&r)) found = &r;
    }
    while (!found && m_cursor < m_records.size()) {
        SnRecord& r = m_records[m_cursor++];
        if (IsFree(r) && (m_withheld.empty() || !m_withheld.count(&r))) found = &r;
    }
    if (!found) return nullptr;
    found->reserved = 1;
    found->ticket = ++m_lastTicket;
    ++m_reserved;
    return found;
}

bool SerialNumFile::findHeld(const SnRecord* record, const ULONGLONG* ticket, Held* held, std::string* why)
{
    held->earlier = m_retired.end();
    held->index = indexOf(record);
    if (held->index == kNotFound) {
        held->earlier = earlierListOf(record);
        if (held->earlier == m_retired.end()) {
            *why = "it is no record of a list still kept";
            return false;
        }
    }
    // A record of a kept list from here on, so it may be read.
    if (!record->reserved) {
        *why = "\"" + record->sn + "\" is not handed out";
        return false;
    }
    if (ticket && record->ticket != *ticket) {
        *why = "\"" + record->sn + "\" is handed out to another burn";
        return false;
    }
    return true;
}

void SerialNumFile::endReservation(SnRecord* record, const Held& held, bool handOut)
{
    record->reserved = 0;
    record->ticket = 0;
    if (held.earlier != m_retired.end()) {
        if (--held.earlier->reserved == 0) m_retired.erase(held.earlier);
        return;
    }
    --m_reserved;
    // One the cursor has not reached needs no entry.
    if (handOut && IsFree(*record) && !m_withheld.count(record) && held.index < m_cursor)
        m_returned.push(held.index);
}

void SerialNumFile::release(SnRecord* record, ULONGLONG ticket) { releaseHeld(record, &ticket); }
void SerialNumFile::release(SnRecord* record) { releaseHeld(record, nullptr); }
bool SerialNumFile::markUsed(SnRecord* record, ULONGLONG ticket) { return markHeld(record, &ticket); }
bool SerialNumFile::markUsed(SnRecord* record) { return markHeld(record, nullptr); }

void SerialNumFile::releaseHeld(SnRecord* record, const ULONGLONG* ticket)
{
    if (!record) return;
    std::string why;
    {
        CSingleLock lock(&m_lock, TRUE);
        Held held;
        if (findHeld(record, ticket, &held, &why)) {
            endReservation(record, held, true);
            return;
        }
    }
    LogE(kTag, __LINE__, "SN record not returned: %s", why.c_str());
}

bool SerialNumFile::markHeld(SnRecord* record, const ULONGLONG* ticket)
{
    if (!record) return false;
    std::string why, sn;
    bool held = false, ok = false;
    {
        CSingleLock lock(&m_lock, TRUE);
        Held where;
        held = findHeld(record, ticket, &where, &why);
        if (held) {
            sn = record->sn;
            const bool earlier = where.earlier != m_retired.end();
            if (earlier) {
                // Its file is no longer open, so the line cannot be written; the burn is
                // over all the same, and with it the record's reservation.
                why = "the record belongs to an earlier list";
            } else {
                ok = rewriteLine(record, &why);
            }
            // The SN is in a device now: a line that was not written keeps it withheld
            // (rewriteLine saw to that), so no holder is needed to keep it from hand-outs.
            if (ok || earlier || m_withheld.count(record)) endReservation(record, where, false);
        }
    }
    if (!held)
        LogE(kTag, __LINE__, "SN record not marked used: %s", why.c_str());
    else if (!ok)
        LogE(kTag, __LINE__, "SN \"%s\" not marked used: %s", sn.c_str(), why.c_str());
    return ok;
}

bool SerialNumFile::rewriteLine(SnRecord* record, std::string* why)
{
    if (!m_file) {
        *why = "no SN list is loaded";
        return false;
    }
    if (m_withheld.count(record)) {
        *why = "an earlier rewrite of its line failed";
        return false;
    }
    if (record->state != "0") {
        *why = "its state is \"" + record->state + "\", not \"0\"";
        return false;
    }
    try {
        // Write only over the record's own free line, so that no other line can ever be
        // overwritten: "sn,0" CR LF, or "sn,0" at the very end for a last line without
        // a line end (which then gains one).
        const std::string freeLine = record->sn + ",0";
        std::string onDisk(freeLine.size() + 2, '\0');
        m_file->Seek(record->pos, CFile::begin);
        UINT got = ReadFully(*m_file, &onDisk[0], static_cast<UINT>(onDisk.size()));
        bool own = onDisk.compare(0, freeLine.size(), freeLine) == 0 &&
                   (got == freeLine.size() || (got == onDisk.size() && onDisk.compare(freeLine.size(), 2, "\r\n") == 0));
        if (got < freeLine.size() || !own) {
            *why = Printf("the file does not hold its free line at offset %lld", record->pos);
            m_withheld.insert(record);
            return false;
        }
        std::string usedLine = record->sn + ",1\r\n";
        m_file->Seek(record->pos, CFile::begin);
        m_file->Write(usedLine.data(), static_cast<UINT>(usedLine.size()));
        m_file->Flush();
    } catch (const CException& e) {
        // The line may or may not have reached the disk: keep the record out of every
        // later hand-out, and leave it unmarked in memory since the file may say free.
        *why = "rewriting its line failed: " + ErrorText(e);
        m_withheld.insert(record);
        return false;
    } catch (const std::bad_alloc&) {
        *why = "out of memory";
        return false;
    }
    record->state = "1";
    return true;
}
