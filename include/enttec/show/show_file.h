// Show files (dmxusb-show(5)): the levels of one or more universes with
// their times, as changes, with a keyframe of every universe each 10 s.
// Numbers are unsigned LEB128 varints; the magic, the version bytes and the
// CRC-32 are fixed-size (the CRC little-endian).
//
// ShowEncoder makes the bytes (no I/O), ShowWriter writes them to a file
// beside its final name and renames it into place at the end, ShowReader
// reads a file or a buffer back in order. Every length and count a file
// gives is checked before it is used; the reader's memory is fixed (a read
// window and the looks), whatever the file holds.
#ifndef ENTTECDMXUSB_SHOW_FILE_H
#define ENTTECDMXUSB_SHOW_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace enttec {
namespace show {

constexpr int kShowMajor = 1;
constexpr int kShowMinor = 0;
constexpr int kMaxUniverses = 64;
constexpr int kMaxNameBytes = 64;
constexpr int kMaxSlots = 512;
constexpr int64_t kKeyframeMs = 10000;
constexpr int64_t kFlushMs = 500;
// The longest time a file may hold: 2^40 ms (about 34 years).
constexpr int64_t kMaxTimeMs = int64_t(1) << 40;
// The largest record body any writer makes (a universe in runs of one slot).
constexpr int kMaxRecordBody = 2048;
// The largest header body a reader takes (a newer minor may add to it).
constexpr int kMaxHeaderBody = 65536;

enum class SourceKind { DmxIn, Sacn, ArtNet };

struct ShowUniverse {
    SourceKind kind = SourceKind::Sacn;
    // DmxIn: 1.. (the recording's n-th PRO input); Sacn: 1..63999;
    // ArtNet: the port-address 0..32767.
    int number = 1;
    std::string name;  // "" : Name()'s default; at most kMaxNameBytes, no control byte
    std::string source;  // where it came from ("/dev/ttyUSB0", "0.0.0.0"), informative
    int slots = kMaxSlots;  // 1..512
    // name, else "dmxin:1", "sacn:1", "artnet:NET.SUB.UNI".
    std::string Name() const;
};
// "dmxin", "sacn", "artnet".
const char* SourceKindName(SourceKind kind);
// Parses a universe's name as Name() gives it.
bool ParseUniverseName(const std::string& text, SourceKind* kind, int* number);

struct ShowHeader {
    int major = kShowMajor;
    int minor = kShowMinor;
    int64_t startUnixMs = 0;  // the wall clock at the start, informative
    std::vector<ShowUniverse> universes;
};

enum class ShowError {
    Ok,
    BadArgument,  // a universe, time or level out of range given to the writer
    Exists,  // the file (or its .part beside it) is there and force is off
    OpenFailed,  // the file could not be opened or made (errno)
    WriteFailed,  // write, fdatasync or rename failed (errno)
    ReadFailed,  // read failed (errno)
    NotAShow,  // no show magic at the start
    NewerMajor,  // a major version this reader does not know
    DamagedHeader,  // the header is cut, its CRC is wrong or a field is out of range
};
const char* ShowErrorName(ShowError e);  // "ok", "exists", ...

struct ShowResult {
    ShowError error = ShowError::Ok;
    int err = 0;  // the errno, where there is one
    std::string text;  // what happened, for a person ("" when Ok)
    bool Ok() const { return error == ShowError::Ok; }
};

// The wire form, without I/O. Looks start at 0; every Take is diffed
// against the universe's last look and only the changed slots are stored.
class ShowEncoder {
public:
    // BadArgument for 0 or more than kMaxUniverses universes, a name over
    // kMaxNameBytes or with a control byte, a number or slot count out of
    // range.
    ShowResult Begin(const ShowHeader& header);
    // The look of universe `u` (0-based, slots 1..n) at timeMs from the
    // start. Times go forward: an earlier time counts as the last one.
    // Keyframes fall due first (at the start and each kKeyframeMs).
    ShowResult Take(int u, int64_t timeMs, const uint8_t* levels, int n);
    // Writes the keyframes due by timeMs, if any.
    void Tick(int64_t timeMs);
    // The end record: the recording lasted endMs.
    void End(int64_t endMs);

    // Bytes made and not yet taken.
    std::vector<uint8_t>& Pending() { return out_; }
    size_t PendingSize() const { return out_.size(); }
    uint64_t Changes() const { return changes_; }
    int64_t LastMs() const { return lastMs_; }

private:
    void Keyframes(int64_t timeMs);
    void Record(uint8_t tag, const std::vector<uint8_t>& body, bool sync);

    ShowHeader header_;
    std::vector<uint8_t> looks_;  // universes x kMaxSlots
    std::vector<uint8_t> out_;
    std::vector<uint8_t> body_;
    int64_t lastMs_ = 0;
    int64_t nextKeyMs_ = 0;
    uint64_t changes_ = 0;
    bool begun_ = false;
};

struct ShowWriterOptions {
    bool force = false;  // replace FILE (and a FILE.part left by a crash)
};

// A file being recorded: FILE.part beside FILE, appended to and made
// durable (fdatasync) at least each kFlushMs of recording time by Tick, and
// renamed to FILE by Finish. A crash leaves FILE.part, readable up to its
// last flush.
class ShowWriter {
public:
    ShowWriter() = default;
    ~ShowWriter();  // Abandon() unless finished
    ShowWriter(const ShowWriter&) = delete;
    ShowWriter& operator=(const ShowWriter&) = delete;

    ShowResult Create(const std::string& path, const ShowHeader& header,
                      const ShowWriterOptions& options = ShowWriterOptions());
    ShowResult Take(int u, int64_t timeMs, const uint8_t* levels, int n);
    // Keyframes due, and the flush when kFlushMs passed since the last one.
    ShowResult Tick(int64_t timeMs);
    // The end record, a flush, the rename into place.
    ShowResult Finish(int64_t endMs);
    // Closes without the end record; FILE.part stays as a crash leaves it.
    void Abandon();

    uint64_t Bytes() const { return written_ + encoder_.PendingSize(); }
    uint64_t Changes() const { return encoder_.Changes(); }
    const std::string& PartPath() const { return part_; }

private:
    ShowResult Flush();

    ShowEncoder encoder_;
    std::string path_;
    std::string part_;
    bool force_ = false;
    int fd_ = -1;
    uint64_t written_ = 0;
    int64_t lastFlushMs_ = 0;
};

// One step of a show as the reader gives it.
struct ShowChange {
    int64_t timeMs = 0;  // from the start of the recording
    int universe = 0;  // index in the header's universes
    bool keyframe = false;  // a whole look
    int changed = 0;  // slots whose level this record changed
    const uint8_t* levels = nullptr;  // the universe's look after it (kMaxSlots), until
        // the next call
};

enum class ReadStatus {
    Change,  // *out holds the next change
    End,  // the end record: the file is whole
    Cut,  // the file ends inside a record, or without its end record
    Failed,  // a read failed (Result() tells)
};

// A stretch of a file that could not be read as records and was skipped up
// to the next keyframe.
struct ShowDamage {
    uint64_t atByte = 0;
    uint64_t resumedAt = 0;  // the file's size when no keyframe followed
    int64_t timeMs = 0;  // the show's time where it came
    std::string reason;
};

class ShowReader {
public:
    ShowReader();
    ~ShowReader();
    ShowReader(const ShowReader&) = delete;
    ShowReader& operator=(const ShowReader&) = delete;

    // Reads and checks the header. A newer minor version is read for what
    // this reader knows (unknown optional records and header fields
    // skipped); a newer major is NewerMajor, with both versions named.
    ShowResult Open(const std::string& path);
    ShowResult OpenBytes(std::vector<uint8_t> bytes);
    const ShowHeader& Header() const { return header_; }

    // The next change in the file's order. Damaged records are skipped to
    // the next keyframe and listed in Damages().
    ReadStatus Next(ShowChange* out);
    // Back to the first record, the looks at 0, Damages() empty.
    void Rewind();

    const std::vector<ShowDamage>& Damages() const { return damages_; }
    const ShowResult& Result() const { return result_; }
    // After Cut: where the last whole record ended, and its time.
    uint64_t CutAtByte() const { return cutAt_; }
    int64_t TimeMs() const { return timeMs_; }
    int64_t EndMs() const { return endMs_; }  // the end record's (-1: none yet)
    uint64_t Size() const { return size_; }
    uint64_t Offset() const { return offset_; }

private:
    enum class Parse { Ok, Short, Bad };
    ShowResult ReadHeader();
    const uint8_t* Window(uint64_t at, size_t n, size_t* got);
    Parse ParseRecord(ShowChange* out, uint64_t* size, std::string* why);
    Parse ApplyBody(uint8_t tag, const uint8_t* b, size_t n, ShowChange* out, std::string* why);
    bool Resync(const std::string& why, ShowChange* out, uint64_t* size);

    int fd_ = -1;
    std::vector<uint8_t> bytes_;  // OpenBytes: the whole input
    bool inMemory_ = false;
    std::vector<uint8_t> window_;
    uint64_t windowAt_ = 0;
    size_t windowLen_ = 0;
    uint64_t size_ = 0;
    uint64_t firstRecord_ = 0;
    uint64_t offset_ = 0;
    uint64_t cutAt_ = 0;
    int64_t timeMs_ = 0;
    int64_t endMs_ = -1;
    ShowHeader header_;
    std::vector<uint8_t> looks_;
    std::vector<ShowDamage> damages_;
    ShowResult result_;
};

}  // namespace show
}  // namespace enttec

#endif
